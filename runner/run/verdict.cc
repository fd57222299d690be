#include "run/verdict.h"

#include <csignal>

namespace ostrel::runner {

EndVerdict judge_end(EndFacts const& facts) {
    EndVerdict v;
    // The kernel's memory killer ends a process with SIGKILL: a program
    // that ended otherwise ended by itself, whatever else of the run the
    // limit killed (a child, a thread's process).
    bool const program_killed = facts.exit == 128 + SIGKILL;
    if (facts.own_oom_kills >= 0) {
        // The run's own cgroup counts only the run's processes.
        v.memory_kills = facts.own_oom_kills;
        if (program_killed && facts.own_oom_kills > 0)
            v.killed = "memory_limit";
    } else if (program_killed && facts.shared_oom_rose) {
        v.killed = "memory_limit";
    }
    // At most one "killed": the first limit the runner saw. It sees its own
    // (CPU time, output) while the run goes and ends the run there; memory
    // kills it learns only from the counts taken at the end. A program that
    // had ended by itself before that end was not killed by it.
    if (facts.runner_limit != nullptr && program_killed)
        v.killed = facts.runner_limit;
    return v;
}

}  // namespace ostrel::runner
