/*
 * Checks the limits put on a run: the unit properties, the bubblewrap options and the seccomp
 * filter. Fixed output is compared with golden files. The filter is checked as name tables, as a
 * program rebuilt with libseccomp, and by real system calls in a forked child. The last tests put
 * the pieces together through sandbox_command and look at the argument vector and the memory file
 * it yields. Work that would change the process for good, such as loading a filter or mounting
 * over /etc, is done in children that report through a pipe.
 */
#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cli/report.h"
#include "policy/limits.h"
#include "policy/sandbox.h"
#include "policy/seccomp_build.h"
#include "run/fd.h"
#include "run/sandbox_command.h"

namespace {

using namespace ostrel::runner;
using namespace ostrel::kernel::run_profile;
using Strings = std::vector<std::string>;

// Reads from the descriptor's current offset, not from the start; a read error ends the loop just
// as end of file does.
std::string read_all(int fd) {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<std::size_t>(n));
    return out;
}

// One element per line, without its newline. A file that cannot be opened gives an empty list, not
// an exception.
Strings golden(char const* name) {
    std::ifstream in(std::string(OSTREL_SOURCE_DIR "/tests/golden/") + name);
    Strings lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

TEST(UnitProperties, DefaultsAndFieldValues) {
    EXPECT_EQ(unit_properties(Limits{}), golden("unit-properties.txt"));

    // The values are written as given, with no range check: -3 comes out as TasksMax=-3 and 0 as
    // RuntimeMaxSec=0.
    Limits odd{"", -3, "", 0, "1"};
    Strings const got = unit_properties(odd);
    // Stops the test here on a wrong count, so that the indexes below stay in range.
    ASSERT_EQ(got.size(), 26u);
    EXPECT_EQ(got[1], "MemoryMax=");
    EXPECT_EQ(got[3], "TasksMax=-3");
    EXPECT_EQ(got[4], "CPUQuota=");
    EXPECT_EQ(got[5], "RuntimeMaxSec=0");
}

// The fixed options, with or without the pair that masks /etc/ostrel.
Strings fixed_args(bool masked) {
    Strings v = golden("bwrap-args.txt");
    if (!masked) {
        // The option stands just before its path, so the erased range is those two elements: 49
        // arguments become 47. The golden file must keep the path, and not as its first line.
        auto const it = std::find(v.begin(), v.end(), "/etc/ostrel");
        v.erase(it - 1, it + 1);
    }
    return v;
}

TEST(BwrapArgs, FixedOptions) {
    EXPECT_EQ(bwrap_args(Limits{}, false), fixed_args(false));
    EXPECT_EQ(bwrap_args(Limits{}, true), fixed_args(true));
    // The golden file is used on both sides of this test, so the literal sizes catch an option
    // added to or lost from the code and the file together.
    EXPECT_EQ(fixed_args(false).size(), 47u);
    EXPECT_EQ(fixed_args(true).size(), 49u);
}

TEST(SeccompFilter, AllowedNotOnArchAndDenyTables) {
    // The exact sizes make any addition to or removal from either table show up here, even where
    // the golden lists do not apply.
    ASSERT_EQ(allow_list().size(), 356u);
    ASSERT_EQ(deny_list().size(), 64u);
    EXPECT_TRUE(std::is_sorted(allow_list().begin(), allow_list().end()));
    EXPECT_TRUE(std::is_sorted(deny_list().begin(), deny_list().end()));
    EXPECT_EQ(deny_list().front(), "acct");
    EXPECT_EQ(deny_list().back(), "vm86old");

    SeccompFilter f;
    ASSERT_EQ(build_seccomp_filter(f), 0);
    ASSERT_NE(f.ctx, nullptr);
    EXPECT_TRUE(f.clone3_enosys);
#if defined(__x86_64__)
    // Which names resolve to a system call depends on the architecture, so these two lists hold
    // for x86_64 alone.
    EXPECT_EQ(f.allowed, golden("seccomp-allowed-x86_64.txt"));
    EXPECT_EQ(f.not_on_arch, golden("seccomp-not-on-arch-x86_64.txt"));
#endif
    for (auto const& denied : deny_list())
        EXPECT_EQ(std::find(f.allowed.begin(), f.allowed.end(), denied), f.allowed.end()) << denied;
}

// One system call tried under the filter, and the errno it must end with
// (0: it must succeed).
struct LiveCall {
    std::string label;
    long nr;
    // Arguments left out of an initializer are zero.
    std::array<unsigned long, 6> args;
    int expected;
};

// All bits set: as a descriptor it is -1, and as a pointer it is not a valid user address.
constexpr unsigned long junk = ~0ul;
// Bit 32, just above what the kernel reads of an int argument. The filter sees the full 64-bit
// register, so the two can disagree about a value.
constexpr unsigned long high_bit = 1ul << 32;

std::vector<LiveCall> live_calls() {
    std::vector<LiveCall> calls;
    // Every denied name the architecture has, with arguments no kernel
    // accepts, so that nothing happens even if the filter let one through.
    for (auto const& name : deny_list())
        if (int const nr = seccomp_syscall_resolve_name(name.c_str()); nr >= 0)
            calls.push_back(
                {name, nr, {junk, junk, junk, junk, junk, junk}, name == "clone3" ? ENOSYS : denied_errno});
    // None of these is AF_UNIX, the one family expected to pass; both ways of making a socket are
    // tried with each.
    for (int family : {AF_INET, AF_INET6, AF_NETLINK, AF_PACKET, AF_VSOCK, AF_ALG, AF_BLUETOOTH}) {
        calls.push_back({"socket family " + std::to_string(family),
                         SYS_socket,
                         {unsigned(family), SOCK_STREAM},
                         denied_errno});
        calls.push_back({"socketpair family " + std::to_string(family),
                         SYS_socketpair,
                         {unsigned(family), SOCK_STREAM, 0, junk},
                         denied_errno});
    }
    // The register holds 0x100000001, which the kernel would cut to 1, AF_UNIX. The filter is
    // expected to compare the whole value and refuse it.
    calls.push_back(
        {"socket AF_UNIX in the upper half", SYS_socket, {high_bit | AF_UNIX, SOCK_STREAM}, denied_errno});
    calls.push_back({"socketpair AF_UNIX in the upper half",
                     SYS_socketpair,
                     {high_bit | AF_UNIX, SOCK_STREAM, 0, junk},
                     denied_errno});
    // EFAULT is the kernel's own answer to the bad result pointer: the call got past the filter,
    // yet no descriptors are left open.
    calls.push_back({"socketpair AF_UNIX", SYS_socketpair, {AF_UNIX, SOCK_STREAM, 0, junk}, EFAULT});
    // CLONE_NEWTIME is 0x80 and so lies in the low byte, where clone takes the exit signal; it is
    // expected to be refused like the others.
    for (unsigned long flag : {CLONE_NEWNS, CLONE_NEWCGROUP, CLONE_NEWUTS, CLONE_NEWIPC, CLONE_NEWUSER,
                               CLONE_NEWPID, CLONE_NEWNET, CLONE_NEWTIME}) {
        // Here, unlike for sockets, a set upper half must not hide the flag: the refusal has to
        // depend on the flag's bit, whatever the other bits are.
        calls.push_back({"clone flag " + std::to_string(flag), SYS_clone, {flag | SIGCHLD}, denied_errno});
        calls.push_back(
            {"clone flag with the upper half", SYS_clone, {high_bit | flag | SIGCHLD}, denied_errno});
    }
    calls.push_back({"clone3", SYS_clone3, {0, 0}, ENOSYS});
    // Shows the default action: a name that no table lists gets the same errno as a denied one.
    calls.push_back({"sysfs, in neither table", SYS_sysfs, {junk, junk, junk}, denied_errno});
    // From here on the calls must reach the kernel; EBADF is its own answer to a bad descriptor.
    calls.push_back({"close", SYS_close, {junk}, EBADF});
    calls.push_back({"getppid", SYS_getppid, {}, 0});
    calls.push_back({"socket AF_UNIX", SYS_socket, {AF_UNIX, SOCK_STREAM}, 0});
    return calls;
}

// Loads `program` in a forked child and makes each call there; returns the
// errno of each (0 for success), in order.
std::vector<int> errnos_under_the_filter(std::span<unsigned char const> program,
                                         std::vector<LiveCall> const& calls) {
    // No errno is -1, so a call whose result never arrives fails its comparison instead of passing
    // as success.
    std::vector<int> got(calls.size(), -1);
    int p[2];
    if (pipe(p) != 0)
        return got;
    pid_t const pid = fork();
    if (pid == 0) {
        setsid();  // no controlling terminal for vhangup to hang up
        // The length counts instructions, not bytes: each sock_filter is 8 bytes, so 80 bytes
        // would give 10.
        sock_fprog prog{static_cast<unsigned short>(program.size() / sizeof(sock_filter)),
                        reinterpret_cast<sock_filter*>(const_cast<unsigned char*>(program.data()))};
        // Without no_new_privs, the kernel refuses a filter from a process that lacks
        // CAP_SYS_ADMIN.
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
            _exit(1);
        // The filter now binds this loop too, so write and exit_group must be allowed for the
        // results to come back.
        for (auto const& c : calls) {
            long const r = syscall(c.nr, c.args[0], c.args[1], c.args[2], c.args[3], c.args[4], c.args[5]);
            // Taken before close or write can change errno.
            int const e = r < 0 ? errno : 0;
            if (r >= 0 && c.nr == SYS_socket)
                close(static_cast<int>(r));
            (void)!write(p[1], &e, sizeof e);
        }
        _exit(0);
    }
    // The parent's copy of the write end must go, or read would wait forever if the child died
    // early.
    close(p[1]);
    for (auto& e : got)
        if (read(p[0], &e, sizeof e) != sizeof e)
            break;
    close(p[0]);
    waitpid(pid, nullptr, 0);
    return got;
}

// The program the runner hands to bubblewrap, the embedded one.
TEST(SeccompFilter, LiveOutcomeOfEveryRule) {
    auto const calls = live_calls();
    auto const got = errnos_under_the_filter(embedded_filter().program, calls);
    for (std::size_t i = 0; i < calls.size(); ++i)
        EXPECT_EQ(got[i], calls[i].expected) << calls[i].label;
}

// The build embeds what libseccomp makes of the allow list; built again
// here, at run time, it must be the same program, byte for byte, and the
// same report.
TEST(EmbeddedFilter, WhatLibseccompBuildsNow) {
    SeccompFilter f;
    ASSERT_EQ(build_seccomp_filter(f), 0);
    std::vector<unsigned char> program;
    ASSERT_EQ(export_program(f, program), "");
    FilterImage const& embedded = embedded_filter();
    // Two empty programs would compare equal below.
    ASSERT_GT(program.size(), 0u);
    EXPECT_EQ(Strings(embedded.allowed.begin(), embedded.allowed.end()), f.allowed);
    EXPECT_EQ(Strings(embedded.not_on_arch.begin(), embedded.not_on_arch.end()), f.not_on_arch);
    EXPECT_EQ(embedded.clone3_enosys, f.clone3_enosys);
    EXPECT_EQ(embedded.arch_token, seccomp_arch_native());
    // With both ends given for each range, a difference in length counts as a difference too.
    EXPECT_TRUE(std::equal(program.begin(), program.end(), embedded.program.begin(), embedded.program.end()))
        << "the embedded program differs from libseccomp's";

    // These hold pointers into the strings of f, so f must stay alive and unchanged while they are
    // used.
    std::vector<char const*> allowed, not_on_arch;
    for (auto const& n : f.allowed)
        allowed.push_back(n.c_str());
    for (auto const& n : f.not_on_arch)
        not_on_arch.push_back(n.c_str());
    FilterImage const now{program, allowed, not_on_arch, f.clone3_enosys, seccomp_arch_native()};
    EXPECT_EQ(describe_text(embedded), describe_text(now));
}

TEST(SandboxCommand, WholeVectorWithTheFilterInAMemoryFile) {
    // Old contents must be replaced, not appended to. The command carries "--" and an option-like
    // word, which must land after the separator, where bubblewrap no longer reads options.
    Strings argv = {"stale", "entries"};
    Strings const command = {"/bin/echo", "--", "--unshare-net"};
    Fd memory_file;
    ASSERT_EQ(sandbox_command(embedded_filter(), command, {"--setenv", "X", "1"}, argv, memory_file), "");

    struct stat st;
    Strings expected = {"/usr/bin/bwrap"};
    // The expected vector follows the host: lstat finds whatever has that name, even a dangling
    // link.
    auto const fixed = fixed_args(lstat("/etc/ostrel", &st) == 0);
    expected.insert(expected.end(), fixed.begin(), fixed.end());
    expected.insert(expected.end(), {"--setenv", "X", "1", "--seccomp"});
    int const fd = memory_file.get();
    ASSERT_GE(fd, 3);
    expected.push_back(std::to_string(fd));
    expected.insert(expected.end(), {"--", "/bin/echo", "--", "--unshare-net"});
    EXPECT_EQ(argv, expected);

    // Inherited across exec, at offset 0, holding the whole program.
    EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    // Must come before read_all, which moves the offset.
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 0);
    std::string const program = read_all(fd);
    EXPECT_GT(program.size(), 0u);
    EXPECT_EQ(program.size() % 8, 0u);  // whole BPF instructions

    SeccompFilter f;
    ASSERT_EQ(build_seccomp_filter(f), 0);
    std::vector<unsigned char> exported;
    ASSERT_EQ(export_program(f, exported), "");
    EXPECT_EQ(program, std::string(exported.begin(), exported.end()));
}

// Runs sandbox_command in a child with a private tmpfs over /etc, after `prepare`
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
        // The new namespace's mounts are made private before the tmpfs goes on; with shared
        // propagation the mount over /etc could reach the host.
        if (unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
            mount("tmpfs", "/etc", "tmpfs", 0, nullptr) == 0) {
            prepare();
            Strings argv;
            Fd memory_file;
            if (sandbox_command(embedded_filter(), {"true"}, {}, argv, memory_file).empty()) {
                auto const it = std::find(argv.begin(), argv.end(), "/etc/ostrel");
                bool const pair = it != argv.end() && *(it - 1) == "--tmpfs" && *(it - 2) == "/etc" &&
                                  *(it + 1) == "--proc";
                // y means the pair is in its place, n that the path is absent; a path found
                // elsewhere stays e, as a failed setup does.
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
    // An e would otherwise be returned as false and look like a plain "not masked".
    EXPECT_NE(verdict, 'e') << "could not set up a private /etc (needs root)";
    return verdict == 'y';
}

TEST(SandboxCommand, ConfigDirectoryMaskedWhenAnythingIsThere) {
    EXPECT_FALSE(masked_with([] {}));
    EXPECT_TRUE(masked_with([] { mkdir("/etc/ostrel", 0755); }));
    EXPECT_TRUE(masked_with([] { close(open("/etc/ostrel", O_CREAT | O_WRONLY, 0600)); }));
    // The link's target does not exist, so a check that followed links would find nothing here;
    // the name itself must count.
    EXPECT_TRUE(masked_with([] { (void)!symlink("/nowhere/at/all", "/etc/ostrel"); }));
}

}  // namespace
