// ostrel-run-enter: the first program bubblewrap starts in the sandbox.
// It puts itself in a Landlock domain, so that the program can neither
// trace nor open the memory of any process outside it (bubblewrap's init
// above all, whose parent-death signal ends the sandbox when the runner
// dies), then executes the program in its place.
//
//   ostrel-run-enter FD[,GATE] COMMAND [ARG...]
//
// FD is a pipe to the runner. The helper writes "+" to it once it runs,
// and, when it cannot start COMMAND, "STATUS ERRNO STEP\n": STATUS 125 (the
// domain could not be entered, or the work gate failed), 126 (COMMAND cannot
// be executed) or 127 (not found), STEP the failed call. The pipe is
// close-on-exec: the program never holds it.
//
// GATE, in a run with files, is a socket to the runner: the helper sends it
// a descriptor of the sandbox's /work and waits for the runner's go byte
// ("g") before anything else, so that the runner writes the files in, and
// later reads them out, through the sandbox's own /work while nothing of
// the program has run. The socket is closed before the program starts.
//
// Every run pays for this program's exec, so it is freestanding: no C
// library to start, a few pages to map, raw system calls only (x86-64).
#include <stddef.h>

#include <asm/unistd.h>

namespace {

constexpr long enoent = 2, eintr = 4, e2big = 7, enoexec = 8, eacces = 13, enotdir = 20, epipe = 32,
               enosys = 38, eopnotsupp = 95;

// Every argument register is set: calls like prctl refuse stray values in
// the ones they do not use.
long sys(long nr, long a = 0, long b = 0, long c = 0, long d = 0) {
    long ret;
    register long r10 __asm__("r10") = d;
    register long r8 __asm__("r8") = 0;
    register long r9 __asm__("r9") = 0;
    __asm__ volatile("syscall"
                     : "=a"(ret)
                     : "a"(nr), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
                     : "rcx", "r11", "memory");
    return ret;
}

long ptr(void const* p) {
    return reinterpret_cast<long>(p);
}

// The ruleset record as the kernel reads it: the first 8 bytes up to ABI 5
// (file system accesses; network ones are not used), 24 from ABI 6 (scopes).
struct Ruleset {
    unsigned long long handled_access_fs;
    unsigned long long handled_access_net;
    unsigned long long scoped;
};

struct __attribute__((packed)) PathBeneath {
    unsigned long long allowed_access;
    int parent_fd;
};

constexpr unsigned long long access_fs_refer = 1ULL << 13;            // ABI 2
constexpr unsigned long long scope_abstract_unix_socket = 1ULL << 0;  // ABI 6
constexpr unsigned long long scope_signal = 1ULL << 1;                // ABI 6
constexpr long create_ruleset_version = 1;
constexpr long rule_path_beneath = 1;
constexpr long pr_set_no_new_privs = 38;
constexpr long o_path = 010000000, o_cloexec = 02000000, o_directory = 0200000;
constexpr long at_fdcwd = -100;
constexpr long f_setfd = 2, fd_cloexec = 1;
constexpr long o_rdonly = 0;
constexpr long sol_socket = 1, scm_rights = 1, msg_nosignal = 0x4000, msg_cmsg_cloexec = 0x40000000;

int report_fd = -1;

unsigned long length(char const* s) {
    unsigned long n = 0;
    while (s[n] != '\0')
        ++n;
    return n;
}

// Appends the decimal digits of `n` to `out`.
char* decimal(char* out, long n) {
    char digits[24];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n > 0);
    while (count > 0)
        *out++ = digits[--count];
    return out;
}

[[noreturn]] void leave(long status) {
    sys(__NR_exit_group, status);
    __builtin_unreachable();
}

[[noreturn]] void fail(long status, long error, char const* step) {
    char line[128];
    char* p = decimal(line, status);
    *p++ = ' ';
    p = decimal(p, error);
    *p++ = ' ';
    for (unsigned long i = 0; step[i] != '\0' && p < line + sizeof line - 1; ++i)
        *p++ = step[i];
    *p++ = '\n';
    sys(__NR_write, report_fd, ptr(line), p - line);
    leave(status);
}

// The domain handles only what it must and allows it everywhere below
// "/", so files behave as without it: a domain must handle at least one
// access, and "refer" (moving and linking across directories) is the one
// that any domain denies unless it is handled and allowed. What the
// domain adds is the kernel's own rule for every domain: no ptrace access,
// and so no /proc/PID/mem, from inside to a process outside; from ABI 6
// also no signals and no abstract Unix sockets across its edge.
// 0, or minus the errno of the failed step with `step` naming it. A kernel
// without Landlock gives -ENOSYS or -EOPNOTSUPP, as does ABI 1, where every
// rename across directories would fail; the caller lets those pass.
long enter_domain(char const*& step) {
    step = "landlock_create_ruleset";
    long const abi = sys(__NR_landlock_create_ruleset, 0, 0, create_ruleset_version);
    if (abi < 0)
        return abi;
    if (abi < 2)
        return -eopnotsupp;
    Ruleset attr{access_fs_refer, 0, 0};
    long size = sizeof attr.handled_access_fs;
    if (abi >= 6) {
        attr.scoped = scope_abstract_unix_socket | scope_signal;
        size = sizeof attr;
    }
    long const ruleset = sys(__NR_landlock_create_ruleset, ptr(&attr), size, 0);
    if (ruleset < 0)
        return ruleset;
    step = "open /";
    long const root = sys(__NR_openat, at_fdcwd, ptr("/"), o_path | o_cloexec | o_directory);
    if (root < 0)
        return root;
    PathBeneath const beneath{access_fs_refer, static_cast<int>(root)};
    step = "landlock_add_rule";
    if (long const rc = sys(__NR_landlock_add_rule, ruleset, rule_path_beneath, ptr(&beneath), 0); rc < 0)
        return rc;
    sys(__NR_close, root);
    // bubblewrap has set it already for its seccomp filter;
    // landlock_restrict_self requires it.
    step = "prctl(PR_SET_NO_NEW_PRIVS)";
    if (long const rc = sys(__NR_prctl, pr_set_no_new_privs, 1, 0, 0); rc < 0)
        return rc;
    step = "landlock_restrict_self";
    if (long const rc = sys(__NR_landlock_restrict_self, ruleset, 0); rc < 0)
        return rc;
    sys(__NR_close, ruleset);
    return 0;
}

// The kernel's records for sendmsg with one descriptor.
struct IoVec {
    void const* base;
    unsigned long length;
};
struct MsgHdr {
    void* name;
    int name_length;
    IoVec* iov;
    unsigned long iov_length;
    void* control;
    unsigned long control_length;
    int flags;
};
struct OneFdControl {
    unsigned long length;  // of the header and the descriptor, unpadded
    int level;
    int type;
    int fd;
    int padding;
};

// Hands /work to the runner on `gate` and waits for its go; a descriptor
// that comes with the go becomes standard input. 0, or minus
// the errno of the failed step with `step` naming it (-EPIPE: the runner
// closed the gate without the go).
long open_work_gate(long gate, char const*& step) {
    step = "open /work";
    long const work = sys(__NR_openat, at_fdcwd, ptr("/work"), o_rdonly | o_directory | o_cloexec);
    if (work < 0)
        return work;
    char const tag = 'w';
    IoVec iov{&tag, 1};
    OneFdControl control{sizeof(unsigned long) + 2 * sizeof(int) + sizeof(int), sol_socket, scm_rights,
                         static_cast<int>(work), 0};
    MsgHdr msg{nullptr, 0, &iov, 1, &control, sizeof control, 0};
    step = "work gate: sendmsg";
    long rc = sys(__NR_sendmsg, gate, ptr(&msg), msg_nosignal);
    sys(__NR_close, work);
    if (rc != 1)
        return rc < 0 ? rc : -epipe;
    step = "work gate: waiting for the go";
    // The go may carry one descriptor: the file that is to be the
    // program's standard input.
    char go = 0;
    OneFdControl given{0, 0, 0, -1, 0};
    IoVec go_iov{&go, 1};
    MsgHdr go_msg{nullptr, 0, &go_iov, 1, &given, sizeof given, 0};
    do
        rc = sys(__NR_recvmsg, gate, ptr(&go_msg), msg_cmsg_cloexec);
    while (rc == -eintr);
    if (rc < 0)
        return rc;
    bool const has_fd = go_msg.control_length >= sizeof(unsigned long) + 3 * sizeof(int) &&
                        given.level == sol_socket && given.type == scm_rights && given.fd >= 0;
    if (rc != 1 || go != 'g') {
        if (has_fd)
            sys(__NR_close, given.fd);
        return -epipe;
    }
    sys(__NR_close, gate);
    if (has_fd) {
        step = "stdin: dup2";
        rc = sys(__NR_dup2, given.fd, 0);
        sys(__NR_close, given.fd);
        if (rc < 0)
            return rc;
    }
    return 0;
}

// The value of `name` ("PATH=") in the environment, or null.
char const* environment(char** envp, char const* name) {
    unsigned long const n = length(name);
    for (; *envp != nullptr; ++envp) {
        unsigned long i = 0;
        while (i < n && (*envp)[i] == name[i])
            ++i;
        if (i == n)
            return *envp + n;
    }
    return nullptr;
}

// execve, and for a file the kernel cannot execute (no "#!"), /bin/sh with
// it as the script, as execvp does. argv[-1] is a slot this program no
// longer needs. Returns minus the errno.
long exec_one(char const* path, char** argv, char** envp) {
    long rc = sys(__NR_execve, ptr(path), ptr(argv), ptr(envp));
    if (rc == -enoexec) {
        argv[-1] = const_cast<char*>("/bin/sh");
        char* const first = argv[0];
        argv[0] = const_cast<char*>(path);
        rc = sys(__NR_execve, ptr("/bin/sh"), ptr(argv - 1), ptr(envp));
        argv[0] = first;
    }
    return rc;
}

// execvp: COMMAND as a path when it holds a "/", else each directory of
// PATH in turn. Returns minus the errno that execvp would leave.
long exec_command(char** argv, char** envp) {
    char const* const command = argv[0];
    if (*command == '\0')
        return -enoent;  // no file has the empty name, nor does PATH make one of it
    for (char const* c = command; *c != '\0'; ++c)
        if (*c == '/')
            return exec_one(command, argv, envp);
    char const* path = environment(envp, "PATH=");
    if (path == nullptr)
        path = "/usr/bin:/bin";
    unsigned long const command_length = length(command);
    bool denied = false;
    long error = -enoent;
    char full[4096];
    for (char const* dir = path;;) {
        char const* end = dir;
        while (*end != '\0' && *end != ':')
            ++end;
        unsigned long const dir_length = static_cast<unsigned long>(end - dir);
        if (dir_length + 1 + command_length + 1 > sizeof full) {
            error = -e2big;
        } else {
            char* p = full;
            for (char const* d = dir; d < end; ++d)
                *p++ = *d;
            if (dir_length > 0)
                *p++ = '/';
            for (unsigned long i = 0; i <= command_length; ++i)
                *p++ = command[i];
            error = exec_one(full, argv, envp);
            if (error == -eacces)
                denied = true;
            else if (error != -enoent && error != -enotdir)
                return error;
        }
        if (*end == '\0')
            break;
        dir = end + 1;
    }
    return denied ? -eacces : error;
}

}  // namespace

extern "C" [[noreturn, gnu::used]] void enter_main(long* stack) {
    long const argc = stack[0];
    char** const argv = reinterpret_cast<char**>(stack + 1);
    char** const envp = argv + argc + 1;
    if (argc < 3)
        leave(125);
    long fd = 0, gate = -1;
    for (char const* c = argv[1]; *c != '\0'; ++c) {
        if (*c == ',' && gate < 0) {
            gate = fd;
            fd = 0;
            continue;
        }
        if (*c < '0' || *c > '9' || fd > 65535)
            leave(125);
        fd = fd * 10 + (*c - '0');
    }
    if (gate >= 0) {  // "REPORT,GATE"
        long const report = gate;
        gate = fd;
        fd = report;
        if (gate < 3 || gate == fd || sys(__NR_fcntl, gate, f_setfd, fd_cloexec) != 0)
            leave(125);
    }
    if (fd < 3 || sys(__NR_fcntl, fd, f_setfd, fd_cloexec) != 0)
        leave(125);
    report_fd = static_cast<int>(fd);
    if (sys(__NR_write, report_fd, ptr("+"), 1) != 1)
        leave(125);
    char const* step = "";
    if (gate >= 0)
        if (long const rc = open_work_gate(gate, step); rc != 0)
            fail(125, -rc, step);
    if (long const rc = enter_domain(step); rc != 0 && rc != -enosys && rc != -eopnotsupp)
        fail(125, -rc, step);
    long const rc = exec_command(argv + 2, envp);
    fail(rc == -enoent || rc == -enotdir ? 127 : 126, -rc, "execvp");
}

// What the compiler may call for copies and clears.
extern "C" [[gnu::used]] void* memset(void* to, int byte, size_t n) {
    auto* p = static_cast<unsigned char volatile*>(to);
    for (size_t i = 0; i < n; ++i)
        p[i] = static_cast<unsigned char>(byte);
    return to;
}

extern "C" [[gnu::used]] void* memcpy(void* to, void const* from, size_t n) {
    auto* p = static_cast<unsigned char volatile*>(to);
    auto const* q = static_cast<unsigned char const*>(from);
    for (size_t i = 0; i < n; ++i)
        p[i] = q[i];
    return to;
}

// The kernel enters here with argc, argv and the environment on the stack.
__asm__(
    ".text\n"
    ".globl _start\n"
    ".type _start, @function\n"
    "_start:\n"
    "    xor %ebp, %ebp\n"
    "    mov %rsp, %rdi\n"
    "    and $-16, %rsp\n"
    "    call enter_main\n"
    "    hlt\n");
