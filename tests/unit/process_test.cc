// The run's process hygiene, tried in forked children so that the test
// process keeps its descriptors and identity.
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <seccomp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "run/child_exec.h"
#include "run/identity.h"
#include "run/sandbox_process.h"

namespace {

using namespace ostrel::runner;

// Runs `body` in a forked child and returns the text it returned, which
// travels on the child's standard error: the one pipe a sweep keeps.
std::string in_child(std::function<std::string()> const& body) {
    int p[2];
    if (pipe(p) != 0)
        return "pipe failed";
    pid_t const pid = fork();
    if (pid == 0) {
        dup2(p[1], 2);
        close(p[0]);
        close(p[1]);
        std::string const out = body();
        (void)!write(2, out.data(), out.size());
        _exit(0);
    }
    close(p[1]);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<std::size_t>(n));
    close(p[0]);
    waitpid(pid, nullptr, 0);
    return out;
}

// Makes the named calls fail with ENOSYS in this process from now on.
bool make_fail(std::vector<int> const& calls) {
    scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
    bool ok = ctx != nullptr;
    for (int nr : calls)
        ok = ok && seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), nr, 0) == 0;
    ok = ok && seccomp_load(ctx) == 0;
    seccomp_release(ctx);
    return ok;
}

// The open descriptors of this process, as /proc/self/fd lists them
// (without the listing's own).
std::string open_fds() {
    std::string out;
    DIR* d = opendir("/proc/self/fd");
    for (dirent* e; d != nullptr && (e = readdir(d)) != nullptr;)
        if (e->d_name[0] != '.' && std::stoi(e->d_name) != dirfd(d))
            out += std::string(out.empty() ? "" : " ") + e->d_name;
    if (d != nullptr)
        closedir(d);
    return out;
}

// Opens descriptors 3 to 40, then 1000, 4000 and 60000 (up to the limit).
void open_many() {
    rlimit lim{65536, 65536};
    setrlimit(RLIMIT_NOFILE, &lim);
    int const base = open("/dev/null", O_RDONLY);
    for (int fd = 3; fd <= 40; ++fd)
        dup2(base, fd);
    for (int fd : {1000, 4000, 60000})
        dup2(base, fd);
}

struct SweepCase {
    char const* name;
    std::vector<int> failing;  // calls made to fail first
    int keep;
    std::string expected;  // rc, then the descriptors left
};

TEST(CloseInheritedFds, LeavesOnlyTheStandardStreamsAndTheKept) {
    SweepCase const cases[] = {
        {"close_range", {}, 4000, "0: 0 1 2 4000"},
        {"close_range, keep below 3", {}, -1, "0: 0 1 2"},
        {"close_range, keep 3", {}, 3, "0: 0 1 2 3"},
        {"fallback when close_range fails", {SCMP_SYS(close_range)}, 17, "0: 0 1 2 17"},
        {"fallback, nothing kept", {SCMP_SYS(close_range)}, -1, "0: 0 1 2"},
    };
    for (auto const& c : cases) {
        std::string const got = in_child([&] {
            open_many();
            if (!make_fail(c.failing))
                return std::string("could not load the test filter");
            int const rc = close_inherited_fds(c.keep);
            return std::to_string(rc) + ": " + open_fds();
        });
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

TEST(CloseInheritedFds, FailsWhenNeitherWayWorks) {
    std::string const got = in_child([] {
        open_many();
        if (!make_fail({SCMP_SYS(close_range), SCMP_SYS(openat), SCMP_SYS(open)}))
            return std::string("could not load the test filter");
        return std::to_string(close_inherited_fds(-1));
    });
    EXPECT_EQ(got, std::to_string(-ENOSYS));
}

// The six ids and the number of supplementary groups after drop_root in a
// child that first took the identity `before` sets up.
std::string ids_after_drop(std::function<void()> const& before) {
    return in_child([&before] {
        before();
        std::string const failure = drop_root();
        uid_t r = 0, e = 0, s = 0;
        gid_t rg = 0, eg = 0, sg = 0;
        getresuid(&r, &e, &s);
        getresgid(&rg, &eg, &sg);
        std::string out = failure + "|";
        for (unsigned id : {r, e, s, rg, eg, sg})
            out += std::to_string(id) + " ";
        return out + std::to_string(getgroups(0, nullptr)) + " " + std::to_string(setuid(0));
    });
}

TEST(DropRoot, EveryIdentityThatHoldsRootEndsAsNobody) {
    ASSERT_EQ(geteuid(), 0u) << "needs root";
    struct Case {
        char const* name;
        std::function<void()> before;
    };
    Case const cases[] = {
        {"root with groups",
         [] {
             gid_t const extra[] = {4, 27};
             setgroups(2, extra);
         }},
        // Real and saved uid 0 behind another effective uid: still root.
        {"real uid 0", [] { (void)!setresuid(0, 1234, 0); }},
        {"saved uid 0 only", [] { (void)!setresuid(1234, 1234, 0); }},
    };
    for (auto const& c : cases)
        EXPECT_EQ(ids_after_drop(c.before), "|65534 65534 65534 65534 65534 65534 0 -1") << c.name;
}

TEST(DropRoot, OthersKeepTheirIdsButNoRoot) {
    ASSERT_EQ(geteuid(), 0u) << "needs root";
    EXPECT_EQ(ids_after_drop([] {
                  setgroups(0, nullptr);
                  (void)!setresgid(100, 100, 100);
                  (void)!setresuid(1234, 1234, 1234);
              }),
              "|1234 1234 1234 100 100 100 0 -1");
    // Group 0 cannot be given up without root: refused, not ignored.
    EXPECT_EQ(ids_after_drop([] {
                  setgroups(0, nullptr);
                  (void)!setresgid(0, 0, 0);
                  (void)!setresuid(1234, 1234, 1234);
              }),
              "dropping root: an id is still 0|1234 1234 1234 0 0 0 0 -1");
}

TEST(DropRoot, EveryFailedStepIsReported) {
    ASSERT_EQ(geteuid(), 0u) << "needs root";
    std::pair<int, char const*> const steps[] = {
        {SCMP_SYS(setgroups), "dropping root: setgroups: Function not implemented"},
        {SCMP_SYS(setresgid), "dropping root: setresgid: Function not implemented"},
        {SCMP_SYS(setresuid), "dropping root: setresuid: Function not implemented"},
    };
    for (auto const& [call, expected] : steps)
        EXPECT_EQ(in_child([call = call] { return make_fail({call}) ? drop_root() : "filter"; }), expected);
}

}  // namespace

namespace {

long long ms_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t)
        .count();
}

}  // namespace

// A sandbox whose end cannot be confirmed is waited for once: neither its
// destructor nor anything after it waits again. As nobody, the runner's
// identity under the units, the sandbox's "init" here is pid 1, which it
// may neither kill nor see end.
TEST(EndSandbox, AFailedEndIsWaitedForOnce) {
    std::string const out = in_child([] {
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
            return std::string("setresuid failed");
        auto* sandbox = new Sandbox;
        sandbox->init_pid = 1;
        sandbox->init_pidfd = Fd(static_cast<int>(syscall(SYS_pidfd_open, 1, 0)));
        if (sandbox->init_pidfd.get() < 0)
            return std::string("pidfd_open failed");
        auto begun = std::chrono::steady_clock::now();
        std::string const failure = end_sandbox(*sandbox, 100, 60000);
        long long const ending_ms = ms_since(begun);
        begun = std::chrono::steady_clock::now();
        delete sandbox;
        return failure + "; ended after " + (ending_ms >= 50 ? "the grace" : "less") + "; destroyed in " +
               (ms_since(begun) < 1000 ? "no time" : "a second or more");
    });
    EXPECT_EQ(out, "the sandbox did not end; ended after the grace; destroyed in no time");
}

// Without a pidfd, bubblewrap's end is seen through waitid: an errno left
// over from an earlier call must not pass for the end of a child that
// still runs (which would then be reaped with a wait without a deadline).
TEST(WaitSandbox, AStaleErrnoIsNoEnd) {
    std::string const out = in_child([] {
        pid_t const child = fork();
        if (child == 0) {
            alarm(5);
            pause();
            _exit(0);
        }
        Sandbox sandbox;
        sandbox.pid = child;
        errno = ECHILD;
        auto const begun = std::chrono::steady_clock::now();
        bool const ended = wait_sandbox(sandbox, 200);
        long long const took = ms_since(begun);
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        sandbox.pid = -1;
        return std::string(ended ? "ended" : "still running") + (took < 3000 ? " within the wait" : " late");
    });
    EXPECT_EQ(out, "still running within the wait");
}

// The init is held by a pidfd only when /proc shows it where it must be:
// anchored, the one child of the anchor's one child (bubblewrap); else
// bubblewrap's child. A pid that names some other process by then is left
// alone. The /proc here is a directory of the test's; the init is a real
// child, so that its pidfd can be opened.
TEST(HoldInit, OnlyWhereProcShowsItBelowBubblewrap) {
    pid_t const init = fork();
    if (init == 0) {
        alarm(10);
        pause();
        _exit(0);
    }
    ASSERT_GT(init, 0);
    constexpr pid_t anchor = 4000001, bwrap = 4000002, other = 4000003;
    struct Case {
        char const* name;
        bool anchored;
        pid_t sandbox_pid;
        pid_t init_parent;  // as /proc/INIT/stat says
        bool reaped;
        bool held;
    } const cases[] = {
        {"anchored", true, anchor, bwrap, false, true},
        {"anchored, the pid another's", true, anchor, other, false, false},
        {"bubblewrap's child", false, bwrap, bwrap, false, true},
        {"bubblewrap reaped", false, bwrap, bwrap, true, false},
    };
    for (Case const& c : cases) {
        char tmpl[] = "/tmp/ostrel-proc-XXXXXX";
        std::string const proc = mkdtemp(tmpl);
        auto const write = [&](std::string const& rel, std::string const& text) {
            for (std::size_t at = 0; (at = rel.find('/', at + 1)) != std::string::npos;)
                mkdir((proc + "/" + rel.substr(0, at)).c_str(), 0755);
            int const fd = open((proc + "/" + rel).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            (void)!::write(fd, text.data(), text.size());
            close(fd);
        };
        std::string const a = std::to_string(anchor), b = std::to_string(bwrap), i = std::to_string(init);
        write(a + "/task/" + a + "/children", b + " ");
        write(b + "/task/" + b + "/children", i + " ");
        write(i + "/stat", i + " (init (x)) S " + std::to_string(c.init_parent) + " 1 1 0\n");
        Sandbox sandbox;
        sandbox.anchored = c.anchored;
        sandbox.pid = c.sandbox_pid;
        sandbox.reaped = c.reaped;
        // bubblewrap names the init as its own namespace sees it.
        sandbox.bwrap_said = "{\"child-pid\": " + (c.anchored ? std::string("2") : i) + "}";
        hold_init(sandbox, proc);
        EXPECT_EQ(sandbox.init_pid, c.held ? init : -1) << c.name;
        EXPECT_EQ(sandbox.init_pidfd.get() >= 0, c.held) << c.name;
        sandbox.pid = -1;  // nothing of it is the destructor's to end
        sandbox.init_pidfd.reset();
        std::string const rm = "rm -rf " + proc;
        (void)!system(rm.c_str());
    }
    kill(init, SIGKILL);
    waitpid(init, nullptr, 0);
}
