/*
 * Builds a libseccomp filter that refuses system calls by default and opens the ones named in a
 * table. The builder walks the allow list, resolves each name for the running architecture and
 * adds a rule for it, then adds three special cases: socket and clone, which depend on an
 * argument, and clone3, which gets its own error. The context and a record of what was allowed or
 * skipped collect in the caller's SeccompFilter. The filter is only built here; loading or
 * exporting it is a separate step.
 */
#include "policy/seccomp.h"

#include <cerrno>
#include <iterator>

#include <sys/socket.h>

namespace ostrel::runner {
namespace {

// Names from several architectures stand side by side, since those the running one lacks are
// skipped when the filter is built. bubblewrap installs a --seccomp filter before it executes its
// program, so with this filter the entry helper still needs the landlock_* calls and execve from
// this table.
constexpr char const* allow_names[] = {
    "_llseek", "_newselect", "accept", "accept4", "access", "alarm", "arch_prctl",
    "arm_fadvise64_64", "arm_sync_file_range", "bind", "breakpoint", "brk", "cacheflush", "capget",
    "capset", "chdir", "chmod", "chown", "chown32", "clock_getres", "clock_getres_time64",
    "clock_gettime", "clock_gettime64", "clock_nanosleep", "clock_nanosleep_time64", "clone",
    "close", "close_range", "connect", "copy_file_range", "creat", "dup", "dup2", "dup3",
    "epoll_create", "epoll_create1", "epoll_ctl", "epoll_ctl_old", "epoll_pwait", "epoll_pwait2",
    "epoll_wait", "epoll_wait_old", "eventfd", "eventfd2", "execve", "execveat", "exit",
    "exit_group", "faccessat", "faccessat2", "fadvise64", "fadvise64_64", "fallocate", "fchdir",
    "fchmod", "fchmodat", "fchmodat2", "fchown", "fchown32", "fchownat", "fcntl", "fcntl64",
    "fdatasync", "fgetxattr", "flistxattr", "flock", "fork", "fremovexattr", "fsetxattr", "fstat",
    "fstat64", "fstatat64", "fstatfs", "fstatfs64", "fsync", "ftruncate", "ftruncate64", "futex",
    "futex_time64", "futimesat", "get_mempolicy", "get_robust_list", "get_thread_area", "getcpu",
    "getcwd", "getdents", "getdents64", "getegid", "getegid32", "geteuid", "geteuid32", "getgid",
    "getgid32", "getgroups", "getgroups32", "getitimer", "getpeername", "getpgid", "getpgrp",
    "getpid", "getppid", "getpriority", "getrandom", "getresgid", "getresgid32", "getresuid",
    "getresuid32", "getrlimit", "getrusage", "getsid", "getsockname", "getsockopt", "gettid",
    "gettimeofday", "getuid", "getuid32", "getxattr", "inotify_add_watch", "inotify_init",
    "inotify_init1", "inotify_rm_watch", "io_cancel", "io_destroy", "io_getevents", "io_setup",
    "io_submit", "ioctl", "ioprio_get", "ioprio_set", "ipc", "kill", "landlock_add_rule",
    "landlock_create_ruleset", "landlock_restrict_self", "lchown", "lchown32", "lgetxattr", "link",
    "linkat", "listen", "listxattr", "llistxattr", "lremovexattr", "lseek", "lsetxattr", "lstat",
    "lstat64", "madvise", "mbind", "membarrier", "memfd_create", "memfd_secret", "mincore",
    "mkdir", "mkdirat", "mknod", "mknodat", "mlock", "mlock2", "mlockall", "mmap", "mmap2",
    "mprotect", "mq_getsetattr", "mq_notify", "mq_open", "mq_timedreceive",
    "mq_timedreceive_time64", "mq_timedsend", "mq_timedsend_time64", "mq_unlink", "mremap",
    "msgctl", "msgget", "msgrcv", "msgsnd", "msync", "munlock", "munlockall", "munmap",
    "nanosleep", "newfstatat", "open", "openat", "openat2", "pause", "pidfd_getfd", "pidfd_open",
    "pidfd_send_signal", "pipe", "pipe2", "pkey_alloc", "pkey_free", "pkey_mprotect", "poll",
    "ppoll", "ppoll_time64", "prctl", "pread64", "preadv", "preadv2", "prlimit64",
    "process_mrelease", "pselect6", "pselect6_time64", "pwrite64", "pwritev", "pwritev2", "read",
    "readahead", "readlink", "readlinkat", "readv", "recv", "recvfrom", "recvmmsg",
    "recvmmsg_time64", "recvmsg", "remap_file_pages", "removexattr", "rename", "renameat",
    "renameat2", "restart_syscall", "riscv_flush_icache", "rmdir", "rseq", "rt_sigaction",
    "rt_sigpending", "rt_sigprocmask", "rt_sigqueueinfo", "rt_sigreturn", "rt_sigsuspend",
    "rt_sigtimedwait", "rt_sigtimedwait_time64", "rt_tgsigqueueinfo", "s390_pci_mmio_read",
    "s390_pci_mmio_write", "s390_runtime_instr", "sched_get_priority_max",
    "sched_get_priority_min", "sched_getaffinity", "sched_getattr", "sched_getparam",
    "sched_getscheduler", "sched_rr_get_interval", "sched_rr_get_interval_time64",
    "sched_setaffinity", "sched_setattr", "sched_setparam", "sched_setscheduler", "sched_yield",
    "seccomp", "select", "semctl", "semget", "semop", "semtimedop", "semtimedop_time64", "send",
    "sendfile", "sendfile64", "sendmmsg", "sendmsg", "sendto", "set_mempolicy", "set_robust_list",
    "set_thread_area", "set_tid_address", "set_tls", "setfsgid", "setfsgid32", "setfsuid",
    "setfsuid32", "setgid", "setgid32", "setgroups", "setgroups32", "setitimer", "setpgid",
    "setpriority", "setregid", "setregid32", "setresgid", "setresgid32", "setresuid",
    "setresuid32", "setreuid", "setreuid32", "setrlimit", "setsid", "setsockopt", "setuid",
    "setuid32", "setxattr", "shmat", "shmctl", "shmdt", "shmget", "shutdown", "sigaltstack",
    "signal", "signalfd", "signalfd4", "sigprocmask", "sigreturn", "socketcall", "socketpair",
    "splice", "stat", "stat64", "statfs", "statfs64", "statx", "swapcontext", "symlink",
    "symlinkat", "sync", "sync_file_range", "sync_file_range2", "syncfs", "sysinfo", "tee",
    "tgkill", "time", "timer_create", "timer_delete", "timer_getoverrun", "timer_gettime",
    "timer_gettime64", "timer_settime", "timer_settime64", "timerfd_create", "timerfd_gettime",
    "timerfd_gettime64", "timerfd_settime", "timerfd_settime64", "times", "tkill", "truncate",
    "truncate64", "ugetrlimit", "umask", "uname", "unlink", "unlinkat", "utime", "utimensat",
    "utimensat_time64", "utimes", "vfork", "wait4", "waitid", "waitpid", "write", "writev",
};

// The builder does not read this table: these calls fail because no rule allows them. Adding a
// name here blocks nothing by itself; it must also be absent from allow_names.
constexpr char const* deny_names[] = {
    "acct", "add_key", "adjtimex", "bpf", "chroot", "clock_adjtime", "clock_adjtime64",
    "clock_settime", "clock_settime64", "clone3", "delete_module", "fanotify_init",
    "fanotify_mark", "finit_module", "fsconfig", "fsmount", "fsopen", "fspick", "init_module",
    "io_uring_enter", "io_uring_register", "io_uring_setup", "ioperm", "iopl", "kcmp",
    "kexec_file_load", "kexec_load", "keyctl", "lookup_dcookie", "modify_ldt", "mount",
    "mount_setattr", "move_mount", "name_to_handle_at", "nfsservctl", "open_by_handle_at",
    "open_tree", "perf_event_open", "personality", "pivot_root", "process_madvise",
    "process_vm_readv", "process_vm_writev", "ptrace", "quotactl", "quotactl_fd", "reboot",
    "request_key", "setdomainname", "sethostname", "setns", "settimeofday", "stime", "swapoff",
    "swapon", "syslog", "umount", "umount2", "unshare", "uselib", "userfaultfd", "vhangup", "vm86",
    "vm86old",
};

}  // namespace

// The list is built on the first call, which C++ makes thread-safe for a local static, and the
// reference stays valid until static objects are destroyed at exit.
std::vector<std::string> const& allow_list() {
    static std::vector<std::string> const list(std::begin(allow_names), std::end(allow_names));
    return list;
}

std::vector<std::string> const& deny_list() {
    static std::vector<std::string> const list(std::begin(deny_names), std::end(deny_names));
    return list;
}

// Returns 0 or a negative errno value. Pass a fresh SeccompFilter, since ctx is overwritten and
// the lists are appended to. After a failed rule, ctx stays set and the lists hold what was done
// so far; this function does not release the context.
int build_seccomp_filter(SeccompFilter& f) {
    // The default action: a call that matches no rule returns denied_errno to the program instead
    // of killing it.
    f.ctx = seccomp_init(SCMP_ACT_ERRNO(denied_errno));
    if (f.ctx == nullptr)
        return -ENOMEM;

    for (auto const& name : allow_list()) {
        // These three get their own rules below. An unconditional allow for clone here would
        // override the check on its flags, and the same would hold for socket if it joined the
        // table.
        if (name == "clone" || name == "clone3" || name == "socket")
            continue;
        int const nr = seccomp_syscall_resolve_name(name.c_str());
        // libseccomp gives -1 for a name it does not know and other negative pseudo numbers for
        // calls that exist on other architectures only. Both land in not_on_arch, so a misspelt
        // name shows up there and not as an error: on x86-64, "chown32" is recorded and skipped.
        if (nr < 0) {
            f.not_on_arch.push_back(name);
            continue;
        }
        if (int const rc = seccomp_rule_add(f.ctx, SCMP_ACT_ALLOW, nr, 0); rc < 0)
            return rc;
        f.allowed.push_back(name);
    }

    // Argument 0 is the address family. AF_UNIX matches; socket(AF_INET, ...) matches no rule and
    // gets denied_errno.
    if (int const rc = seccomp_rule_add(f.ctx, SCMP_ACT_ALLOW, SCMP_SYS(socket), 1,
                                        SCMP_A0(SCMP_CMP_EQ, AF_UNIX, 0));
        rc < 0)
        return rc;
    // This entry and the clone one below are descriptions, not system call names, so code that
    // reads the allowed list cannot resolve them.
    f.allowed.emplace_back("socket(AF_UNIX only)");

    // Allows the call when (flags & clone_namespace_mask) == 0, so threads and ordinary child
    // processes work, while one namespace bit from the mask is enough to fall through to
    // denied_errno.
    if (int const rc = seccomp_rule_add(f.ctx, SCMP_ACT_ALLOW, SCMP_SYS(clone), 1,
                                        SCMP_A0(SCMP_CMP_MASKED_EQ, clone_namespace_mask, 0));
        rc < 0)
        return rc;
    f.allowed.emplace_back("clone(no CLONE_NEW*)");

    // clone3 passes its flags in a struct behind a pointer, which a seccomp filter cannot read, so
    // they cannot be checked as for clone. ENOSYS makes the C library fall back to clone, where
    // the mask applies; another error would make thread creation fail outright.
    if (int const nr = seccomp_syscall_resolve_name("clone3"); nr >= 0) {
        // libseccomp rejects a rule whose action equals the default, so denied_errno must not be
        // ENOSYS.
        if (int const rc = seccomp_rule_add(f.ctx, SCMP_ACT_ERRNO(ENOSYS), nr, 0); rc < 0)
            return rc;
        // Stays untouched where libseccomp does not know clone3 for this architecture; the call
        // then gets the default action.
        f.clone3_enosys = true;
    }
    return 0;
}

}  // namespace ostrel::runner
