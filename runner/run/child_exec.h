// The code between vfork (or clone3) and bubblewrap's exec. A vfork child
// shares the runner's memory and stack until it executes, so everything
// here is async-signal-safe: system calls on what the parent prepared,
// no allocation, no lock. This header and its source include no
// allocating header; a test of `make test` checks both that and the
// object's undefined symbols.
#pragma once

#include <cstddef>

#include <sys/types.h>

namespace ostrel::runner {

// Everything the child needs, prepared before it starts: the child
// allocates nothing.
struct SandboxStart {
    char* const* argv = nullptr;         // null-terminated; argv[0] is the path
    bool null_in = false;                // standard input from /dev/null, else kept
    int out = -1;                        // descriptor for standard output, -1 to keep 1
    int err = -1;                        // for standard error, -1 to keep 2
    int keep[5] = {-1, -1, -1, -1, -1};  // descriptors above 2 it passes on, -1 for none
    int cgroup_dir = -1;                 // the run's cgroup, which the child is born in; -1 for none
    int cgroup = -1;  // its cgroup.procs, which the child joins where it cannot be born there
};

// The anchor's one report to the runner, written once bubblewrap has been
// reaped, or at once when bubblewrap could not be started: the step that
// failed and its errno (`none` and 0 once bubblewrap ran), and bubblewrap's
// wait status.
enum class AnchorStep : int {
    none,
    cgroup,     // joining the run's cgroup
    setgroups,  // writing its maps: /proc/self/setgroups,
    gid_map,    // gid_map
    uid_map,    // and uid_map
    fork,       // vfork of bubblewrap
    exec,       // exec of bubblewrap
};
struct AnchorReport {
    AnchorStep step = AnchorStep::none;
    int error = 0;
    int status = 125 << 8;
};

// What anchoring bubblewrap takes, made before the child starts: the
// runner's pidfd, and the identity maps of the new user namespace
// ("UID UID 1\n", big enough for any two ids) with their lengths.
struct AnchorMaps {
    int runner = -1;
    char uid_map[32] = {};
    char gid_map[32] = {};
    int uid_map_length = 0;
    int gid_map_length = 0;
};

// Closes every descriptor the process inherited or opened above 2 but the
// `count` ones of `keep`, which is sorted: close_range when the kernel has
// it, else each entry of /proc/self/fd. 0, or minus the errno of the
// failure, after which unknown descriptors may still be open.
int close_inherited_fds(int const* keep, std::size_t count);
inline int close_inherited_fds(int keep) {
    return close_inherited_fds(&keep, keep < 0 ? 0 : 1);
}

// A started child: its pid, or -1 with the fork's errno in `error`; the
// errno of a failed exec of bubblewrap or of a failed move into the run's
// cgroup, after which the child exited 125.
struct ChildStarted {
    pid_t pid = -1;
    int error = 0;
    int exec_error = 0;
    int cgroup_error = 0;
    bool cloned = false;          // made by clone3, not vfork'ed
    bool anchored = false;        // bubblewrap runs below an anchor (`pid`) of its own pid namespace
    bool born_in_cgroup = false;  // made in the run's cgroup by the kernel, not moved into it
    int report = -1;              // anchored: the anchor's report (an AnchorReport), for the caller to own
};

// Starts bubblewrap with default signal dispositions, an empty mask, an
// empty environment and only the standard streams and `keep` open (and
// inherited across exec). Where the kernel lets it, bubblewrap is pid 1 of
// a pid namespace of its own (in a user namespace that maps the runner's
// ids to themselves), with SIGKILL as its parent-death signal, armed before
// exec and checked against a runner that died before it was: whenever the
// runner dies, bubblewrap dies, and with it, as the kernel ends a pid
// namespace whose first process is gone, every process below it, even one
// that bubblewrap had made and not yet told to die with it. Without a cgroup of the run's own, without
// copying the runner (vfork). With one, the child is born in it (clone3's CLONE_INTO_CGROUP, a copy of the
// runner that the kernel makes in the run's cgroup): moving a process between cgroups waits for an RCU grace
// period on many kernels, milliseconds at every run. Where clone3 cannot make it there (the kernel checks
// the caller's own right to the cgroup, which a runner that made it as root and gave root up no longer has),
// the anchor moves itself into it through `start.cgroup` before anything else, and without an anchor the
// vfork child does: bubblewrap and everything below it are always born in the run's cgroup. Returns once the
// child has executed or ended. `maps` null, or without the runner's pidfd: never anchored.
ChildStarted start_child(SandboxStart const& start, AnchorMaps const* maps = nullptr);

}  // namespace ostrel::runner
