// Calls getppid N times and prints the nanoseconds per call.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <sys/syscall.h>
#include <unistd.h>

int main(int argc, char** argv) {
    long const n = argc > 1 ? std::atol(argv[1]) : 10000000;
    auto const start = std::chrono::steady_clock::now();
    // syscall() enters the kernel on each pass, so a filter loaded before the program started is
    // run for every call; the loop's own cost is counted too.
    for (long i = 0; i < n; ++i)
        syscall(SYS_getppid);
    auto const ns =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    std::printf("%.2f\n", ns / static_cast<double>(n));
    return 0;
}
