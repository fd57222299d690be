#include "run/process.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "run/failure.h"

namespace ostrel::runner {
namespace {

using Clock = std::chrono::steady_clock;

// The record getdents64 fills; glibc declares none for the raw call.
struct LinuxDirent64 {
    ino64_t d_ino;
    off64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[1];  // runs on to the record's end, NUL-terminated
};

// The kernel's own sigaction record, for the raw call: SIG_DFL is all zeros.
struct KernelSigaction {
    __sighandler_t handler = SIG_DFL;
    unsigned long flags = 0;
    void* restorer = nullptr;
    unsigned long mask = 0;
};

// The descriptor an entry of /proc/self/fd names, or -1 for "." and "..".
int fd_of_name(char const* name) {
    if (*name == '\0')
        return -1;
    int fd = 0;
    for (; *name != '\0'; ++name) {
        if (*name < '0' || *name > '9' || fd > 100000000)
            return -1;
        fd = fd * 10 + (*name - '0');
    }
    return fd;
}

int ms_until(Clock::time_point until) {
    auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits up to `timeout_ms` for the process behind `pidfd` to end. Without
// a pidfd it looks every few milliseconds with waitid(WNOWAIT).
bool wait_for_end(pid_t pid, int pidfd, int timeout_ms) {
    auto const until = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (pidfd >= 0) {
            pollfd p{pidfd, POLLIN, 0};
            int const r = poll(&p, 1, ms_until(until));
            if (r > 0)
                return true;
            if (r < 0 && errno != EINTR)
                return false;
        } else {
            siginfo_t info{};
            if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                info.si_pid == pid)
                return true;
            if (errno == ECHILD)
                return true;  // the reap below reports it
            usleep(2000);
        }
        if (Clock::now() >= until)
            return false;
    }
}

Fd open_pidfd(pid_t pid) {
    return Fd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
}

void add_usage(rusage& total, rusage const& more) {
    auto add = [](timeval& a, timeval const& b) {
        a.tv_sec += b.tv_sec;
        a.tv_usec += b.tv_usec;
        if (a.tv_usec >= 1000000) {
            a.tv_sec += 1;
            a.tv_usec -= 1000000;
        }
    };
    add(total.ru_utime, more.ru_utime);
    add(total.ru_stime, more.ru_stime);
    if (more.ru_maxrss > total.ru_maxrss)
        total.ru_maxrss = more.ru_maxrss;
    total.ru_nvcsw += more.ru_nvcsw;
    total.ru_nivcsw += more.ru_nivcsw;
}

// Reaps `pid`, which has ended; false when the wait failed.
bool reap(pid_t pid, int& status, rusage& usage) {
    rusage ru{};
    for (;;) {
        if (wait4(pid, &status, 0, &ru) == pid) {
            add_usage(usage, ru);
            return true;
        }
        if (errno != EINTR)
            return false;
    }
}

// The runner's own children: what outlived bubblewrap lands here.
std::vector<pid_t> children_of_self() {
    std::vector<pid_t> pids;
    std::string const path = "/proc/self/task/" + std::to_string(getpid()) + "/children";
    std::FILE* f = std::fopen(path.c_str(), "re");
    if (f == nullptr)
        return pids;
    long pid = 0;
    while (std::fscanf(f, "%ld", &pid) == 1)
        pids.push_back(static_cast<pid_t>(pid));
    std::fclose(f);
    return pids;
}

// Writes "ostrel-run-exec: exec bwrap: <reason>\n" without allocating.
void write_exec_error(int error) {
    static constexpr char prefix[] = "ostrel-run-exec: exec bwrap: ";
    char const* reason = strerrordesc_np(error);
    if (reason == nullptr)
        reason = "Unknown error";
    iovec parts[] = {{const_cast<char*>(prefix), sizeof prefix - 1},
                     {const_cast<char*>(reason), std::strlen(reason)},
                     {const_cast<char*>("\n"), 1}};
    ssize_t const ignored = writev(2, parts, 3);
    (void)ignored;
}

// The sweep without close_range: each entry of /proc/self/fd but `keep`.
int close_listed_fds(int keep) {
    int const dir = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return -errno;
    alignas(LinuxDirent64) char buf[4096];
    // Closing changes the listing: pass again until a pass closes nothing.
    for (bool closed = true; closed;) {
        closed = false;
        if (lseek(dir, 0, SEEK_SET) != 0) {
            int const e = errno;
            close(dir);
            return -e;
        }
        for (;;) {
            long const n = syscall(SYS_getdents64, dir, buf, sizeof buf);
            if (n < 0) {
                int const e = errno;
                close(dir);
                return -e;
            }
            if (n == 0)
                break;
            for (long off = 0; off < n;) {
                auto const* entry = reinterpret_cast<LinuxDirent64 const*>(buf + off);
                off += entry->d_reclen;
                int const fd = fd_of_name(entry->d_name);
                if (fd > 2 && fd != keep && fd != dir) {
                    close(fd);
                    closed = true;
                }
            }
        }
    }
    close(dir);
    return 0;
}

// The child between vfork and exec. It shares the runner's memory and stack
// until exec, so it only reads what `start` prepared, allocates nothing,
// takes no lock and makes only system calls (raw or through thin wrappers);
// errno is the one thing it writes. Why each step is safe is said beside it.
[[noreturn]] void exec_bwrap(SandboxStart const& start) {
    // Every signal was blocked before vfork, so no runner handler can run
    // here. rt_sigaction is a raw system call on a record on this stack: it
    // touches no C library state, and it reaches the signals the C library
    // keeps for itself too. Each disposition goes back to its default
    // (SIGPIPE included, which the runner ignores); SIGKILL and SIGSTOP
    // refuse, harmlessly.
    KernelSigaction const dfl{};
    for (int sig = 1; sig < NSIG; ++sig)
        syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof dfl.mask);
    // open and dup2 are system calls on descriptors the parent set up; the
    // descriptor table is the child's own after vfork.
    if (start.null_in) {
        int const null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (null_fd < 0 || dup2(null_fd, 0) < 0)
            _exit(125);
    } else if (start.in >= 0 && dup2(start.in, 0) < 0) {
        _exit(125);
    }
    // The sweep uses close_range, else getdents64 into a buffer on this
    // stack; bubblewrap hands the program every descriptor it inherits, so
    // a sweep that cannot be completed ends the child before exec.
    if ((start.out >= 0 && dup2(start.out, 1) < 0) || (start.err >= 0 && dup2(start.err, 2) < 0) ||
        close_inherited_fds(start.keep) != 0)
        _exit(125);
    // A raw rt_sigprocmask: the program starts with an empty mask.
    unsigned long const none = 0;
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
    // The vector and the empty environment were made before vfork; with no
    // environment, nothing of the runner's is readable in /proc/1/environ.
    static char* const no_environment[] = {nullptr};
    execve(start.argv[0], start.argv, no_environment);
    // strerrordesc_np reads a static table; writev and _exit are system calls.
    write_exec_error(errno);
    _exit(125);
}

}  // namespace

std::string drop_root() {
    if (geteuid() != 0)
        return "";
    if (setgroups(0, nullptr) != 0)
        return "dropping root: " + step_failed("setgroups");
    if (setgid(unprivileged_id) != 0)
        return "dropping root: " + step_failed("setgid");
    if (setuid(unprivileged_id) != 0)
        return "dropping root: " + step_failed("setuid");
    gid_t groups[1];
    if (getgroups(0, groups) != 0 || getuid() != unprivileged_id || geteuid() != unprivileged_id ||
        getgid() != unprivileged_id || getegid() != unprivileged_id)
        return "dropping root: the identity did not change";
    if (setuid(0) == 0)
        return "dropping root: uid 0 could be taken back";
    return "";
}

std::string become_subreaper() {
    if (prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0)
        return step_failed("prctl(PR_SET_CHILD_SUBREAPER)");
    return "";
}

int close_inherited_fds(int keep) {
    bool const below = keep <= 3 || close_range(3, static_cast<unsigned>(keep) - 1, 0) == 0;
    if (below && close_range(keep < 3 ? 3u : static_cast<unsigned>(keep) + 1, ~0u, 0) == 0)
        return 0;
    return close_listed_fds(keep);
}

std::string open_end_signals(Fd& signals) {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : end_signals)
        sigaddset(&set, sig);
    if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0)
        return step_failed("signalfd");
    signals = Fd(signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
    return signals.get() < 0 ? step_failed("signalfd") : "";
}

int take_end_signal(int signals) {
    signalfd_siginfo info{};
    if (signals < 0 || read(signals, &info, sizeof info) != static_cast<ssize_t>(sizeof info))
        return 0;
    return static_cast<int>(info.ssi_signo);
}

std::string start_sandbox(SandboxStart const& start, Sandbox& sandbox) {
    sigset_t all, old;
    sigfillset(&all);
    sigprocmask(SIG_SETMASK, &all, &old);
    pid_t const pid = vfork();
    if (pid == 0)
        exec_bwrap(start);
    int const error = errno;
    sigprocmask(SIG_SETMASK, &old, nullptr);
    if (pid < 0)
        return step_failed("fork", error);
    sandbox.pid = pid;
    sandbox.pidfd = open_pidfd(pid);
    return "";
}

bool wait_sandbox(Sandbox& sandbox, int timeout_ms) {
    if (sandbox.reaped || sandbox.pid < 0)
        return true;
    if (!wait_for_end(sandbox.pid, sandbox.pidfd.get(), timeout_ms))
        return false;
    sandbox.wait_failed = !reap(sandbox.pid, sandbox.status, sandbox.usage);
    sandbox.reaped = true;
    sandbox.pidfd.reset();
    return true;
}

std::string end_sandbox(Sandbox& sandbox, int grace_ms) {
    static constexpr char not_ended[] = "the sandbox did not end";
    auto const until = Clock::now() + std::chrono::milliseconds(grace_ms);
    if (!sandbox.reaped && sandbox.pid > 0) {
        kill(sandbox.pid, SIGKILL);
        if (!wait_sandbox(sandbox, ms_until(until)))
            return not_ended;
    }
    // bubblewrap is gone; whatever of the run still lives is now the
    // runner's child: the pid namespace's init, if the program kept it from
    // dying with its parent. Killing it ends every process of the
    // namespace, and it can be reaped only once they are all gone.
    for (;;) {
        std::vector<pid_t> const left = children_of_self();
        if (left.empty()) {
            sandbox.ended = true;
            return "";
        }
        for (pid_t pid : left)
            kill(pid, SIGKILL);
        for (pid_t pid : left) {
            Fd const pidfd = open_pidfd(pid);
            if (!wait_for_end(pid, pidfd.get(), ms_until(until)))
                return not_ended;
            int status = 0;
            reap(pid, status, sandbox.usage);
        }
    }
}

Sandbox::~Sandbox() {
    if (pid > 0 && !ended)
        end_sandbox(*this, 2000);
}

int exit_code(Sandbox const& sandbox) {
    if (!sandbox.reaped || sandbox.wait_failed)
        return -1;
    if (WIFEXITED(sandbox.status))
        return WEXITSTATUS(sandbox.status);
    if (WIFSIGNALED(sandbox.status))
        return 128 + WTERMSIG(sandbox.status);
    return -1;
}

}  // namespace ostrel::runner
