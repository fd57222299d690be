#include <algorithm>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "policy/limits.h"
#include "policy/sandbox.h"
#include "policy/seccomp.h"

namespace {

using namespace ostrel::runner;
using namespace ostrel::kernel::run_profile;
using Strings = std::vector<std::string>;

TEST(UnitProperties, DefaultsAndFieldValues) {
    Strings const expected = {
        "DynamicUser=yes",
        "MemoryMax=512M",
        "MemorySwapMax=0",
        "TasksMax=64",
        "CPUQuota=100%",
        "RuntimeMaxSec=60",
        "PrivateNetwork=yes",
        "IPAddressDeny=any",
        "NoNewPrivileges=yes",
        "ProtectSystem=strict",
        "ProtectHome=yes",
        "PrivateTmp=yes",
        "PrivateDevices=yes",
        "ProtectKernelModules=yes",
        "ProtectControlGroups=yes",
        "ProtectClock=yes",
        "RestrictSUIDSGID=yes",
        "LockPersonality=yes",
        "CapabilityBoundingSet=",
        "AmbientCapabilities=",
        "InaccessiblePaths=-/etc/ostrel -/var/lib/ostrel -/data/ostrel",
        "KillMode=control-group",
        "OOMPolicy=continue",
    };
    EXPECT_EQ(unit_properties(Limits{}), expected);

    Limits odd{"", -3, "", 0, "1"};
    Strings const got = unit_properties(odd);
    ASSERT_EQ(got.size(), 23u);
    EXPECT_EQ(got[1], "MemoryMax=");
    EXPECT_EQ(got[3], "TasksMax=-3");
    EXPECT_EQ(got[4], "CPUQuota=");
    EXPECT_EQ(got[5], "RuntimeMaxSec=0");
}

Strings fixed_args(bool masked) {
    Strings v = {"--unshare-all",
                 "--unshare-user",
                 "--disable-userns",
                 "--die-with-parent",
                 "--new-session",
                 "--cap-drop",
                 "ALL",
                 "--clearenv",
                 "--setenv",
                 "PATH",
                 "/usr/bin:/bin",
                 "--setenv",
                 "HOME",
                 "/work",
                 "--setenv",
                 "LANG",
                 "C.UTF-8",
                 "--ro-bind",
                 "/usr",
                 "/usr",
                 "--symlink",
                 "usr/lib",
                 "/lib",
                 "--symlink",
                 "usr/lib64",
                 "/lib64",
                 "--symlink",
                 "usr/bin",
                 "/bin",
                 "--symlink",
                 "usr/sbin",
                 "/sbin",
                 "--ro-bind",
                 "/etc",
                 "/etc"};
    if (masked)
        v.insert(v.end(), {"--tmpfs", "/etc/ostrel"});
    v.insert(v.end(), {"--proc", "/proc", "--dev", "/dev", "--size", "268435456", "--tmpfs", "/work",
                       "--tmpfs", "/tmp", "--chdir", "/work"});
    return v;
}

TEST(BwrapArgs, FixedOptions) {
    EXPECT_EQ(bwrap_args(Limits{}, false), fixed_args(false));
    EXPECT_EQ(bwrap_args(Limits{}, true), fixed_args(true));
    EXPECT_EQ(fixed_args(false).size(), 47u);
    EXPECT_EQ(fixed_args(true).size(), 49u);
}

TEST(SeccompFilter, AllowedNotOnArchAndDenyTables) {
    ASSERT_EQ(allow_list().size(), 356u);
    ASSERT_EQ(deny_list().size(), 64u);
    EXPECT_TRUE(std::is_sorted(allow_list().begin(), allow_list().end()));
    EXPECT_TRUE(std::is_sorted(deny_list().begin(), deny_list().end()));
    EXPECT_EQ(deny_list().front(), "acct");
    EXPECT_EQ(deny_list().back(), "vm86old");

    SeccompFilter f;
    ASSERT_EQ(build_seccomp_filter(f), 0);
    ASSERT_NE(f.ctx, nullptr);

    // Every allow-table name that resolves, in table order, except those with
    // argument rules of their own; then the two labels.
    Strings expected_allowed, expected_missing;
    for (auto const& name : allow_list()) {
        if (name == "clone" || name == "clone3" || name == "socket")
            continue;
        (seccomp_syscall_resolve_name(name.c_str()) < 0 ? expected_missing : expected_allowed)
            .push_back(name);
    }
    expected_allowed.insert(expected_allowed.end(), {"socket(AF_UNIX only)", "clone(no CLONE_NEW*)"});
    EXPECT_EQ(f.allowed, expected_allowed);
    EXPECT_EQ(f.not_on_arch, expected_missing);
    EXPECT_TRUE(f.clone3_enosys);

#if defined(__x86_64__)
    for (char const* name : {"arm_fadvise64_64", "chown32", "clock_gettime64"})
        EXPECT_NE(std::find(f.not_on_arch.begin(), f.not_on_arch.end(), name), f.not_on_arch.end());
    for (char const* name : {"read", "write", "getppid", "seccomp"})
        EXPECT_NE(std::find(f.allowed.begin(), f.allowed.end(), name), f.allowed.end());
#endif
    for (auto const& denied : deny_list())
        EXPECT_EQ(std::find(f.allowed.begin(), f.allowed.end(), denied), f.allowed.end()) << denied;
}

std::string read_all(int fd) {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<std::size_t>(n));
    return out;
}

TEST(BwrapArgv, WholeVectorWithTheFilterInAMemoryFile) {
    SeccompFilter f;
    ASSERT_EQ(build_seccomp_filter(f), 0);
    Strings argv = {"stale", "entries"};
    char const* what = "";
    Strings const command = {"/bin/echo", "--", "--unshare-net"};
    ASSERT_EQ(bwrap_argv(f, command, argv, what, {"--setenv", "X", "1"}), 0);
    EXPECT_STREQ(what, "");

    struct stat st;
    Strings expected = {"/usr/bin/bwrap"};
    auto const fixed = fixed_args(lstat("/etc/ostrel", &st) == 0);
    expected.insert(expected.end(), fixed.begin(), fixed.end());
    expected.insert(expected.end(), {"--setenv", "X", "1", "--seccomp"});
    int const fd = seccomp_fd_of(argv);
    ASSERT_GE(fd, 3);
    expected.push_back(std::to_string(fd));
    expected.insert(expected.end(), {"--", "/bin/echo", "--", "--unshare-net"});
    EXPECT_EQ(argv, expected);

    // Inherited across exec, at offset 0, holding the whole program.
    EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 0);
    std::string const program = read_all(fd);
    close(fd);
    EXPECT_GT(program.size(), 0u);
    EXPECT_EQ(program.size() % 8, 0u);  // whole BPF instructions

    int other[2];
    ASSERT_EQ(pipe(other), 0);
    ASSERT_EQ(seccomp_export_bpf(f.ctx, other[1]), 0);
    close(other[1]);
    EXPECT_EQ(read_all(other[0]), program);
    close(other[0]);
}

// Runs bwrap_argv in a child with a private tmpfs over /etc, after `prepare`
// has made (or not) /etc/ostrel there; returns whether the masking pair
// appeared. The host's /etc is never touched.
bool masked_with(void (*prepare)()) {
    int p[2];
    if (pipe(p) != 0)
        return false;
    pid_t const pid = fork();
    if (pid == 0) {
        close(p[0]);
        char verdict = 'e';
        if (unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
            mount("tmpfs", "/etc", "tmpfs", 0, nullptr) == 0) {
            prepare();
            SeccompFilter f;
            Strings argv;
            char const* what = "";
            if (build_seccomp_filter(f) == 0 && bwrap_argv(f, {"true"}, argv, what, {}) == 0) {
                auto const it = std::find(argv.begin(), argv.end(), "/etc/ostrel");
                bool const pair = it != argv.end() && *(it - 1) == "--tmpfs" && *(it - 2) == "/etc" &&
                                  *(it + 1) == "--proc";
                verdict = pair ? 'y' : it == argv.end() ? 'n' : 'e';
            }
        }
        (void)!write(p[1], &verdict, 1);
        _exit(0);
    }
    close(p[1]);
    char verdict = 'e';
    EXPECT_EQ(read(p[0], &verdict, 1), 1);
    close(p[0]);
    waitpid(pid, nullptr, 0);
    EXPECT_NE(verdict, 'e') << "could not set up a private /etc (needs root)";
    return verdict == 'y';
}

TEST(BwrapArgv, ConfigDirectoryMaskedWhenAnythingIsThere) {
    EXPECT_FALSE(masked_with([] {}));
    EXPECT_TRUE(masked_with([] { mkdir("/etc/ostrel", 0755); }));
    EXPECT_TRUE(masked_with([] { close(open("/etc/ostrel", O_CREAT | O_WRONLY, 0600)); }));
    EXPECT_TRUE(masked_with([] { (void)!symlink("/nowhere/at/all", "/etc/ostrel"); }));
}

}  // namespace
