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

#include "frame/run_limits.h"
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

// Where the cgroup trees are mounted, from /proc/self/mountinfo: the v2
// tree (on a hybrid host beside the v1 controllers, /sys/fs/cgroup/unified
// on most), and the v1 hierarchy of the memory controller, where there is
// one; "" for none. Of several mounts the last that still shows a
// cgroup's files wins: a later mount hides an earlier one at or above its
// place.
struct CgroupMounts {
    std::string v2;
    std::string v1_memory;
};
CgroupMounts cgroup_mounts();
CgroupMounts cgroup_mounts(std::string const& mountinfo, bool (*reachable)(std::string const& path, bool v2));

// The shared cgroup as above, with the trees found in mountinfo.
SharedCgroup shared_cgroup(std::string const& proc_cgroup, CgroupMounts const& mounts);

// How the run's cgroup is placed.
enum class CgroupPlace {
    delegated,  // below the runner's own delegated cgroup (--delegated-cgroup)
    hand,       // a runner started as root by hand at the root of the v2 tree: below "ostrel-run-exec" there
};

// A cgroup of the run's own, "run.PID" (PID the runner's): below the
// runner's delegated v2 cgroup, beside "runner", the leaf the runner moves
// itself into (a cgroup that passes controllers down may hold no process
// itself); or, for a runner started as root by hand whose cgroup is the
// root of the v2 tree it sees, below "ostrel-run-exec" there (in any other
// cgroup it makes none: that cgroup is a unit's or a session's, whose
// limits a run beside it would escape). The runner holds an
// exclusive flock on its directory while it lives: a "run.*" whose lock is
// free and whose PID is no runner is an earlier runner's leftover, killed
// and removed by the next. The sandbox joins it between fork and exec
// through `procs`. The destructor ends what is left in it and removes it.
struct RunCgroup {
    RunCgroup() = default;
    RunCgroup(RunCgroup const&) = delete;
    RunCgroup& operator=(RunCgroup const&) = delete;
    ~RunCgroup();

    // Opened when it is made, relative to `dir`, as a runner started as
    // root may no longer open them once it has given root up.
    Fd parent;      // where it was made
    Fd dir;         // the run's, flock'ed
    Fd procs;       // the run's cgroup.procs, open for writing
    Fd kill;        // its cgroup.kill, open for writing; -1 before kernel 5.14
    Fd memory_max;  // memory.max, memory.swap.max and pids.max, open for
    Fd swap_max;    // writing where the controller is passed down to it
    Fd pids_max;
    Fd cpu_stat;          // cpu.stat, open for reading where the cpu controller is passed down
    std::string name;     // "run.PID"
    bool hybrid = false;  // v1 holds the memory controller: it never reaches the v2 tree
    bool ended = false;
    bool end_tried = false;  // end_run_cgroup ran: the destructor waits no more

    bool active() const { return dir.get() >= 0; }
};

// Makes the run's cgroup, and with `delegated` moves the runner into its
// leaf, passing the memory and pids controllers down where the parent has
// them. Earlier runners' leftovers there are killed and removed first.
// Empty, or the failure text; then `cgroup` stays inactive.
std::string make_run_cgroup(RunCgroup& cgroup, CgroupPlace place);
std::string make_run_cgroup(RunCgroup& cgroup, CgroupPlace place, std::string const& proc_cgroup,
                            CgroupMounts const& mounts);

// Whether the runner may place a child in the run's cgroup as it makes it
// (clone3's CLONE_INTO_CGROUP): the kernel allows that only to a process
// that may write the cgroup.procs of the common ancestor of its own cgroup
// and the run's, `parent`'s or one above it. A runner that made the cgroup
// as root and then gave root up may not, and a refused clone3 has already
// copied the runner's address space by the time it is refused.
bool may_be_born_in(RunCgroup const& cgroup);

// The processes of the sandbox's own that `tasks` does not count: the
// anchor bubblewrap starts below, bubblewrap, its init, and the program
// itself. (Where the kernel refuses the anchor's namespaces the run has
// one task more than asked.)
inline constexpr int sandbox_tasks = 4;

// Writes the cgroup-held limits into the run's cgroup before the program
// exists: memory.max and memory.swap.max 0 for memory_mb, pids.max for
// tasks; cpu_ms needs the cpu controller, and the runner watches cpu.stat.
// Empty, or the refusal's detail, "limits: KEY: why", naming the first
// limit it cannot hold; `no_cgroup` says why the run has no cgroup of its
// own when it has none.
std::string hold_limits(RunCgroup& cgroup, kernel::run_frame::RunLimits const& limits,
                        std::string const& no_cgroup);

// The CPU time all the run's processes have had, in microseconds, from
// its cpu.stat; -1 when it cannot be read.
long long run_cgroup_cpu_us(RunCgroup const& cgroup);

// Kills every process of the run's cgroup and waits for it to be empty: up
// to `killed_wait_ms` once cgroup.kill took the kill, else `grace_ms`.
// Empty when it is; else "the run's cgroup did not empty", or "the run's
// cgroup is gone" when it was removed under the runner. Either way it is
// not waited for again.
std::string end_run_cgroup(RunCgroup& cgroup, int grace_ms, int killed_wait_ms);

// Whether a run's cgroup on this host can hold a limit that needs
// `controller` ("memory", "pids"), as far as the top of the v2 tree shows:
// empty when it can, else why not ("no memory controller in the cgroup v2
// tree (hybrid layout)").
std::string controller_missing(char const* controller);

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
