// Process hygiene of a run: the identity the runner works under, the
// descriptors and signals a sandbox starts with, and the sandbox process
// tree, which the runner ends whole, whatever the program did to it.
#pragma once

#include <csignal>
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

// When the effective uid is 0: no supplementary groups, then gid and uid
// `unprivileged_id`, each checked. Empty on success (or when not root),
// else "dropping root: <step>: <error>".
std::string drop_root();

// Makes the runner the reaper of every orphan below it, so that a sandbox
// whose bubblewrap is gone still belongs to the runner. Empty, or the error.
std::string become_subreaper();

// Closes every descriptor the process inherited or opened above 2 but
// `keep` (-1 keeps none): close_range when the kernel has it, else each
// entry of /proc/self/fd. It runs between vfork and exec, where no failure
// text can be made: 0, or minus the errno of the failure, after which
// unknown descriptors may still be open. Async-signal-safe: it allocates
// nothing.
int close_inherited_fds(int keep);

// Signals that end a run early, as when the orvo is gone: what systemctl
// stop, RuntimeMaxSec= and a terminal send.
inline constexpr int end_signals[] = {SIGTERM, SIGINT, SIGHUP};

// Blocks `end_signals` and opens `signals`, a descriptor that reads them.
// Empty on success, else the failure text.
std::string open_end_signals(Fd& signals);

// The signal number waiting on `signals`, or 0 when none.
int take_end_signal(int signals);

// One started bubblewrap, with the pid namespace below it. The destructor
// ends and reaps whatever is still running.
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
    bool ended = false;        // end_sandbox found nothing of the run left
    rusage usage{};            // bubblewrap's and every reaped process's below it
};

// Everything the child needs, prepared before it starts: the child
// allocates nothing.
struct SandboxStart {
    char* const* argv = nullptr;  // null-terminated; argv[0] is the path
    bool null_in = false;         // standard input from /dev/null, else kept
    int out = -1;                 // descriptor for standard output, -1 to keep 1
    int err = -1;                 // for standard error, -1 to keep 2
    int keep = -1;                // the one descriptor above 2 it passes on
    int in = -1;                  // without null_in: descriptor for standard input, -1 to keep 0
};

// Starts bubblewrap without copying the runner (vfork), with default signal
// dispositions, an empty mask, an empty environment and only the standard
// streams and `keep` open. When exec fails the child writes
// "ostrel-run-exec: exec bwrap: <reason>" to its standard error and exits
// 125. Empty, or the failure text when no child could be made.
std::string start_sandbox(SandboxStart const& start, Sandbox& sandbox);

// Waits up to `timeout_ms` for bubblewrap to end and reaps it. Whether it
// is reaped.
bool wait_sandbox(Sandbox& sandbox, int timeout_ms);

// Kills bubblewrap if it still runs and reaps it, then kills and reaps
// every process of the run that outlived it (the runner is their reaper;
// killing the pid namespace's init ends all of the namespace). Empty when no
// process of the run is left; "the sandbox did not end" when one still is
// after `grace_ms`.
std::string end_sandbox(Sandbox& sandbox, int grace_ms);

// The exit code a wait status stands for: the status, 128 + the signal, or
// -1 for anything else (and for a failed wait).
int exit_code(Sandbox const& sandbox);

}  // namespace ostrel::runner
