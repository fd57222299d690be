// The sandbox as processes: bubblewrap started, the sandbox's init learnt
// and held, the whole tree ended, and why a program that never started did
// not. The runner ends the sandbox whole, whatever the program did to it.
#pragma once

#include <string>

#include <sys/resource.h>
#include <sys/types.h>

#include "run/child_exec.h"
#include "run/fd.h"

namespace ostrel::runner {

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
// else. The destructor ends and reaps whatever of them is still running,
// unless end_sandbox tried already.
struct Sandbox {
    Sandbox() = default;
    Sandbox(Sandbox const&) = delete;
    Sandbox& operator=(Sandbox const&) = delete;
    ~Sandbox();

    pid_t pid = -1;  // bubblewrap, until reaped
    Fd pidfd;        // readable once bubblewrap has ended
    int status = 0;  // wait status, valid once `reaped`
    bool reaped = false;
    bool wait_failed = false;     // the status is not known
    bool ended = false;           // end_sandbox saw every process of the run end
    bool end_tried = false;       // end_sandbox ran, whatever it saw
    int exec_error = 0;           // errno of a failed exec of bubblewrap
    int cgroup_error = 0;         // errno of a failed move into the run's cgroup
    bool cloned = false;          // started by clone3, not by vfork
    bool born_in_cgroup = false;  // made in the run's cgroup by clone3, not moved into it
    bool anchored = false;        // `pid` is the anchor: pid 1 of a pid namespace with bubblewrap below it
    AnchorStep anchor_step = AnchorStep::none;  // a step of the anchor's own that failed before bubblewrap
    int anchor_error = 0;                       // and its errno
    Fd anchor_report;  // anchored: its AnchorReport, once bubblewrap ended or never started
    bool anchor_reaped = false;
    pid_t init_pid = -1;  // the sandbox's init, once bubblewrap said so
    Fd init_pidfd;
    Fd bwrap_report;         // read end of bubblewrap's JSON status
    std::string bwrap_said;  // what came from it so far, bounded
    Fd enter_report;         // read end of the entry helper's report
    rusage usage{};          // bubblewrap's and every reaped process's below it
};

// Starts bubblewrap as start_child says. When exec fails the errno ends in
// `sandbox.exec_error` and the child exits 125; when the child cannot join
// the cgroup, in `sandbox.cgroup_error`. The pipes' read ends move into
// `sandbox`, their write ends are closed here. Empty, or the failure text
// when no child could be made.
std::string start_sandbox(SandboxStart const& start, StartPipes& pipes, Sandbox& sandbox);

// How long bubblewrap may take to name the sandbox's init: it does so
// right after making it, before anything of the program runs.
inline constexpr int init_report_wait_ms = 5000;

// Waits up to `timeout_ms` for bubblewrap to name the sandbox's init, and
// holds the init by a pidfd. Without an answer
// (bubblewrap failed before it made one, or was slow) end_sandbox asks
// again once bubblewrap is gone.
void learn_init(Sandbox& sandbox, int timeout_ms);

// Holds the init that bubblewrap named by a pidfd, once it is sure the pid
// still is that process: anchored, the one child of the anchor's one
// child (bubblewrap); else bubblewrap's child, or, bubblewrap gone, the
// runner's child in another pid namespace. `proc` is where /proc is read.
void hold_init(Sandbox& sandbox, std::string const& proc);

// Waits up to `timeout_ms` for bubblewrap to end and reaps it (anchored:
// learns its status from the anchor). Whether it is reaped.
bool wait_sandbox(Sandbox& sandbox, int timeout_ms);

// The descriptor that becomes readable when bubblewrap has ended.
int sandbox_end_fd(Sandbox const& sandbox);

// How long the runner waits for the kernel to end processes it killed:
// a fork bomb's thousands, taken apart on a loaded host, outlast any grace.
inline constexpr int killed_end_wait_ms = 20000;

// Kills the sandbox's init (which ends its whole pid namespace) and
// bubblewrap, reaps bubblewrap and, when it became the runner's child, the
// init, and waits for the init's end. Children the runner did not make are
// reaped when they have exited, never signalled or waited for. The anchor
// has half of `grace_ms` to end by itself before it is killed; a process
// the runner has killed is waited for up to `killed_wait_ms`, one it could
// not kill up to `grace_ms`. Empty once both are gone; "the sandbox did not
// end" when one still is after that. Either way it is not tried again.
std::string end_sandbox(Sandbox& sandbox, int grace_ms, int killed_wait_ms);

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
    bool silent = false;         // bubblewrap ended before the program and said nothing
};
StartFailure start_failure(Sandbox& sandbox, std::string const& bwrap_stderr, std::string const& command);

}  // namespace ostrel::runner
