// The state of one --socket-protocol run, by lifetime: what the request
// fixed, what set-up made before the start, what the loop changes while
// the sandbox runs, and how the run ended. The steps (run.cc), the loop
// (run_loop.cc) and the end (run_result.cc) share it.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include <sys/resource.h>

#include "frame/frame.h"
#include "relay/relay.h"
#include "run/cgroup.h"
#include "run/fd.h"
#include "run/file_transfer.h"
#include "run/orvo_out.h"
#include "run/sandbox_process.h"
#include "run/tools.h"
#include "run/verdict.h"

namespace ostrel::runner {

using Clock = std::chrono::steady_clock;

// What the request fixed; set once when it is taken.
struct RunRequest {
    kernel::run_frame::json frame;
    std::vector<std::string> command;
    int timeout_s = 0;
    bool tools = false;
    bool want_usage = false;
    kernel::run_frame::RunLimits limits;
};

// What set-up made before the program starts.
struct RunSetup {
    bool delegated_cgroup = false;  // the runner's cgroup is its own to divide
    bool require_landlock = false;  // refuse runs that no Landlock domain would hold
    int landlock_abi = 0;           // the domain the entry helper enters; 0 for none
    Fd signals;                     // the ending signals, from the first step on
    Files files;                    // the request's files and how they move
    ToolSocket tool_socket;
    std::vector<std::string> extra_args;
    std::vector<std::string> bwrap;
    Fd seccomp_fd;
    Fd env_fd;  // the options that set the request's env, which bubblewrap reads
    StartPipes start_pipes;
    Fd out_w, err_w;               // the program's ends of the output pipes
    RunCgroup cgroup;              // the run's own, where it could be made
    std::string no_cgroup;         // why there is none
    SharedCgroup shared;           // without it: the runner's cgroup,
    bool alone_in_cgroup = false;  // whether the runner was alone there
    long oom_before = -1;          // and its kill count, when it was
};

// One accepted program connection on the tool socket.
struct ToolConn {
    Fd fd;
    kernel::run_frame::Reader reader{kernel::run_frame::program_frame_limit};
    std::string send_buffer;  // encoded frames the socket has not taken yet
};

// What changes while the sandbox runs.
struct RunLive {
    Fd out_r, err_r;  // the runner's ends of the output pipes, closed after the sandbox ends
    Sandbox sandbox;
    bool sandbox_started = false;
    Clock::time_point started, deadline;
    kernel::run_frame::Reader orvo_reader{kernel::run_frame::orvo_frame_limit};
    kernel::run_frame::ToolRelay relay{""};
    std::map<int, ToolConn> conns;
    int next_conn = 1;
    OrvoOut to_orvo;
    std::size_t output_total = 0;  // forwarded, up to the cap
    std::size_t output_bytes = 0;  // written by the program, cap or not
    std::string err_head;          // the first of standard error: bubblewrap's message, if it failed
    std::string err_tail;          // the last of standard error the cap held back, up to err_tail_cap
    bool output_cut = false;       // the cap held some output back
    bool timed_out = false;
    // The limit the runner ended the run at: "cpu_limit" or
    // "output_limit"; null while none was passed.
    char const* killed = nullptr;
    Clock::time_point next_cpu_check;  // with cpu_ms: when cpu.stat is read next
    bool orvo_gone = false;
    int end_signal = 0;
    std::string protocol_error;

    bool ending() const { return orvo_gone || to_orvo.gone() || end_signal != 0 || !protocol_error.empty(); }
    bool output_open() const { return out_r.get() >= 0 || err_r.get() >= 0; }
};

// How the run ended. The result frame and the journal line are both made
// from this one record.
struct RunOutcome {
    bool settled = false;  // filled in once the sandbox was ended
    int exit = -1;         // the program's status, or the start failure's
    std::string start_error;
    bool timed_out = false;
    bool truncated = false;  // output held back by the cap, or frames dropped
    std::string protocol_error;
    long tool_calls = -1;  // with tools: the calls the orvo was sent
    EndVerdict verdict;    // what killed the program, and the memory kills
    CgroupCounts counts;   // the run's cgroup's, taken at its end
    rusage usage{};
    Clock::time_point ended;  // when the sandbox was ended
    long long wall_ms = 0;    // from the program's start to then
    std::size_t output_bytes = 0;
    bool result_sent = false;
    std::string refusal;  // the refusal's error code, when refused
};

// Everything of one run. Members are destroyed in reverse order: the
// sandbox ends before the tool directory and the run's cgroup go.
struct Run {
    Clock::time_point connected;  // when the runner began
    Clock::time_point begun;      // when the request began to be read
    RunRequest request;
    RunSetup setup;
    RunLive live;
    RunOutcome outcome;
};

// A step's result when the run goes on; any other value is the exit status.
inline constexpr int go_on = -1;

inline int remaining_ms(Clock::time_point deadline) {
    auto const ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return ms > 0 ? static_cast<int>(ms) : 0;
}

}  // namespace ostrel::runner
