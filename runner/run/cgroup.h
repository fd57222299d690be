// What the kernel counts for the runner's own cgroup: how often the
// out-of-memory killer struck (cgroup v2, else the v1 memory controller of
// a hybrid host), and the memory peak (v2 only). The sandbox lives in the
// same cgroup as the runner.
#pragma once

#include <string>

namespace ostrel::runner {

// The "oom_kill" count of the runner's cgroup, or -1 when it cannot be read:
// v2's memory.events, else (a hybrid host, controllers on v1) the v1 memory
// controller's memory.oom_control.
long cgroup_oom_kills();

// The same, reading the cgroup list and the cgroup tree from other places.
long cgroup_oom_kills(std::string const& proc_cgroup, std::string const& cgroup_root);

// Where the kill count comes from: "v2", "v1" (a hybrid host), or "".
std::string cgroup_oom_source();
std::string cgroup_oom_source(std::string const& proc_cgroup, std::string const& cgroup_root);

// The cgroup's "memory.peak" in bytes (kernel 5.19 and later), or -1.
long long cgroup_memory_peak();
long long cgroup_memory_peak(std::string const& proc_cgroup, std::string const& cgroup_root);

// Whether a count taken after a run shows a kill that one taken before it
// does not (-1 counts as 0 before, and as no kill after).
inline bool oom_killed_during(long before, long after) {
    return after > 0 && after > (before > 0 ? before : 0);
}

}  // namespace ostrel::runner
