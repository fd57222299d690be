// How a run's program ended, as the result frame and the journal tell it:
// "killed" names the limit that killed the program itself, and never a
// program that ended by itself; beside it, how many of the run's processes
// the memory limit killed, whichever they were. Every verdict of a run's end
// is made here, from plain facts, so that each rule is one row of a table.
#pragma once

#include <string>

namespace ostrel::runner {

struct EndFacts {
    int exit = -1;  // the program's status (128 + N after signal N); -1 when it never started
    // The run's own cgroup's count of memory kills, taken at its end; -1
    // without a cgroup of the run's own that counts them.
    long own_oom_kills = -1;
    // Without one: whether the runner's cgroup counted a memory kill during
    // the run while the runner had been alone there as the run began.
    bool shared_oom_rose = false;
    // The limit the runner ended the run at while it went ("cpu_limit",
    // "output_limit"), or null.
    char const* runner_limit = nullptr;
};

struct EndVerdict {
    std::string killed;  // "memory_limit", "cpu_limit", "output_limit", or empty: no limit killed the program
    long memory_kills = -1;  // the run's processes the memory limit killed; -1 when not counted
};

EndVerdict judge_end(EndFacts const& facts);

}  // namespace ostrel::runner
