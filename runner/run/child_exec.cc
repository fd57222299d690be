#include "run/child_exec.h"

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ostrel::runner {
namespace {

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

// Whether `fd` is one of the `count` descriptors of `keep`.
bool kept(int fd, int const* keep, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        if (keep[i] == fd)
            return true;
    return false;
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

// What the anchored child needs: the runner's pidfd and its maps.
struct Anchor {
    int runner = -1;  // pidfd of the runner; -1: not anchored
    AnchorMaps const* maps = nullptr;
};

// Writes `text` to a file of /proc/self: the anchor's own maps, which the
// first process of a user namespace may write once for its own ids.
bool write_self(char const* path, char const* text, int n) {
    int const fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool const ok = write(fd, text, static_cast<std::size_t>(n)) == n;
    close(fd);
    return ok;
}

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
// in its own frame: it is never inlined into start_child. Why each step is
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
    }
    // The descriptors to keep open, sorted on this stack: those to pass on,
    // and the error pipe, which stays close-on-exec.
    int keep[6];
    std::size_t count = 0;
    int const candidates[] = {start.keep[0], start.keep[1], start.keep[2],
                              start.keep[3], start.keep[4], errors.fd};
    for (int fd : candidates) {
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

// The anchor's report, written once.
void send_report(int report, AnchorStep step, int error, int status) {
    AnchorReport const record{step, error, status};
    ssize_t const ignored = write(report, &record, sizeof record);
    (void)ignored;
}

// The anchor: pid 1 of the run's own pid namespace, a copy of the runner,
// named "ostrel-anchor" so that nothing takes it for a runner. It arms its
// parent-death signal, makes sure the runner did not die before it did,
// joins the run's cgroup where it was not born there, writes its
// namespace's maps and becomes non-dumpable, starts bubblewrap (vfork, as
// the runner would) and then only reaps: bubblewrap, and the sandbox's
// init once bubblewrap is gone, so that their usage adds up in its own,
// which the runner reaps. It writes its AnchorReport to `report` once it
// has reaped bubblewrap, or at once when a step before failed; it exits
// when it has no child left. Its streams go to /dev/null and it keeps no
// descriptor of the runner's but `report`.
[[noreturn]] __attribute__((noinline)) void anchor_main(SandboxStart const& start, Anchor const& anchor,
                                                        int report) {
    static constexpr char name[] = "ostrel-anchor";
    prctl(PR_SET_NAME, name, 0, 0, 0);
    if (prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0)
        _exit(125);
    pollfd p{anchor.runner, POLLIN, 0};
    if (poll(&p, 1, 0) != 0)
        _exit(125);
    AnchorStep step = AnchorStep::none;
    int error = 0;
    // Not born in the run's cgroup: it moves itself there first, through
    // the descriptor the runner opened while it could, so that bubblewrap
    // and all below it are born there and the anchor counts among the
    // run's tasks.
    SandboxStart below = start;
    below.cgroup = -1;
    if (start.cgroup >= 0 && write(start.cgroup, "0", 1) != 1) {
        step = AnchorStep::cgroup;
        error = errno;
    }
    // A runner that gave root up is not dumpable, which leaves its
    // /proc/self files root's: the anchor may write its own maps again,
    // and is made non-dumpable once they are written.
    struct Map {
        AnchorStep step;
        char const* path;
        char const* text;
        int length;
    } const maps[] = {
        {AnchorStep::setgroups, "/proc/self/setgroups", "deny", 4},
        {AnchorStep::gid_map, "/proc/self/gid_map", anchor.maps->gid_map, anchor.maps->gid_map_length},
        {AnchorStep::uid_map, "/proc/self/uid_map", anchor.maps->uid_map, anchor.maps->uid_map_length},
    };
    if (step == AnchorStep::none && prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) != 0) {
        step = AnchorStep::setgroups;
        error = errno;
    }
    for (Map const& m : maps)
        if (step == AnchorStep::none && !write_self(m.path, m.text, m.length)) {
            step = m.step;
            error = errno;
        }
    if (step == AnchorStep::none)
        prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    int volatile exec_error = 0, cgroup_error = 0;
    pid_t bwrap = -1;
    if (step == AnchorStep::none) {
        bwrap = vfork();
        if (bwrap == 0)
            exec_bwrap(below, {&exec_error, &cgroup_error, -1});
        if (bwrap < 0) {
            step = AnchorStep::fork;
            error = errno;
        }
    }
    int const null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0 || dup2(null_fd, 0) < 0 || dup2(null_fd, 1) < 0 || dup2(null_fd, 2) < 0 ||
        close_inherited_fds(report) != 0)
        _exit(125);
    if (bwrap < 0) {
        send_report(report, step, error, 125 << 8);
        _exit(0);
    }
    for (;;) {
        int status = 0;
        pid_t const child = wait4(-1, &status, 0, nullptr);
        if (child == bwrap) {
            if (exec_error != 0)
                send_report(report, AnchorStep::exec, exec_error, status);
            else
                send_report(report, AnchorStep::none, 0, status);
        } else if (child < 0 && errno != EINTR) {
            _exit(0);
        }
    }
}

// clone3's argument record (linux/sched.h, 5.7 and later).
struct CloneArgs {
    unsigned long long flags, pidfd, child_tid, parent_tid, exit_signal, stack, stack_size, tls, set_tid,
        set_tid_size, cgroup;
};
constexpr unsigned long long clone_vfork = 0x00004000ULL, clone_into_cgroup = 0x200000000ULL,
                             clone_newuser = 0x10000000ULL, clone_newpid = 0x20000000ULL;

// A copy of the runner, born in the run's cgroup where there is one and,
// with `anchor`, as pid 1 of new user and pid namespaces, which runs
// exec_bwrap; the parent waits until it has executed bubblewrap or ended
// (CLONE_VFORK). The pid, or -1 with errno.
pid_t clone_and_exec(SandboxStart const& start, Anchor const& anchor, bool born_in_cgroup, int& exec_error,
                     int& cgroup_error, int& report) {
    int errors[2];
    if (pipe2(errors, O_CLOEXEC) != 0)
        return -1;
    CloneArgs args{};
    // The anchor never executes: the runner goes on at once.
    args.flags = anchor.runner >= 0 ? 0 : clone_vfork;
    if (born_in_cgroup)
        args.flags |= clone_into_cgroup;
    if (anchor.runner >= 0)
        args.flags |= clone_newuser | clone_newpid;
    args.exit_signal = SIGCHLD;
    args.cgroup = born_in_cgroup ? static_cast<unsigned long long>(start.cgroup_dir) : 0;
    SandboxStart born = start;
    if (born_in_cgroup)
        born.cgroup = -1;
    long const pid = syscall(SYS_clone3, &args, sizeof args);
    if (pid == 0) {
        close(errors[0]);
        if (anchor.runner >= 0)
            anchor_main(born, anchor, errors[1]);
        exec_bwrap(born, {nullptr, nullptr, errors[1]});
    }
    int const error = errno;
    close(errors[1]);
    if (anchor.runner >= 0) {
        if (pid > 0)
            report = errors[0];
        else
            close(errors[0]);
        errno = error;
        return static_cast<pid_t>(pid);
    }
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

ChildStarted start_child(SandboxStart const& start, AnchorMaps const* maps) {
    sigset_t all, old;
    sigfillset(&all);
    sigprocmask(SIG_SETMASK, &all, &old);
    ChildStarted started;
    int volatile exec_error = 0, cgroup_error = 0;
    pid_t pid = -1;
    // Anchored where the kernel makes the namespaces, born in the cgroup
    // where the runner may still (one that gave root up may not: the child
    // then joins it itself); else born in the cgroup without them; else
    // vfork'ed.
    int const runner = maps == nullptr ? -1 : maps->runner;
    struct Try {
        Anchor anchor;
        bool born_in_cgroup;
    } const tries[] = {{{runner, maps}, true}, {{runner, maps}, false}, {{}, true}};
    for (Try const& t : tries) {
        if (pid >= 0 || (t.anchor.runner < 0 && !t.born_in_cgroup) ||
            (t.born_in_cgroup && start.cgroup_dir < 0))
            continue;
        Anchor const& anchor = t.anchor;
        int born_exec_error = 0, born_cgroup_error = 0;
        pid = clone_and_exec(start, anchor, t.born_in_cgroup, born_exec_error, born_cgroup_error,
                             started.report);
        exec_error = born_exec_error;
        cgroup_error = born_cgroup_error;
        started.cloned = pid >= 0;
        started.anchored = pid >= 0 && anchor.runner >= 0;
        started.born_in_cgroup = pid >= 0 && t.born_in_cgroup;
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
    started.error = pid < 0 ? errno : 0;
    sigprocmask(SIG_SETMASK, &old, nullptr);
    started.pid = pid;
    started.exec_error = exec_error;
    started.cgroup_error = cgroup_error;
    return started;
}

}  // namespace ostrel::runner
