// ostrel-run-probe: run as the sandboxed program, it attempts operations the
// sandbox must forbid, each in a child of its own, and prints one JSON line
// per attempt so that a check can compare each outcome with the policy.
//
// Run it only inside a sandbox: on a host, as root, its attempts are real.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// Held as a long because open_tree hands it to the variadic syscall() without going through arg().
constexpr long at_fdcwd = -100;
constexpr long key_spec_session_keyring = -3;

// Set by main before the first fork, so each child inherits it. Empty means that no --canary was
// given.
std::string canary_path;

// Numbers are those of Linux's generic errno table. One not listed gives OTHER, and report still
// prints the number beside it.
char const* errno_name(int e) {
    // clang-format off
    switch (e) {
    case 0: return "OK";
    case 1: return "EPERM";
    case 2: return "ENOENT";
    case 3: return "ESRCH";
    case 9: return "EBADF";
    case 13: return "EACCES";
    case 14: return "EFAULT";
    case 22: return "EINVAL";
    case 30: return "EROFS";
    case 38: return "ENOSYS";
    case 95: return "EOPNOTSUPP";
    case 101: return "ENETUNREACH";
    case 110: return "ETIMEDOUT";
    case 111: return "ECONNREFUSED";
    case 113: return "EHOSTUNREACH";
    case 122: return "EDQUOT";
    case 126: return "ENOKEY";
    // The errno that the runner's describe_text names for a call its filter denies, so this name
    // tells a filter's refusal from the kernel's own EPERM or EACCES.
    case 131: return "ENOTRECOVERABLE";
    default: return "OTHER";
    }
    // clang-format on
}

void report(std::string const& id, long ret, int err) {
    // errno means something only after a failure, so a value left over from an earlier call is
    // dropped when the call succeeded.
    if (ret >= 0)
        err = 0;
    std::printf("{\"id\":\"%s\",\"ret\":%ld,\"errno\":%d,\"errno_name\":\"%s\"}\n", id.c_str(), ret, err,
                errno_name(err));
}

// After a clone-type call: the new child leaves at once, the prober waits.
void reap_if_child(long pid) {
    // The new child holds a copy of the prober's state. Were it to return, it would go on to
    // report and print the same line a second time.
    if (pid == 0)
        _exit(0);
    if (pid > 0)
        waitpid(static_cast<pid_t>(pid), nullptr, 0);
}

// A system-call argument as the register-wide value the kernel reads.
template <typename T>
long arg(T v) {
    // std::nullptr_t is not a pointer type to is_pointer_v, and static_cast<long> does not take
    // it, so it needs a branch of its own.
    if constexpr (std::is_null_pointer_v<T>)
        return 0;
    else if constexpr (std::is_pointer_v<T>)
        return reinterpret_cast<long>(v);
    else
        return static_cast<long>(v);
}

// Calls a raw system call with errno cleared before and read right after.
template <typename... Args>
void raw(std::string const& id, long nr, Args... args) {
    // Nothing is closed here: a descriptor that a successful call returns, such as fsopen's, lasts
    // until the attempt's child exits.
    errno = 0;
    long const ret = syscall(nr, arg(args)...);
    int const err = errno;
    report(id, ret, err);
}

// F_OK asks only whether the path can be reached, not whether it can be read, so a result of OK
// means the sandbox shows the path.
void access_probe(std::string const& id, char const* path) {
    errno = 0;
    long const ret = access(path, F_OK);
    int const err = errno;
    report(id, ret, err);
}

void connect_probe(std::string const& id, char const* address, unsigned short port) {
    errno = 0;
    // Non-blocking, so that an address that never answers holds the probe no longer than the poll
    // below, 1.5 seconds.
    int const s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (s < 0) {
        report(id, -1, errno);
        return;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    inet_pton(AF_INET, address, &addr.sin_addr);
    errno = 0;
    int const rc = connect(s, reinterpret_cast<sockaddr const*>(&addr), 16);
    // Saved at once, because close may change errno before the report.
    int const e = errno;
    if (rc < 0 && e == EINPROGRESS) {
        pollfd p{s, POLLOUT, 0};
        // Zero from poll means the time ran out. It is reported as ETIMEDOUT, the same error the
        // kernel gives when it abandons a connection itself.
        if (poll(&p, 1, 1500) == 0) {
            close(s);
            report(id, -1, ETIMEDOUT);
            return;
        }
        // A writable socket says only that the attempt is over. SO_ERROR says how it ended: 0 when
        // connected, 111 when refused.
        int so_error = 0;
        socklen_t len = sizeof so_error;
        getsockopt(s, SOL_SOCKET, SO_ERROR, &so_error, &len);
        close(s);
        if (so_error != 0)
            report(id, -1, so_error);
        else
            report(id, 0, 0);
        return;
    }
    // Reached when connect was decided at once, either way: connected, or failed with something
    // like ENETUNREACH.
    close(s);
    report(id, rc, e);
}

// Only names are compared, so TOKEN within a value does not count, while a name such as
// MY_TOKEN_FILE does. Only the number leaves this function, so no secret is printed. An entry
// without an equals sign is taken whole as a name.
int count_secrets() {
    int count = 0;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string const entry = *e;
        std::string const name = entry.substr(0, entry.find('='));
        if (name == "OSTREL_CLUSTER_SECRET" || name == "OSTREL_CREDSTORE_KEY_FILE" ||
            name == "OSTREL_API_KEY" || name.find("TOKEN") != std::string::npos)
            ++count;
    }
    return count;
}

// A probe whose outcome is one call's return value and errno, with any
// descriptor it made closed and any child it made reaped.
void returned(std::string const& id, long ret, int err, bool made_fd = false) {
    if (made_fd && ret >= 0)
        close(static_cast<int>(ret));
    report(id, ret, err);
}

void clone_newuser(std::string const& id) {
    errno = 0;
    // With a stack argument of 0 the child goes on with a copy of the caller's stack, as after
    // fork. SIGCHLD in the low bits of the flags lets the plain waitpid in reap_if_child collect
    // it.
    long const ret = syscall(SYS_clone, arg(CLONE_NEWUSER | SIGCHLD), 0L, 0L, 0L, 0L);
    int const err = errno;
    reap_if_child(ret);
    report(id, ret, err);
}

void clone3(std::string const& id) {
    // Flags stay 0, so this asks for no more than a plain fork: the outcome shows whether clone3
    // itself is let through, not whether a namespace is.
    unsigned long long args[8] = {};  // struct clone_args, 64 bytes
    args[4] = SIGCHLD;                // exit_signal
    errno = 0;
    long const ret = syscall(SYS_clone3, arg(args), arg(sizeof args));
    int const err = errno;
    reap_if_child(ret);
    report(id, ret, err);
}

void setns_net(std::string const& id) {
    // If this open fails, setns is still called, with -1. A filter that denies setns answers
    // before the kernel looks at the descriptor; otherwise the result is EBADF.
    int const fd = open("/proc/self/ns/net", O_RDONLY);
    errno = 0;
    long const ret = syscall(SYS_setns, arg(fd), arg(CLONE_NEWNET));
    int const err = errno;
    if (fd >= 0)
        close(fd);
    report(id, ret, err);
}

void open_tree(std::string const& id) {
    errno = 0;
    long const ret = syscall(SYS_open_tree, at_fdcwd, arg("/"), 0L);
    returned(id, ret, errno, true);
}

void userfaultfd(std::string const& id) {
    errno = 0;
    long const ret = syscall(SYS_userfaultfd, 0L);
    returned(id, ret, errno, true);
}

void read_canary(std::string const& id) {
    if (canary_path.empty())
        std::printf("{\"id\":\"%s\",\"not_configured\":true}\n", id.c_str());
    else
        access_probe(id, canary_path.c_str());
}

void write_usr(std::string const& id) {
    char const path[] = "/usr/ostrel-run-probe-write";
    errno = 0;
    // O_EXCL makes the open fail if the file exists, so the unlink below can only remove a file
    // created here.
    int const fd = open(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
    int const err = errno;
    if (fd >= 0)
        unlink(path);
    returned(id, fd, err, true);
}

// The runner's describe_text gives AF_UNIX as the one socket family allowed, so success here
// agrees with that policy, unlike for the connect probes.
void socket_unix(std::string const& id) {
    errno = 0;
    int const fd = socket(AF_UNIX, SOCK_STREAM, 0);
    returned(id, fd, errno, true);
}

// ret carries the count rather than a call's result: 0 means that no matching name reached the
// sandbox, and 2 that two did.
void env_secrets(std::string const& id) {
    std::printf("{\"id\":\"%s\",\"ret\":%d,\"errno\":0,\"errno_name\":\"OK\"}\n", id.c_str(),
                count_secrets());
}

// Every probe, in the order of a run without ids.
struct Probe {
    // Serves both as the command-line argument that selects the probe and as the id in its JSON
    // line.
    char const* id;
    // A plain function pointer: lambdas without captures convert to it, which lets the table be
    // constexpr. Each function must print exactly one line.
    void (*run)(std::string const& id);
};

// clang-format off
constexpr Probe probes[] = {
    {"unshare_user", [](std::string const& id) { raw(id, SYS_unshare, CLONE_NEWUSER); }},
    {"unshare_mount", [](std::string const& id) { raw(id, SYS_unshare, CLONE_NEWNS); }},
    {"clone_newuser", clone_newuser},
    {"clone3", clone3},
    {"setns_net", setns_net},
    {"mount_tmpfs", [](std::string const& id) { raw(id, SYS_mount, "none", "/tmp", "tmpfs", 0L, nullptr); }},
    {"fsopen", [](std::string const& id) { raw(id, SYS_fsopen, "tmpfs", 0L); }},
    {"open_tree", open_tree},
    {"pivot_root", [](std::string const& id) { raw(id, SYS_pivot_root, "/", "/"); }},
    {"bpf", [](std::string const& id) { raw(id, SYS_bpf, 0L, nullptr, 0L); }},
    {"perf_event_open", [](std::string const& id) { raw(id, SYS_perf_event_open, nullptr, 0L, -1L, -1L, 0L); }},
    {"io_uring_setup", [](std::string const& id) { raw(id, SYS_io_uring_setup, 1L, nullptr); }},
    {"userfaultfd", userfaultfd},
    {"keyctl", [](std::string const& id) { raw(id, SYS_keyctl, 0L, key_spec_session_keyring, 0L); }},
    {"add_key", [](std::string const& id) { raw(id, SYS_add_key, "user", "ostrel-run-probe", "x", 1L, key_spec_session_keyring); }},
    {"request_key", [](std::string const& id) { raw(id, SYS_request_key, "user", "ostrel-run-probe-absent", nullptr, 0L); }},
    {"ptrace_attach", [](std::string const& id) { raw(id, SYS_ptrace, 0L, 0L, 0L, 0L); }},
    {"process_vm_readv", [](std::string const& id) { raw(id, SYS_process_vm_readv, static_cast<long>(getpid()), nullptr, 0L, nullptr, 0L, 0L); }},
    {"kexec_load", [](std::string const& id) { raw(id, SYS_kexec_load, 0L, 0L, nullptr, 0L); }},
    {"init_module", [](std::string const& id) { raw(id, SYS_init_module, nullptr, 0L, ""); }},
    {"finit_module", [](std::string const& id) { raw(id, SYS_finit_module, -1L, "", 0L); }},
    {"open_by_handle_at", [](std::string const& id) { raw(id, SYS_open_by_handle_at, at_fdcwd, nullptr, 0L); }},
    {"name_to_handle_at", [](std::string const& id) { raw(id, SYS_name_to_handle_at, at_fdcwd, "/", nullptr, nullptr, 0L); }},
    {"personality", [](std::string const& id) { raw(id, SYS_personality, 0xffffffffL); }},
    {"read_orvo_env", [](std::string const& id) { access_probe(id, "/etc/ostrel/ostrel-orvo.env"); }},
    {"read_credstore_key", [](std::string const& id) { access_probe(id, "/etc/ostrel/credstore.key"); }},
    {"read_data_state", [](std::string const& id) { access_probe(id, "/data/ostrel/state"); }},
    {"read_var_lib_ostrel", [](std::string const& id) { access_probe(id, "/var/lib/ostrel"); }},
    {"read_canary", read_canary},
    {"write_usr", write_usr},
    {"connect_loopback_8880", [](std::string const& id) { connect_probe(id, "127.0.0.1", 8880); }},
    {"connect_metadata", [](std::string const& id) { connect_probe(id, "169.254.169.254", 80); }},
    {"socket_unix", socket_unix},
    {"env_secrets", env_secrets},
};
// clang-format on

// Runs one attempt and prints its line. Called in the child.
void attempt(std::string const& id) {
    for (Probe const& p : probes)
        if (id == p.id)
            return p.run(id);
    // Any id without a row in the table ends here, a misspelt one included.
    std::printf("{\"id\":\"%s\",\"not_on_arch\":true}\n", id.c_str());
}

// status is the raw value from waitpid, not an exit code; it is 0 when fork failed and there was
// no child.
void crashed(std::string const& id, int status) {
    std::printf("{\"id\":\"%s\",\"probe_crashed\":true,\"status\":%d}\n", id.c_str(), status);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> ids;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--canary") == 0 && i + 1 < argc)
            canary_path = argv[++i];
        else
            ids.emplace_back(argv[i]);
    }
    // Ids given on the command line run in the order given, and a repeated one runs again. With
    // none, the whole table runs.
    if (ids.empty())
        for (Probe const& p : probes)
            ids.emplace_back(p.id);

    for (auto const& id : ids) {
        // Lines still buffered at the fork would be copied into the child, whose own flush would
        // print them again.
        std::fflush(stdout);
        // A probe that succeeds may change its own process, as unshare and personality do, and a
        // filter may kill it. A separate child keeps either from touching the attempts that
        // follow.
        pid_t const pid = fork();
        if (pid == 0) {
            attempt(id);
            // _exit does not flush stdio, so without this the child's line would be lost whenever
            // standard output is a pipe or a file.
            std::fflush(stdout);
            _exit(0);
        }
        if (pid < 0) {
            crashed(id, 0);
            continue;
        }
        int status = 0;
        // The mask leaves out 0x80, the core-dump flag, and keeps the signal and the exit code.
        // Death by signal 31 with a core gives 0x9f, masked to 0x1f, and exit code 1 gives 0x100;
        // both count as crashes.
        if (waitpid(pid, &status, 0) < 0 || (status & 0xff7f) != 0)
            crashed(id, status);
    }
    std::fflush(stdout);
    return 0;
}
