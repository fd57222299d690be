#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "run/cgroup.h"

namespace {

namespace fs = std::filesystem;
using ostrel::runner::cgroup_memory_peak;
using ostrel::runner::cgroup_oom_kills;
using ostrel::runner::oom_killed_during;

struct TempDir {
    TempDir() {
        char tmpl[] = "/tmp/ostrel-cgroup-test-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path); }
    void write(std::string const& rel, std::string const& text) const {
        fs::create_directories((path / rel).parent_path());
        std::ofstream(path / rel) << text;
    }
    fs::path path;
};

TEST(CgroupOomKills, ReadsTheV2EntrysMemoryEvents) {
    TempDir t;
    std::string const root = (t.path / "sys").string();
    std::string const events = "sys/system.slice/run.service/memory.events";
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
    for (auto const& c : cases) {
        t.write("cgroup", c.proc);
        EXPECT_EQ(cgroup_oom_kills((t.path / "cgroup").string(), root), c.expected) << c.proc;
    }
    EXPECT_EQ(cgroup_oom_kills((t.path / "absent").string(), root), -1);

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
    t.write("cgroup", "12:memory:/system.slice/run.service\n");
    EXPECT_EQ(ostrel::runner::cgroup_oom_source(proc, root), "v1");
    // v2's count wins where both are there.
    t.write("cgroup", "12:memory:/system.slice/run.service\n0::/v2\n");
    t.write("sys/v2/memory.events", "oom_kill 9\n");
    EXPECT_EQ(cgroup_oom_kills(proc, root), 9);
    EXPECT_EQ(ostrel::runner::cgroup_oom_source(proc, root), "v2");
    t.write("cgroup", "0::/none\n");
    EXPECT_EQ(ostrel::runner::cgroup_oom_source(proc, root), "");
}

TEST(CgroupMemoryPeak, ReadsTheV2EntrysMemoryPeak) {
    TempDir t;
    std::string const root = (t.path / "sys").string();
    t.write("cgroup", "0::/run.service\n");
    std::string const proc = (t.path / "cgroup").string();
    EXPECT_EQ(cgroup_memory_peak(proc, root), -1);  // before 5.19: no file
    struct Case {
        char const* text;
        long long expected;
    } const cases[] = {
        {"536870912\n", 536870912},
        {"8589934592000\n", 8589934592000},  // past 32 bits
        {"max\n", -1},
        {"", -1},
        {"-5\n", -1},
    };
    for (auto const& c : cases) {
        t.write("sys/run.service/memory.peak", c.text);
        EXPECT_EQ(cgroup_memory_peak(proc, root), c.expected) << c.text;
    }
}

TEST(CgroupOomKills, RiseMeansAKill) {
    EXPECT_FALSE(oom_killed_during(2, 2));
    EXPECT_TRUE(oom_killed_during(2, 3));
    EXPECT_TRUE(oom_killed_during(-1, 1));
    EXPECT_FALSE(oom_killed_during(-1, -1));
    EXPECT_FALSE(oom_killed_during(0, 0));
    EXPECT_FALSE(oom_killed_during(3, -1));
}

}  // namespace
