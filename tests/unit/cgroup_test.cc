/*
 * Checks how the runner finds its cgroup, reads kill counts from it, holds a run's limits and ends
 * a run's cgroup. Plain files in a temporary directory stand for /proc and the cgroup trees, so a
 * test writes its files first and then passes paths or open descriptors to the code. Tests of the
 * shared cgroup go through three small wrappers that repeat the lookup at each call, so rewriting
 * a file between calls changes the answer. Tests of a run's own cgroup fill a RunCgroup by hand. A
 * count that cannot be known is -1, which stays distinct from a real 0.
 */
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <fcntl.h>

#include <gtest/gtest.h>

#include "run/cgroup.h"

namespace {

namespace fs = std::filesystem;
using ostrel::runner::alone_in;
using ostrel::runner::oom_killed_during;
using ostrel::runner::oom_kills_in;
using ostrel::runner::run_cgroup_counts;
using ostrel::runner::shared_cgroup;

// Chains the lookup and the read, so a failure in either one shows up as -1. Nothing is kept
// between calls, which lets a test change the files and ask again.
long cgroup_oom_kills(std::string const& proc, std::string const& root) {
    return oom_kills_in(shared_cgroup(proc, root));
}

// Names the hierarchy the lookup settled on: "v2", "v1", or an empty string when neither one has a
// count file for the path.
std::string layout(std::string const& proc, std::string const& root) {
    return shared_cgroup(proc, root).layout;
}

// The pid is only a number to look for in a list, so the tests can pass 42 without any such
// process existing.
bool alone_in_cgroup(pid_t self, std::string const& proc, std::string const& root) {
    return alone_in(shared_cgroup(proc, root), self);
}

// Owns one fresh directory for the length of a scope. It is declared first in a test, so objects
// declared after it, such as a RunCgroup with open descriptors, are destroyed before the directory
// goes.
struct TempDir {
    TempDir() {
        // An array and not a pointer to a literal, because mkdtemp overwrites the six X characters
        // in place.
        char tmpl[] = "/tmp/ostrel-cgroup-test-XXXXXX";
        path = mkdtemp(tmpl);
    }
    // Also runs when an ASSERT fails, since that only returns from the test body.
    ~TempDir() { fs::remove_all(path); }
    void write(std::string const& rel, std::string const& text) const {
        fs::create_directories((path / rel).parent_path());
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before the code under test reads it. An existing file is truncated, so a second
        // write replaces the text and an empty text leaves an empty file.
        std::ofstream(path / rel) << text;
    }
    fs::path path;
};

TEST(CgroupOomKills, ReadsTheV2EntrysMemoryEvents) {
    TempDir t;
    std::string const root = (t.path / "sys").string();
    std::string const events = "sys/system.slice/run.service/memory.events";
    // The neighbouring keys carry other numbers than oom_kill's 1, so reading "max", "oom" or
    // "oom_group_kill" by mistake would give 3, 4 or 0.
    t.write(events, "low 0\nhigh 0\nmax 3\noom 4\noom_kill 1\noom_group_kill 0\n");

    struct Case {
        char const* proc;
        long expected;
    } const cases[] = {
        {"12:memory:/x\n0::/system.slice/run.service\n", 1},
        {"0::/other\r\n0::/system.slice/run.service\r\n", 1},  // the last one wins
        {"12:memory:/system.slice/run.service\n", -1},         // no v2 entry
        {"0::\n", -1},                                         // empty path
        {"0::/missing\n", -1},
    };
    // The events file stays the same while only the proc text changes. For the first case the path
    // read is root + "/system.slice/run.service" + "/memory.events", which holds 1; "/missing"
    // leads to no file and gives -1.
    for (auto const& c : cases) {
        t.write("cgroup", c.proc);
        EXPECT_EQ(cgroup_oom_kills((t.path / "cgroup").string(), root), c.expected) << c.proc;
    }
    EXPECT_EQ(cgroup_oom_kills((t.path / "absent").string(), root), -1);

    // A key has to match as a whole: "oom" and "oom_group_kill" resemble "oom_kill", but with only
    // those two present the count is unknown, not 2 or 5. When the key is repeated, the later line
    // counts, hence 7.
    t.write("cgroup", "0::/system.slice/run.service\n");
    t.write(events, "oom 2\noom_group_kill 5\n");
    EXPECT_EQ(cgroup_oom_kills((t.path / "cgroup").string(), root), -1);
    t.write(events, "oom_kill 2\noom_kill 7\n");
    EXPECT_EQ(cgroup_oom_kills((t.path / "cgroup").string(), root), 7);
}

TEST(CgroupOomKills, FallsBackToTheV1MemoryController) {
    TempDir t;
    std::string const root = (t.path / "sys").string();
    std::string const proc = (t.path / "cgroup").string();
    // A hybrid host: an empty v2 entry beside the v1 controllers.
    t.write("sys/memory/system.slice/run.service/memory.oom_control",
            "oom_kill_disable 0\nunder_oom 0\noom_kill 3\n");
    // The first case has a v2 entry, but no memory.events lies under it, so the v1 file answers
    // with 3. Controller names are compared whole between commas: "blkio,memory" contains memory,
    // "memoryx" does not.
    struct Case {
        char const* proc;
        long expected;
    } const cases[] = {
        {"12:memory:/system.slice/run.service\n0::/system.slice/run.service\n", 3},
        {"5:cpu,cpuacct:/x\n7:blkio,memory:/system.slice/run.service\n", 3},  // shared hierarchy
        {"12:memory:/elsewhere\n", -1},
        {"5:cpu,cpuacct:/system.slice/run.service\n", -1},  // no memory controller
        {"12:memoryx:/system.slice/run.service\n", -1},
    };
    for (auto const& c : cases) {
        t.write("cgroup", c.proc);
        EXPECT_EQ(cgroup_oom_kills(proc, root), c.expected) << c.proc;
    }
    // Needed because the loop left the memoryx entry behind, for which no layout would be found.
    t.write("cgroup", "12:memory:/system.slice/run.service\n");
    EXPECT_EQ(layout(proc, root), "v1");
    // v2's count wins where both are there.
    t.write("cgroup", "12:memory:/system.slice/run.service\n0::/v2\n");
    // Only this file makes the v2 entry usable; the v1 file with its 3 is still there, so 9 shows
    // which of the two is preferred.
    t.write("sys/v2/memory.events", "oom_kill 9\n");
    EXPECT_EQ(cgroup_oom_kills(proc, root), 9);
    EXPECT_EQ(layout(proc, root), "v2");
    // The path has no directory in the v2 tree and there is no memory line to fall back on, so the
    // layout is empty.
    t.write("cgroup", "0::/none\n");
    EXPECT_EQ(layout(proc, root), "");
}

TEST(RunCgroupCounts, ReadsTheRunsOwnFiles) {
    TempDir t;
    ostrel::runner::RunCgroup cgroup;
    // The counts are looked up relative to this descriptor at the time of each call. That is why
    // files created after the open are still found below.
    cgroup.dir = ostrel::runner::Fd(open(t.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(cgroup.dir.get(), 0);
    auto counts = run_cgroup_counts(cgroup);  // no files: nothing known
    EXPECT_EQ(counts.cpu_user_us, -1);
    EXPECT_EQ(counts.memory_peak, -1);
    EXPECT_EQ(counts.oom_kills, -1);
    // User and system time add up to usage_usec (1200000 + 300000 = 1500000), and all three
    // differ, so taking the wrong line cannot go unnoticed.
    t.write("cpu.stat", "usage_usec 1500000\nuser_usec 1200000\nsystem_usec 300000\nnr_periods 0\n");
    t.write("memory.events", "low 0\nhigh 0\nmax 3\noom 4\noom_kill 2\noom_group_kill 0\n");
    counts = run_cgroup_counts(cgroup);
    EXPECT_EQ(counts.cpu_user_us, 1200000);
    EXPECT_EQ(counts.cpu_system_us, 300000);
    EXPECT_EQ(counts.oom_kills, 2);
    // Only a plain non-negative number is a peak. The word "max", an empty file and a negative
    // number all come out as -1, not as 0 or a huge value.
    struct Case {
        char const* text;
        long long expected;
    } const peaks[] = {
        {"536870912\n", 536870912},
        {"8589934592000\n", 8589934592000},  // past 32 bits
        {"max\n", -1},
        {"", -1},
        {"-5\n", -1},
    };
    for (auto const& c : peaks) {
        t.write("memory.peak", c.text);
        EXPECT_EQ(run_cgroup_counts(cgroup).memory_peak, c.expected) << c.text;
    }
    // Replaces good values with malformed ones: the result has to fall back to -1, and the earlier
    // 1200000 and 300000 must not survive.
    t.write("cpu.stat", "user_usec x\nsystem_usec -4\n");
    counts = run_cgroup_counts(cgroup);
    EXPECT_EQ(counts.cpu_user_us, -1);
    EXPECT_EQ(counts.cpu_system_us, -1);
}

TEST(AloneInCgroup, OnlyWhenTheRunnerIsTheOneProcessWhereKillsAreCounted) {
    TempDir t;
    std::string const root = (t.path / "sys").string();
    std::string const proc = (t.path / "cgroup").string();
    t.write("cgroup", "0::/run.service\n");
    EXPECT_FALSE(alone_in_cgroup(42, proc, root));  // nothing to read
    // Gives the lookup a count file to settle on. The process list is then read from that same
    // directory, so both files are needed for a yes.
    t.write("sys/run.service/memory.events", "oom_kill 0\n");
    struct Case {
        char const* procs;
        bool alone;
    } const cases[] = {
        {"42\n", true}, {"42\n77\n", false}, {"77\n42\n", false}, {"", false}, {"420\n", false}};
    // The pid must be the sole entry, in whichever position the other one stands. An empty list is
    // a no as well, since the caller itself is missing from it, and "420" must not pass as 42
    // followed by something.
    for (auto const& c : cases) {
        t.write("sys/run.service/cgroup.procs", c.procs);
        EXPECT_EQ(alone_in_cgroup(42, proc, root), c.alone) << c.procs;
    }
    // A hybrid host counts kills in the v1 memory controller: its list.
    t.write("cgroup", "4:memory:/m\n0::/\n");
    // The loop left "420" in the v2 run.service list, so a yes here can only come from the list
    // beside memory.oom_control. The "0::/" entry finds no memory.events at the root and is passed
    // over.
    t.write("sys/memory/m/memory.oom_control", "oom_kill 0\n");
    t.write("sys/memory/m/cgroup.procs", "42\n");
    EXPECT_TRUE(alone_in_cgroup(42, proc, root));
}

// The hybrid host of a CI runner, with a later bind of the v2 tree over
// /sys/fs/cgroup, as a test's private mount namespace makes it.
constexpr char hybrid_mountinfo[] =
    "25 30 0:23 / /sys rw,nosuid shared:7 - sysfs sysfs rw\n"
    "33 25 0:28 / /sys/fs/cgroup ro,nosuid shared:9 - tmpfs tmpfs ro,mode=755\n"
    "34 33 0:29 / /sys/fs/cgroup/unified rw,nosuid shared:10 - cgroup2 cgroup2 rw,nsdelegate\n"
    "37 33 0:32 / /sys/fs/cgroup/cpu,cpuacct rw shared:14 - cgroup cgroup rw,cpu,cpuacct\n"
    "38 33 0:33 / /sys/fs/cgroup/memory rw shared:15 - cgroup cgroup rw,memory\n"
    "39 33 0:34 / /sys/fs/cgroup/memory\\040x rw shared:15 - cgroup cgroup rw,memoryx\n"
    "40 25 0:29 / /mnt/a\\040b rw - cgroup2 cgroup2 rw\n";

TEST(CgroupMounts, FoundInMountinfoTheLastReachableWins) {
    TempDir t;
    t.write("mountinfo", hybrid_mountinfo);
    std::string const info = (t.path / "mountinfo").string();
    // The unary plus turns the captureless lambda into a plain function pointer. The callback
    // decides whether a mount point counts as reachable, so no real mount is touched.
    auto const all = +[](std::string const&, bool) { return true; };
    auto const mounts = ostrel::runner::cgroup_mounts(info, all);
    // Two cgroup2 lines qualify, and the later one wins. Its mount point is written as /mnt/a\040b
    // in the table, where \040 is the octal escape for a space, and must come back decoded.
    EXPECT_EQ(mounts.v2, "/mnt/a b");
    // The memoryx line comes after the memory line, so a match on a mere prefix would have
    // returned that one instead.
    EXPECT_EQ(mounts.v1_memory, "/sys/fs/cgroup/memory");
    // Refusing the last v2 mount must bring back the earlier one, not an empty result.
    auto const hidden = +[](std::string const& path, bool) { return path != "/mnt/a b"; };
    EXPECT_EQ(ostrel::runner::cgroup_mounts(info, hidden).v2, "/sys/fs/cgroup/unified");
    auto const none = +[](std::string const&, bool) { return false; };
    auto const nothing = ostrel::runner::cgroup_mounts(info, none);
    EXPECT_EQ(nothing.v2, "");
    EXPECT_EQ(nothing.v1_memory, "");
    EXPECT_EQ(ostrel::runner::cgroup_mounts((t.path / "absent").string(), all).v2, "");
}

// Under a unit whose cgroup tree is writable, systemd binds that subtree
// over itself: a cgroup2 mount whose root is the subtree. The runner's
// cgroup path joins onto the whole tree's mount, never onto that one.
TEST(CgroupMounts, TheWholeTreeWinsOverASubtreeBoundOverItself) {
    TempDir t;
    // The fourth field is the mount's root within its filesystem: "/" for the whole tree,
    // "/ostrel.slice" for the bind. The bind comes later in the table, so order alone would pick
    // it. A path /ostrel.slice/x joined onto it would become
    // /sys/fs/cgroup/ostrel.slice/ostrel.slice/x.
    t.write("mountinfo",
            "30 25 0:26 / /sys/fs/cgroup rw,nosuid shared:4 - cgroup2 cgroup2 rw,nsdelegate\n"
            "512 30 0:26 /ostrel.slice /sys/fs/cgroup/ostrel.slice rw,nosuid shared:4 - cgroup2 cgroup2 rw\n"
            "513 30 0:27 /x /mnt/only-a-subtree rw - cgroup cgroup rw,memory\n");
    auto const all = +[](std::string const&, bool) { return true; };
    auto const mounts = ostrel::runner::cgroup_mounts((t.path / "mountinfo").string(), all);
    EXPECT_EQ(mounts.v2, "/sys/fs/cgroup");
    EXPECT_EQ(mounts.v1_memory, "/mnt/only-a-subtree");  // none better: kept
}

// The limit files of a run's cgroup, as regular files: what the runner
// writes, and what it refuses when a controller or the cgroup is missing.
TEST(HoldLimits, WritesEachLimitOrNamesTheOneThatCannotHold) {
    using ostrel::runner::Fd;
    using ostrel::runner::hold_limits;
    TempDir t;
    // The files must exist beforehand, because open_w passes no O_CREAT.
    for (char const* f : {"memory.max", "memory.swap.max", "pids.max"})
        t.write(f, "");
    auto const read = [&](char const* f) {
        std::ifstream in(t.path / f);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    auto const open_w = [&](char const* f) { return Fd(open((t.path / f).c_str(), O_WRONLY | O_CLOEXEC)); };
    {
        // The inner scope closes the limit descriptors before the files are read back.
        ostrel::runner::RunCgroup cgroup;
        EXPECT_EQ(hold_limits(cgroup, {64, 0}, "no v2 tree"),
                  "limits: memory_mb: the run has no cgroup of its own (no v2 tree)");
        EXPECT_EQ(hold_limits(cgroup, {}, "no v2 tree"), "");  // nothing asked, nothing refused
        cgroup.dir = Fd(open(t.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        cgroup.hybrid = true;
        // Neither memory.max nor pids.max is open at this point, yet the message names memory: it
        // is checked before tasks. The hybrid flag only shows in the reason given.
        EXPECT_EQ(hold_limits(cgroup, {64, 8}, ""),
                  "limits: memory_mb: no memory controller in the run's cgroup (hybrid layout)");
        cgroup.hybrid = false;
        cgroup.memory_max = open_w("memory.max");
        cgroup.swap_max = open_w("memory.swap.max");
        // With both memory files open, the same request gets past memory and stops at the next
        // limit.
        EXPECT_EQ(hold_limits(cgroup, {64, 8}, ""), "limits: tasks: no pids controller in the run's cgroup");
        cgroup.pids_max = open_w("pids.max");
        // The second call with memory.max open. The file must still end up holding the number
        // once, not twice in a row.
        EXPECT_EQ(hold_limits(cgroup, {64, 8}, ""), "");
        cgroup.dir.reset();  // the files stay the test's
    }
    // 64 MiB in bytes: 64 * 1024 * 1024 = 67108864. Swap is held at 0, so the memory limit cannot
    // be stretched by swapping.
    EXPECT_EQ(read("memory.max"), "67108864");
    EXPECT_EQ(read("memory.swap.max"), "0");
    // The program, bubblewrap, its init and the anchor are not counted.
    EXPECT_EQ(read("pids.max"), "12");
}

// What ending the run's cgroup says: emptied, still populated after the
// grace, or gone from under the runner (its directory removed); and that
// it wrote cgroup.kill first in each case.
TEST(EndRunCgroup, TellsAGoneCgroupFromOneThatDidNotEmpty) {
    using ostrel::runner::end_run_cgroup;
    using ostrel::runner::Fd;
    struct Case {
        char const* events;  // nullptr: the directory is removed
        char const* said;
    } const cases[] = {
        {"populated 0\nfrozen 0\n", ""},
        {"populated 1\nfrozen 0\n", "the run's cgroup did not empty"},
        {nullptr, "the run's cgroup is gone"},
    };
    for (auto const& c : cases) {
        // A new directory for each case, so that neither a removed "run" nor a kill file already
        // written carries over to the next.
        TempDir t;
        fs::create_directories(t.path / "run");
        if (c.events != nullptr)
            t.write("run/cgroup.events", c.events);
        // Kept outside "run": it has to be readable after that directory is gone, and fs::remove
        // below only deletes an empty directory.
        t.write("cgroup.kill", "");
        ostrel::runner::RunCgroup cgroup;
        cgroup.dir = Fd(open((t.path / "run").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        cgroup.kill = Fd(open((t.path / "cgroup.kill").c_str(), O_WRONLY | O_CLOEXEC));
        // Comes after the open, so the RunCgroup holds a valid descriptor to a directory that no
        // longer has a name, and lookups through it fail.
        if (c.events == nullptr)
            fs::remove(t.path / "run");
        EXPECT_EQ(end_run_cgroup(cgroup, 50, 50), c.said) << (c.events ? c.events : "removed");
        cgroup.dir.reset();  // nothing for the destructor to remove
        // Whatever it then sees, every process of the run was told to die.
        std::ifstream kill(t.path / "cgroup.kill");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kill), {}), "1")
            << (c.events ? c.events : "removed");
    }
}

// Compares the count before a run with the one after. An unknown start followed by 1 counts as a
// kill, as the count file may only have appeared meanwhile. An unknown end proves nothing, even
// after a known 3.
TEST(CgroupOomKills, RiseMeansAKill) {
    EXPECT_FALSE(oom_killed_during(2, 2));
    EXPECT_TRUE(oom_killed_during(2, 3));
    EXPECT_TRUE(oom_killed_during(-1, 1));
    EXPECT_FALSE(oom_killed_during(-1, -1));
    EXPECT_FALSE(oom_killed_during(0, 0));
    EXPECT_FALSE(oom_killed_during(3, -1));
}

}  // namespace
