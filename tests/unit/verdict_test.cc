#include <csignal>
#include <string>

#include <gtest/gtest.h>

#include "run/verdict.h"

using ostrel::runner::EndFacts;
using ostrel::runner::judge_end;

namespace {

constexpr int killed_by_sigkill = 128 + SIGKILL;

struct Row {
    char const* what;
    EndFacts facts;
    char const* killed;
    long memory_kills;
};

// The program is named killed only when it died of SIGKILL and the memory
// limit killed a process of the run; the count says what the limit killed
// whoever it was, where the run's own cgroup counts it.
Row const rows[] = {
    {"own cgroup, the program itself killed", {killed_by_sigkill, 1, false}, "memory_limit", 1},
    {"own cgroup, a child killed, the program exited 0", {0, 1, false}, "", 1},
    {"own cgroup, a child killed, the program failed", {1, 2, false}, "", 2},
    {"own cgroup, a child killed, the program ended by another signal", {128 + SIGSEGV, 1, false}, "", 1},
    {"own cgroup, SIGKILL with no memory kill", {killed_by_sigkill, 0, false}, "", 0},
    {"own cgroup, nothing killed", {0, 0, false}, "", 0},
    {"own cgroup, the program never started", {-1, 1, false}, "", 1},
    {"own cgroup counts; the runner's count does not speak", {killed_by_sigkill, 0, true}, "", 0},
    {"runner's cgroup, alone, the program killed", {killed_by_sigkill, -1, true}, "memory_limit", -1},
    {"runner's cgroup, alone, the program exited 0", {0, -1, true}, "", -1},
    {"runner's cgroup, no kill counted there", {killed_by_sigkill, -1, false}, "", -1},
    // A limit the runner ended the run at is the one named, memory kills or not.
    {"the runner ended it at cpu_ms", {killed_by_sigkill, 0, false, "cpu_limit"}, "cpu_limit", 0},
    {"the runner ended it at output_bytes, a memory kill counted as well",
     {killed_by_sigkill, 1, false, "output_limit"},
     "output_limit",
     1},
    {"the runner ended it at output_bytes, without a cgroup",
     {killed_by_sigkill, -1, true, "output_limit"},
     "output_limit",
     -1},
    {"output passed as the program ended by itself", {0, 0, false, "output_limit"}, "", 0},
};

TEST(EndVerdict, MemoryKillsOnlyClaimAProgramThatDiedOfThem) {
    for (Row const& row : rows) {
        auto const v = judge_end(row.facts);
        EXPECT_EQ(v.killed, row.killed) << row.what;
        EXPECT_EQ(v.memory_kills, row.memory_kills) << row.what;
    }
}

}  // namespace
