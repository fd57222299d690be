// ostrel-run-enter: the first program bubblewrap starts in the sandbox.
// It puts itself in a Landlock domain, so that the program can neither
// trace nor open the memory of any process outside it (bubblewrap's init
// above all, whose parent-death signal ends the sandbox when the runner
// dies), then executes the program in its place.
//
//   ostrel-run-enter FD COMMAND [ARG...]
//
// FD is a pipe to the runner. The helper writes "+" to it once it runs,
// and, when it cannot start COMMAND, "STATUS TEXT\n" with STATUS 125 (the
// domain could not be entered), 126 (COMMAND cannot be executed) or 127
// (not found). The pipe is close-on-exec: the program never holds it.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The ruleset record as the kernel reads it: the first 8 bytes up to ABI 3,
// 16 from ABI 4 (network), 24 from ABI 6 (scopes). Declared here so that
// older kernel headers build it too.
struct Ruleset {
    unsigned long long handled_access_fs = 0;
    unsigned long long handled_access_net = 0;
    unsigned long long scoped = 0;
};

constexpr unsigned long long access_fs_refer = 1ULL << 13;            // ABI 2
constexpr unsigned long long scope_abstract_unix_socket = 1ULL << 0;  // ABI 6
constexpr unsigned long long scope_signal = 1ULL << 1;                // ABI 6

int report_fd = -1;

[[noreturn]] void fail(int status, char const* step, int error) {
    char line[1024];
    int const n = std::snprintf(line, sizeof line, "%d %s: %s\n", status, step, std::strerror(error));
    if (n > 0)
        (void)!write(report_fd, line,
                     static_cast<std::size_t>(n < static_cast<int>(sizeof line) ? n : sizeof line - 1));
    _exit(status);
}

// The domain handles only what it must and allows it everywhere below
// "/", so files behave as without it: a domain must handle at least one
// access, and "refer" (moving and linking across directories) is the one
// that any domain denies unless it is handled and allowed. What the
// domain adds is the kernel's own rule for every domain: no ptrace access,
// and so no /proc/PID/mem, from inside to a process outside; from ABI 6
// also no signals and no abstract Unix sockets across its edge.
// 0, or the errno of the failed step with `step` naming it. A kernel
// without Landlock (or ABI 1, where every rename across directories would
// fail) gives ENOSYS or EOPNOTSUPP, which the caller lets pass.
int enter_domain(char const*& step) {
    step = "landlock_create_ruleset";
    long const abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    if (abi < 0)
        return errno;
    if (abi < 2)
        return EOPNOTSUPP;
    Ruleset attr;
    attr.handled_access_fs = access_fs_refer;
    std::size_t size = sizeof attr.handled_access_fs;
    if (abi >= 6) {
        attr.scoped = scope_abstract_unix_socket | scope_signal;
        size = sizeof attr;
    }
    int const ruleset = static_cast<int>(syscall(SYS_landlock_create_ruleset, &attr, size, 0));
    if (ruleset < 0)
        return errno;
    step = "open /";
    int const root = open("/", O_PATH | O_CLOEXEC);
    if (root < 0)
        return errno;
    landlock_path_beneath_attr const beneath{access_fs_refer, root};
    step = "landlock_add_rule";
    if (syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &beneath, 0) != 0)
        return errno;
    close(root);
    // bubblewrap has set it already for its seccomp filter; restrict_self
    // requires it.
    step = "prctl(PR_SET_NO_NEW_PRIVS)";
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return errno;
    step = "landlock_restrict_self";
    if (syscall(SYS_landlock_restrict_self, ruleset, 0) != 0)
        return errno;
    close(ruleset);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fputs("usage: ostrel-run-enter FD COMMAND [ARG...]\n", stderr);
        return 125;
    }
    char* end = nullptr;
    long const fd = std::strtol(argv[1], &end, 10);
    if (*argv[1] == '\0' || *end != '\0' || fd < 3 || fd > 65535 ||
        fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC) != 0) {
        std::fprintf(stderr, "ostrel-run-enter: bad descriptor %s\n", argv[1]);
        return 125;
    }
    report_fd = static_cast<int>(fd);
    if (write(report_fd, "+", 1) != 1)
        return 125;
    char const* step = "";
    if (int const error = enter_domain(step); error != 0 && error != ENOSYS && error != EOPNOTSUPP)
        fail(125, step, error);
    execvp(argv[2], argv + 2);
    int const error = errno;
    char what[64 + 4096];
    std::snprintf(what, sizeof what, "execvp %s", argv[2]);
    fail(error == ENOENT || error == ENOTDIR ? 127 : 126, what, error);
}
