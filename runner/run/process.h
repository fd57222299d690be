// Process hygiene of a run: the identity the runner works under, the
// descriptors and signals a sandbox starts with, and the sandbox process
// tree, which the runner ends whole, whatever the program did to it.
#pragma once

#include <csignal>
#include <cstddef>
#include <string>

#include <sys/resource.h>
#include <sys/types.h>

#include "run/fd.h"

namespace ostrel::runner {

// The identity a runner started as root works under. 65534 is the
// conventional "nobody": no file on a Debian host belongs to it, so the
// sandbox, whose uid 0 maps to the runner's uid, never holds host root
// (the kernel lets global uid 0 write /proc/sys without any capability).
// The systemd units reach the same end with a dynamic user.
inline constexpr uid_t unprivileged_id = 65534;

// When any of the real, effective or saved uids is 0: no supplementary
// groups, then all three gids and all three uids `unprivileged_id`. Any
// other caller gives up its supplementary groups where it may. Either way
// none of the six ids may be 0 afterwards. Empty on success, else
// "dropping root: <step>: <error>" or what was found wrong.
std::string drop_root();

// Makes the runner the reaper of every orphan below it, so that a sandbox
// whose bubblewrap is gone still belongs to the runner. Empty, or the error.
std::string become_subreaper();

// Closes every descriptor the process inherited or opened above 2 but the
// `count` ones of `keep`, which is sorted: close_range when the kernel has
// it, else each entry of /proc/self/fd. It runs between vfork and exec,
// where no failure text can be made: 0, or minus the errno of the failure,
// after which unknown descriptors may still be open. Async-signal-safe: it
// allocates nothing.
int close_inherited_fds(int const* keep, std::size_t count);
inline int close_inherited_fds(int keep) {
    return close_inherited_fds(&keep, keep < 0 ? 0 : 1);
}

// Whether `sig` ends the run as SIGTERM does: every signal whose default
// action ends the process and that a process may catch, but SIGPIPE, which
// the protocol run ignores (a lost orvo shows as a failed write).
bool ends_the_run(int sig);

// Blocks every signal that ends the run and opens `signals`, a descriptor
// that reads them. Empty on success, else the failure text.
std::string open_end_signals(Fd& signals);

// The signal number waiting on `signals`, or 0 when none.
int take_end_signal(int signals);

// The pipes on which a starting sandbox reports back: bubblewrap's JSON
// status (the sandbox init's pid) and the entry helper's report. The read
// ends stay with the runner, the write ends go to bubblewrap; all are
// close-on-exec in the runner.
struct StartPipes {
    Fd bwrap_r, bwrap_w;
    Fd enter_r, enter_w;
};

// Makes both pipes. Empty, or "pipe: <error>".
std::string open_start_pipes(StartPipes& pipes);

// One started bubblewrap, with the pid namespace below it. The run's
// processes are known by identity: bubblewrap, its child the sandbox's
// init (whose death ends every process of the namespace), and nothing
// else. The destructor ends and reaps whatever of them is still running.
struct Sandbox {
    Sandbox() = default;
    Sandbox(Sandbox const&) = delete;
    Sandbox& operator=(Sandbox const&) = delete;
    ~Sandbox();

    pid_t pid = -1;  // bubblewrap, until reaped
    Fd pidfd;        // readable once bubblewrap has ended
    int status = 0;  // wait status, valid once `reaped`
    bool reaped = false;
    bool wait_failed = false;  // the status is not known
    bool ended = false;        // end_sandbox saw every process of the run end
    int exec_error = 0;        // errno of a failed exec of bubblewrap
    int cgroup_error = 0;      // errno of a failed move into the run's cgroup
    pid_t init_pid = -1;       // the sandbox's init, once bubblewrap said so
    Fd init_pidfd;
    Fd bwrap_report;         // read end of bubblewrap's JSON status
    std::string bwrap_said;  // what came from it so far, bounded
    Fd enter_report;         // read end of the entry helper's report
    rusage usage{};          // bubblewrap's and every reaped process's below it
};

// Everything the child needs, prepared before it starts: the child
// allocates nothing.
struct SandboxStart {
    char* const* argv = nullptr;     // null-terminated; argv[0] is the path
    bool null_in = false;            // standard input from /dev/null, else kept
    int out = -1;                    // descriptor for standard output, -1 to keep 1
    int err = -1;                    // for standard error, -1 to keep 2
    int keep[4] = {-1, -1, -1, -1};  // descriptors above 2 it passes on, -1 for none
    int in = -1;                     // without null_in: descriptor for standard input, -1 to keep 0
    int cgroup_dir = -1;             // the run's cgroup, which the child is born in; -1 for none
    int cgroup = -1;                 // its cgroup.procs, which the child joins where it cannot be born there
};

// Starts bubblewrap with default signal dispositions, an empty mask, an
// empty environment and only the standard streams and `keep` open (and
// inherited across exec). Without a cgroup of the run's own, without copying
// the runner (vfork). With one, the child is born in it (clone3's
// CLONE_INTO_CGROUP, a copy of the runner that the kernel makes in the run's
// cgroup): moving a process between cgroups waits for an RCU grace period
// on many kernels, milliseconds at every run; where clone3 fails, the vfork
// child moves itself. When exec fails the errno ends in
// `sandbox.exec_error` and the child exits 125; when the child cannot join
// the cgroup, in `sandbox.cgroup_error`. The pipes'
// read ends move into `sandbox`, their write ends are closed here. Empty, or
// the failure text when no child could be made.
std::string start_sandbox(SandboxStart const& start, StartPipes& pipes, Sandbox& sandbox);

// How long bubblewrap may take to name the sandbox's init: it does so
// right after making it, before anything of the program runs.
inline constexpr int init_report_wait_ms = 5000;

// Waits up to `timeout_ms` for bubblewrap to name the sandbox's init, and
// holds the init by a pidfd. Without an answer
// (bubblewrap failed before it made one, or was slow) end_sandbox asks
// again once bubblewrap is gone.
void learn_init(Sandbox& sandbox, int timeout_ms);

// Waits up to `timeout_ms` for bubblewrap to end and reaps it. Whether it
// is reaped.
bool wait_sandbox(Sandbox& sandbox, int timeout_ms);

// Kills the sandbox's init (which ends its whole pid namespace) and
// bubblewrap, reaps bubblewrap and, when it became the runner's child, the
// init, and waits for the init's end. Children the runner did not make are
// reaped when they have exited, never signalled or waited for. Empty once
// both are gone; "the sandbox did not end" when one still is after
// `grace_ms`.
std::string end_sandbox(Sandbox& sandbox, int grace_ms);

// The exit code a wait status stands for: the status, 128 + the signal, or
// -1 for anything else (and for a failed wait).
int exit_code(Sandbox const& sandbox);

// When the program never started: its exit status (125 the sandbox could
// not be set up, 126 the command could not be executed, 127 not found) and
// a one-line reason. Learnt once the sandbox has ended, from the failed
// exec of bubblewrap and the entry helper's report; `bwrap_stderr`, what
// bubblewrap wrote first on its standard error, gives the reason when the
// helper was never reached; `command` is the program's first word.
struct StartFailure {
    int status = 0;  // 0 when the program started
    std::string reason;
    bool said_by_bwrap = false;  // the reason is bubblewrap's own message
};
StartFailure start_failure(Sandbox& sandbox, std::string const& bwrap_stderr, std::string const& command);

}  // namespace ostrel::runner
