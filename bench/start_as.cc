// Starts a candidate of the run-overhead figures under a given identity:
//   start_as UID|- PROGRAM [ARG...]
// bench/run.py starts every candidate through it, root or not, so that each
// one is started the same way: Python's subprocess uses vfork only when it
// changes no ids, and falls back to fork, whose copy of the driver's memory
// would be timed as part of the candidate.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <grp.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fputs("usage: start_as UID|- PROGRAM [ARG...]\n", stderr);
        return 2;
    }
    if (std::strcmp(argv[1], "-") != 0) {
        auto const id = static_cast<uid_t>(std::strtoul(argv[1], nullptr, 10));
        if (setgroups(0, nullptr) != 0 || setgid(id) != 0 || setuid(id) != 0) {
            std::perror("start_as: setting the identity");
            return 126;
        }
    }
    execv(argv[2], argv + 2);
    std::perror("start_as: execv");
    return 127;
}
