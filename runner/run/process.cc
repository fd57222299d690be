#include "run/process.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "run/failure.h"

namespace ostrel::runner {
namespace {

using Clock = std::chrono::steady_clock;

// A failure of one step of drop_root.
std::string drop_failed(char const* step) {
    return "dropping root: " + step_failed(step);
}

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

// Whether `fd` is one of the `count` descriptors of `keep`.
bool kept(int fd, int const* keep, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        if (keep[i] == fd)
            return true;
    return false;
}

// Reaps a process by its pidfd if it is the runner's child (bubblewrap's
// init becomes it when bubblewrap dies first: the runner is the
// subreaper), adding its usage; anything else is someone else's to reap.
void reap_if_ours(int pidfd, rusage& usage) {
    siginfo_t info{};
    rusage ru{};
    // The raw call: glibc's waitid takes no rusage.
    if (syscall(SYS_waitid, P_PIDFD, pidfd, &info, WEXITED | WNOHANG, &ru) == 0 && info.si_pid != 0)
        add_usage(usage, ru);
}

// Reaps every child of the runner that has exited, without waiting: the
// ones its parent left it (a shell's pipeline, a logger started before
// exec) and their orphans. They are never signalled or waited for.
void reap_exited_children() {
    int status = 0;
    while (waitpid(-1, &status, WNOHANG) > 0) {
    }
}

// The pid after "\"child-pid\": " in bubblewrap's JSON status, or -1.
pid_t child_pid_in(std::string const& text) {
    static constexpr char key[] = "\"child-pid\":";
    std::size_t at = text.find(key);
    if (at == std::string::npos)
        return -1;
    at += sizeof key - 1;
    while (at < text.size() && text[at] == ' ')
        ++at;
    long pid = 0;
    std::size_t digits = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 10; ++at, ++digits)
        pid = pid * 10 + (text[at] - '0');
    return digits == 0 || pid <= 0 ? -1 : static_cast<pid_t>(pid);
}

// Reads what bubblewrap's status pipe holds now, up to a bound. False at
// its end or on an error.
bool read_bwrap_report(Sandbox& sandbox) {
    char buf[512];
    ssize_t const n = read(sandbox.bwrap_report.get(), buf, sizeof buf);
    if (n > 0 && sandbox.bwrap_said.size() < 4096)
        sandbox.bwrap_said.append(buf, static_cast<std::size_t>(n));
    return n > 0 || (n < 0 && (errno == EINTR || errno == EAGAIN));
}

// The parent's pid of `pid` from /proc/PID/stat, or -1. The fields come
// after the last ')': the name before it may hold anything, parentheses
// and spaces too.
long parent_of(pid_t pid) {
    Fd const fd(open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
    char buf[1024];
    ssize_t const n = fd.get() < 0 ? -1 : read(fd.get(), buf, sizeof buf - 1);
    if (n <= 0)
        return -1;
    buf[n] = '\0';
    char const* const name_end = std::strrchr(buf, ')');
    long parent = -1;
    char state = 0;
    if (name_end == nullptr || std::sscanf(name_end + 1, " %c %ld", &state, &parent) != 2)
        return -1;
    return parent;
}

// Holds the init that bubblewrap named by a pidfd, once it is sure the pid
// still is that process: bubblewrap's child (bubblewrap makes one), or,
// bubblewrap gone, the runner's child in another pid namespace.
void hold_init(Sandbox& sandbox) {
    pid_t const pid = child_pid_in(sandbox.bwrap_said);
    if (pid <= 0 || sandbox.init_pidfd.get() >= 0)
        return;
    Fd pidfd = open_pidfd(pid);
    if (pidfd.get() < 0)
        return;  // gone already, and with it the namespace
    long const parent = parent_of(pid);
    struct stat ours, theirs;
    bool const other_namespace = stat("/proc/self/ns/pid", &ours) == 0 &&
                                 stat(("/proc/" + std::to_string(pid) + "/ns/pid").c_str(), &theirs) == 0 &&
                                 ours.st_ino != theirs.st_ino;
    if ((sandbox.pid > 0 && parent == sandbox.pid && !sandbox.reaped) ||
        (parent == getpid() && other_namespace)) {
        sandbox.init_pid = pid;
        sandbox.init_pidfd = std::move(pidfd);
    }
}

// The sweep without close_range: each entry of /proc/self/fd but `keep`.
int close_listed_fds(int const* keep, std::size_t count) {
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
                if (fd > 2 && fd != dir && !kept(fd, keep, count)) {
                    close(fd);
                    closed = true;
                }
            }
        }
    }
    close(dir);
    return 0;
}

// Where the child leaves the errno of a failed step: in the parent's slots
// (vfork, shared memory), or as two ints {exec error, cgroup error} on a
// close-on-exec pipe (clone3, a copy of the runner).
struct ChildErrors {
    int volatile* exec_error;
    int volatile* cgroup_error;
    int fd;
};

[[noreturn]] void child_failed(ChildErrors const& to, int exec_error, int cgroup_error) {
    if (to.fd >= 0) {
        int const record[2] = {exec_error, cgroup_error};
        ssize_t const ignored = write(to.fd, record, sizeof record);
        (void)ignored;
    } else {
        *to.exec_error = exec_error;
        *to.cgroup_error = cgroup_error;
    }
    _exit(125);
}

// The child between vfork (or clone3) and exec. A vfork child shares the
// runner's memory and stack until exec, so it only reads what `start`
// prepared, allocates nothing, takes no lock and makes only system calls
// (raw or through thin wrappers). It writes three things of the parent's:
// errno, and `*exec_error` or `*cgroup_error` when the exec or the move into
// the run's cgroup fails, which the parent reads once vfork returns (the
// parent is suspended until the child has exec'd or exited). Its locals live
// in its own frame: it is never inlined into start_sandbox. Why each step is
// safe is said beside it.
[[noreturn]] __attribute__((noinline)) void exec_bwrap(SandboxStart const& start, ChildErrors const& errors) {
    // A vfork child joins the run's cgroup first, so that everything
    // bubblewrap makes is born there; "0" is the writer itself. A write on a
    // descriptor the parent opened.
    if (start.cgroup >= 0 && write(start.cgroup, "0", 1) != 1)
        child_failed(errors, 0, errno);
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
    // The descriptors to keep open, sorted on this stack: those to pass on,
    // and the error pipe, which stays close-on-exec.
    int keep[5];
    std::size_t count = 0;
    for (int fd : {start.keep[0], start.keep[1], start.keep[2], start.keep[3], errors.fd}) {
        if (fd < 0)
            continue;
        std::size_t i = count++;
        for (; i > 0 && keep[i - 1] > fd; --i)
            keep[i] = keep[i - 1];
        keep[i] = fd;
    }
    // The sweep uses close_range, else getdents64 into a buffer on this
    // stack; bubblewrap hands the program every descriptor it inherits, so
    // a sweep that cannot be completed ends the child before exec.
    if ((start.out >= 0 && dup2(start.out, 1) < 0) || (start.err >= 0 && dup2(start.err, 2) < 0) ||
        close_inherited_fds(keep, count) != 0)
        _exit(125);
    for (int fd : start.keep)
        if (fd >= 0 && fcntl(fd, F_SETFD, 0) != 0)
            _exit(125);
    // A raw rt_sigprocmask: the program starts with an empty mask.
    unsigned long const none = 0;
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
    // The vector and the empty environment were made before vfork; with no
    // environment, nothing of the runner's is readable in /proc/1/environ.
    static char* const no_environment[] = {nullptr};
    execve(start.argv[0], start.argv, no_environment);
    child_failed(errors, errno, 0);
}

// clone3's argument record (linux/sched.h, 5.7 and later).
struct CloneArgs {
    unsigned long long flags, pidfd, child_tid, parent_tid, exit_signal, stack, stack_size, tls, set_tid,
        set_tid_size, cgroup;
};
constexpr unsigned long long clone_vfork = 0x00004000ULL, clone_into_cgroup = 0x200000000ULL;

// A copy of the runner born in the run's cgroup, which runs exec_bwrap; the
// parent waits until it has executed bubblewrap or ended (CLONE_VFORK). The
// pid, or -1 with errno.
pid_t clone_into_cgroup_and_exec(SandboxStart const& start, int& exec_error, int& cgroup_error) {
    int errors[2];
    if (pipe2(errors, O_CLOEXEC) != 0)
        return -1;
    CloneArgs args{};
    args.flags = clone_vfork | clone_into_cgroup;
    args.exit_signal = SIGCHLD;
    args.cgroup = static_cast<unsigned long long>(start.cgroup_dir);
    SandboxStart born = start;
    born.cgroup = -1;
    long const pid = syscall(SYS_clone3, &args, sizeof args);
    if (pid == 0) {
        close(errors[0]);
        exec_bwrap(born, {nullptr, nullptr, errors[1]});
    }
    int const error = errno;
    close(errors[1]);
    int record[2] = {0, 0};
    if (pid > 0 && read(errors[0], record, sizeof record) == static_cast<ssize_t>(sizeof record)) {
        exec_error = record[0];
        cgroup_error = record[1];
    }
    close(errors[0]);
    errno = error;
    return static_cast<pid_t>(pid);
}

}  // namespace

std::string drop_root() {
    uid_t ruid = 0, euid = 0, suid = 0;
    gid_t rgid = 0, egid = 0, sgid = 0;
    if (getresuid(&ruid, &euid, &suid) != 0 || getresgid(&rgid, &egid, &sgid) != 0)
        return drop_failed("getresuid");
    bool const root = ruid == 0 || euid == 0 || suid == 0;
    if (root) {
        // uid 0 as the real or saved id is root for the asking: take it
        // back as the effective one, so that every id can be set below.
        if (euid != 0 && seteuid(0) != 0)
            return drop_failed("seteuid");
        if (setgroups(0, nullptr) != 0)
            return drop_failed("setgroups");
        if (setresgid(unprivileged_id, unprivileged_id, unprivileged_id) != 0)
            return drop_failed("setresgid");
        if (setresuid(unprivileged_id, unprivileged_id, unprivileged_id) != 0)
            return drop_failed("setresuid");
    } else if (getgroups(0, nullptr) > 0) {
        // Only a process allowed to change its groups can give them up;
        // ostrel-run-check names the groups that stay.
        (void)setgroups(0, nullptr);
    }
    if (getresuid(&ruid, &euid, &suid) != 0 || getresgid(&rgid, &egid, &sgid) != 0)
        return drop_failed("getresuid");
    if (ruid == 0 || euid == 0 || suid == 0 || rgid == 0 || egid == 0 || sgid == 0)
        return "dropping root: an id is still 0";
    if (!root)
        return "";
    gid_t groups[1];
    if (getgroups(0, groups) != 0 || ruid != unprivileged_id || euid != unprivileged_id ||
        suid != unprivileged_id || rgid != unprivileged_id || egid != unprivileged_id ||
        sgid != unprivileged_id)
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

int close_inherited_fds(int const* keep, std::size_t count) {
    // The gaps between the kept descriptors, each closed at once.
    unsigned from = 3;
    bool whole = true;
    for (std::size_t i = 0; i < count && whole; ++i) {
        auto const fd = static_cast<unsigned>(keep[i]);
        if (fd >= from) {
            whole = fd == from || close_range(from, fd - 1, 0) == 0;
            from = fd + 1;
        }
    }
    if (whole && close_range(from, ~0u, 0) == 0)
        return 0;
    return close_listed_fds(keep, count);
}

bool ends_the_run(int sig) {
    switch (sig) {
    case SIGKILL:
    case SIGSTOP:  // neither can be caught
    case SIGPIPE:
    case SIGCHLD:
    case SIGCONT:
    case SIGTSTP:
    case SIGTTIN:
    case SIGTTOU:
    case SIGURG:
    case SIGWINCH:  // these stop, continue or do nothing by default
        return false;
    default:
        return sig >= 1 && sig <= SIGRTMAX;
    }
}

std::string open_end_signals(Fd& signals) {
    // glibc leaves out of the set the two real-time signals it keeps for
    // itself; a single-threaded runner never receives them.
    sigset_t set;
    sigemptyset(&set);
    for (int sig = 1; sig <= SIGRTMAX; ++sig)
        if (ends_the_run(sig))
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

std::string open_start_pipes(StartPipes& pipes) {
    int bwrap[2], enter[2];
    if (pipe2(bwrap, O_CLOEXEC) != 0)
        return step_failed("pipe");
    pipes.bwrap_r = Fd(bwrap[0]);
    pipes.bwrap_w = Fd(bwrap[1]);
    if (pipe2(enter, O_CLOEXEC) != 0)
        return step_failed("pipe");
    pipes.enter_r = Fd(enter[0]);
    pipes.enter_w = Fd(enter[1]);
    return "";
}

std::string start_sandbox(SandboxStart const& start, StartPipes& pipes, Sandbox& sandbox) {
    sigset_t all, old;
    sigfillset(&all);
    sigprocmask(SIG_SETMASK, &all, &old);
    int volatile exec_error = 0, cgroup_error = 0;
    pid_t pid = -1;
    if (start.cgroup_dir >= 0) {
        int born_exec_error = 0, born_cgroup_error = 0;
        pid = clone_into_cgroup_and_exec(start, born_exec_error, born_cgroup_error);
        exec_error = born_exec_error;
        cgroup_error = born_cgroup_error;
    }
    // Where the kernel has no clone3 or refuses it (it checks the caller's
    // own right to the cgroup, which a runner that made it as root and then
    // gave root up no longer has), the vfork child joins through the
    // descriptor opened beforehand.
    if (pid < 0) {
        pid = vfork();
        if (pid == 0)
            exec_bwrap(start, {&exec_error, &cgroup_error, -1});
    }
    int const error = errno;
    sigprocmask(SIG_SETMASK, &old, nullptr);
    pipes.bwrap_w.reset();
    pipes.enter_w.reset();
    if (pid < 0)
        return step_failed("fork", error);
    sandbox.pid = pid;
    sandbox.pidfd = open_pidfd(pid);
    sandbox.exec_error = exec_error;
    sandbox.cgroup_error = cgroup_error;
    sandbox.bwrap_report = std::move(pipes.bwrap_r);
    sandbox.enter_report = std::move(pipes.enter_r);
    fcntl(sandbox.bwrap_report.get(), F_SETFL, O_NONBLOCK);
    fcntl(sandbox.enter_report.get(), F_SETFL, O_NONBLOCK);
    return "";
}

void learn_init(Sandbox& sandbox, int timeout_ms) {
    auto const until = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (sandbox.bwrap_report.get() >= 0 && child_pid_in(sandbox.bwrap_said) < 0) {
        pollfd p{sandbox.bwrap_report.get(), POLLIN, 0};
        int const ms = ms_until(until);
        if (poll(&p, 1, ms) < 0 && errno != EINTR)
            break;
        if (!read_bwrap_report(sandbox)) {
            sandbox.bwrap_report.reset();
            break;
        }
        if (ms == 0)
            break;
    }
    hold_init(sandbox);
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
    // The init first: its death ends every process of the namespace, and
    // the kernel ends them before the init's pidfd becomes readable.
    if (sandbox.init_pidfd.get() >= 0)
        syscall(SYS_pidfd_send_signal, sandbox.init_pidfd.get(), SIGKILL, nullptr, 0);
    if (!sandbox.reaped && sandbox.pid > 0) {
        kill(sandbox.pid, SIGKILL);  // still the runner's unreaped child: the pid is bubblewrap's
        if (!wait_sandbox(sandbox, ms_until(until)))
            return not_ended;
    }
    // bubblewrap gone, nothing writes its status any more: a pid it wrote
    // and the runner had not read yet names an init that is now the
    // runner's child, whose pid no one else can reap meanwhile.
    if (sandbox.init_pidfd.get() < 0 && sandbox.bwrap_report.get() >= 0) {
        learn_init(sandbox, 0);
        if (sandbox.init_pidfd.get() >= 0)
            syscall(SYS_pidfd_send_signal, sandbox.init_pidfd.get(), SIGKILL, nullptr, 0);
    }
    if (sandbox.init_pidfd.get() >= 0) {
        if (!wait_for_end(sandbox.init_pid, sandbox.init_pidfd.get(), ms_until(until)))
            return not_ended;
        reap_if_ours(sandbox.init_pidfd.get(), sandbox.usage);
        sandbox.init_pidfd.reset();
    }
    reap_exited_children();
    sandbox.ended = true;
    return "";
}

Sandbox::~Sandbox() {
    if ((pid > 0 || init_pidfd.get() >= 0) && !ended)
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

namespace ostrel::runner {

StartFailure start_failure(Sandbox& sandbox, std::string const& bwrap_stderr, std::string const& command) {
    if (sandbox.cgroup_error != 0)
        return {125, std::string("joining the run's cgroup: ") + std::strerror(sandbox.cgroup_error)};
    if (sandbox.exec_error != 0)
        return {125, std::string("exec bwrap: ") + std::strerror(sandbox.exec_error)};
    std::string report;
    char buf[1024];
    for (ssize_t n; report.size() < 2048 && (n = read(sandbox.enter_report.get(), buf, sizeof buf)) > 0;)
        report.append(buf, static_cast<std::size_t>(n));
    if (report.empty() || report[0] != '+') {
        // The helper never ran: bubblewrap failed to set the sandbox up
        // and said why on its standard error, last.
        std::string line;
        std::size_t end = bwrap_stderr.find_last_not_of("\n");
        if (end != std::string::npos) {
            std::size_t const begin = bwrap_stderr.rfind('\n', end);
            line = bwrap_stderr.substr(begin == std::string::npos ? 0 : begin + 1,
                                       end + 1 - (begin == std::string::npos ? 0 : begin + 1));
        }
        if (line.empty()) {
            int const code = exit_code(sandbox);
            return {125, "bwrap: ended before the program started (status " + std::to_string(code) + ")"};
        }
        return {125, line, true};
    }
    // "+", then the helper's "STATUS ERRNO STEP\n" when it could not go on.
    int status = 0, error = 0, used = 0;
    if (std::sscanf(report.c_str() + 1, "%d %d %n", &status, &error, &used) != 2 || used == 0 ||
        (status != 125 && status != 126 && status != 127) || error <= 0)
        return {};
    std::string const step = report.substr(1 + static_cast<std::size_t>(used),
                                           report.find('\n') - 1 - static_cast<std::size_t>(used));
    std::string const what = step == "execvp" ? "execvp " + command : step;
    return {status, what + ": " + std::strerror(error)};
}

}  // namespace ostrel::runner
