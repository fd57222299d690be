// without-syscall NAME[:EPERM]... -- COMMAND [ARG...]: runs COMMAND where
// each system call NAME fails with ENOSYS, as on a kernel that predates it
// or under a seccomp filter that hides it (systemd's RestrictSUIDSGID= for
// openat2), or with EPERM, as a container's profile refuses it. The tests
// use it to see the runner's answer to a process without what it needs.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <seccomp.h>
#include <sys/prctl.h>
#include <unistd.h>

int main(int argc, char** argv) {
    int at = 1;
    scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
    if (ctx == nullptr)
        return 125;
    for (; at < argc && std::strcmp(argv[at], "--") != 0; ++at) {
        std::string name = argv[at];
        int error = ENOSYS;
        if (name.ends_with(":EPERM")) {
            name.resize(name.size() - 6);
            error = EPERM;
        }
        int const nr = seccomp_syscall_resolve_name(name.c_str());
        if (nr == __NR_SCMP_ERROR ||
            seccomp_rule_add(ctx, SCMP_ACT_ERRNO(static_cast<unsigned>(error)), nr, 0) != 0) {
            std::fprintf(stderr, "without-syscall: %s: unknown\n", argv[at]);
            return 125;
        }
    }
    if (at + 1 >= argc) {
        std::fprintf(stderr, "usage: without-syscall NAME... -- COMMAND [ARG...]\n");
        return 125;
    }
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || seccomp_load(ctx) != 0)
        return 125;
    seccomp_release(ctx);
    execv(argv[at + 1], argv + at + 1);
    std::fprintf(stderr, "without-syscall: %s: %s\n", argv[at + 1], std::strerror(errno));
    return 127;
}
