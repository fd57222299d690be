// The cgroups of a run. Where the runner's cgroup is delegated to it, the
// run gets a cgroup of its own below it: the kernel then holds the run's
// boundary (cgroup.kill ends every process of it) and counts the run's CPU,
// memory peak and out-of-memory kills, and nobody else's. Elsewhere the
// sandbox lives in the runner's cgroup, and what that cgroup counts (how
// often the out-of-memory killer struck: cgroup v2, else the v1 memory
// controller of a hybrid host) belongs to the run only when nothing else
// lived there.
#pragma once

#include <string>

#include <sys/types.h>

#include "run/fd.h"

namespace ostrel::runner {

// The runner's cgroup where its out-of-memory kills are counted, found
// once: v2's, with memory.events, else (a hybrid host, controllers on v1)
// the v1 memory controller's, with memory.oom_control. An empty `dir` when
// neither can be read; `layout` is "v2", "v1" or "".
struct SharedCgroup {
    std::string dir;
    char const* file = "";
    char const* layout = "";
};
SharedCgroup shared_cgroup();
// The same, reading the cgroup list and the cgroup tree from other places.
SharedCgroup shared_cgroup(std::string const& proc_cgroup, std::string const& cgroup_root);

// Its "oom_kill" count, or -1 when it cannot be read.
long oom_kills_in(SharedCgroup const& cgroup);

// Whether `self` is its only process; false when that cannot be read.
bool alone_in(SharedCgroup const& cgroup, pid_t self);

// A cgroup of the run's own: "run" below the runner's delegated v2 cgroup,
// beside "runner", the leaf the runner moves itself into (a cgroup that
// passes controllers down may hold no process itself). The sandbox joins
// it between fork and exec through `procs`. The destructor ends what is
// left in it and removes it.
struct RunCgroup {
    RunCgroup() = default;
    RunCgroup(RunCgroup const&) = delete;
    RunCgroup& operator=(RunCgroup const&) = delete;
    ~RunCgroup();

    // Opened when it is made, as a runner started as root may no longer
    // open them once it has given root up.
    Fd parent;  // the runner's delegated cgroup
    Fd dir;     // the run's
    Fd procs;   // the run's cgroup.procs, open for writing
    Fd kill;    // its cgroup.kill, open for writing; -1 before kernel 5.14
    bool ended = false;
    bool end_tried = false;  // end_run_cgroup ran: the destructor waits no more

    bool active() const { return dir.get() >= 0; }
};

// Makes the run's cgroup below the runner's own and moves the runner into
// its leaf, passing the memory controller down where the runner's cgroup
// has it. Empty, or the failure text; then `cgroup` stays inactive.
std::string make_run_cgroup(RunCgroup& cgroup);
std::string make_run_cgroup(RunCgroup& cgroup, std::string const& proc_cgroup,
                            std::string const& cgroup_root);

// Kills every process of the run's cgroup and waits up to `grace_ms` for it
// to be empty. Whether it is; either way it is not waited for again.
bool end_run_cgroup(RunCgroup& cgroup, int grace_ms);

// What the kernel counted for the run's cgroup; -1 where it does not say.
struct CgroupCounts {
    long long cpu_user_us = -1;
    long long cpu_system_us = -1;
    long long memory_peak = -1;
    long oom_kills = -1;
};
CgroupCounts run_cgroup_counts(RunCgroup const& cgroup);

// Whether a count taken after a run shows a kill that one taken before it
// does not (-1 counts as 0 before, and as no kill after).
inline bool oom_killed_during(long before, long after) {
    return after > 0 && after > (before > 0 ? before : 0);
}

}  // namespace ostrel::runner
