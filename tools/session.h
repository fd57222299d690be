// The orvo's side of one run, shared by the operator tools: where the
// runner is, and frames to and from it.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <sys/types.h>

#include "frame/frame.h"
#include "run/fd.h"

namespace ostrel::tools {

using kernel::run_frame::json;

// The runner beside this program, else the installed one.
std::string default_runner();

// A connection to one runner: a slot's socket, or a runner started here
// with a socket pair as its standard input and output.
struct Session {
    Session() = default;
    Session(Session const&) = delete;
    Session& operator=(Session const&) = delete;
    ~Session() { wait(); }

    runner::Fd fd;
    pid_t child = -1;  // the spawned runner, reaped by wait() or the destructor

    // Closes the connection and returns the exit status of a spawned runner
    // (-1 when connected, or not known).
    int wait();
};

// Waits for the child `pid`, through interruptions; false when the wait
// failed (`status` is then 0).
bool wait_child(pid_t pid, int& status);

// Empty on success, else why the runner cannot be reached.
std::string connect_runner(Session& s, std::string const& socket_path);
// With `foreign`, the runner starts with a child it did not make: `sleep
// foreign`, which its parent left it.
std::string spawn_runner(Session& s, std::string const& runner, std::string const& foreign = "");

// Paces the tries of a connection that a busy slot closed unanswered: a
// slot takes one connection at a time and drops new ones while the instance
// of the run before is still ending, a moment after that run's result.
// Nothing ran on such a connection (a runner answers before it starts
// anything), so it is tried again, pausing 50 ms doubling to 1 s, for 10 s.
struct DroppedRetry {
    std::chrono::steady_clock::time_point give_up =
        std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::chrono::milliseconds pause{50};

    // Pauses and says true while there is time for another try.
    bool again();
};

// Writes one frame whole.
bool send_frame(int fd, json const& frame);

// Blocks until a frame arrives; nothing at the end of the stream or when
// the stream is broken (then `error` says why).
std::optional<json> receive_frame(int fd, kernel::run_frame::Reader& reader, std::string& error);

// Directory of the running program.
std::string self_dir();

// What ostrel-run-check runs in the sandbox: tools/containment-check.py.
extern char const containment_script[];

// A member of a received object that must be a whole number, or `otherwise`.
long number(json const& object, char const* key, long otherwise);

// A member that must be text, or "".
std::string text(json const& object, char const* key);

using kernel::run_frame::base64_decode;

// `text` with every byte that breaks UTF-8 replaced, fit for a frame.
std::string valid_utf8(std::string const& text);

}  // namespace ostrel::tools
