#include "run/run.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <deque>
#include <map>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "frame/files.h"
#include "frame/frame.h"
#include "policy/sandbox.h"
#include "relay/relay.h"
#include "run/cgroup.h"
#include "run/failure.h"
#include "run/fd.h"
#include "run/files.h"
#include "run/journal.h"
#include "run/process.h"
#include "run/sandbox_command.h"
#include "run/tools.h"

namespace ostrel::runner {
namespace {

using kernel::run_frame::check_request;
using kernel::run_frame::encode;
using kernel::run_frame::json;
using kernel::run_frame::put;
using kernel::run_frame::Reader;
using kernel::run_frame::refuse;
using kernel::run_frame::ToolRelay;
using Clock = std::chrono::steady_clock;

constexpr auto request_wait = std::chrono::seconds(5);
constexpr long ns_per_ms = 1000000;
// Frames waiting for the orvo beyond which the runner takes no more program
// output or tool calls: an orvo that stops reading holds the program, not
// the runner's memory.
constexpr std::size_t orvo_backlog_cap = 262144;
// Once the run is over, the frames still waiting and the result frame go
// out as long as the orvo takes at least `floor_rate` bytes a second:
// frames that rate would not carry in time are dropped from the tail,
// whole, and the runner gives up `result_grace` after the last of them
// would have gone.
constexpr long long floor_rate = 65536;
constexpr auto result_grace = std::chrono::seconds(1);
// A Unix socket reports POLLOUT only once three quarters of its buffer are
// free, while a write succeeds as soon as any room is there: the last
// frames are tried this often as well, so that the runner's progress
// follows the orvo's reading.
constexpr int result_retry_ms = 100;
// The most one write to the orvo takes: the socket then never holds more
// than this beyond its buffer, nor a piece larger than this that the orvo
// must read whole before the kernel frees its room.
constexpr std::size_t orvo_write_max = 32768;
// How long ending the sandbox may take before the runner gives up on it.
constexpr int sandbox_end_grace_ms = 2000;
// Answers a connection may have waiting: one full orvo frame for every call
// it may have open, with its prefix.
constexpr std::size_t send_buffer_cap =
    kernel::run_frame::max_open_calls * (std::size_t{kernel::run_frame::orvo_frame_limit} + 4);
// A step's result when the run goes on; any other value is the exit status.
constexpr int go_on = -1;

// A frame in the queue to the orvo, the first perhaps partly written.
struct QueuedFrame {
    std::size_t size;
    bool tool_call;
};

// One accepted program connection on the tool socket.
struct ToolConn {
    Fd fd;
    Reader reader{kernel::run_frame::program_frame_limit};
    std::string send_buffer;  // encoded frames the socket has not taken yet
};

// Everything of one run. Members are destroyed in reverse order: the
// sandbox ends before the tool directory goes.
struct Run {
    // The request.
    json request;
    std::vector<std::string> command;
    int timeout_s = 0;
    bool tools = false;
    bool want_usage = false;
    bool delegated_cgroup = false;  // the runner's cgroup is its own to divide
    Clock::time_point begun;        // when the request began to be read

    // Prepared before the start.
    Fd signals;
    Files files;
    ToolSocket tool_socket;
    std::vector<std::string> extra_args;
    ToolRelay relay{""};
    std::vector<std::string> bwrap;
    Fd seccomp_fd;
    StartPipes start_pipes;
    Fd out_r, out_w, err_r, err_w;
    RunCgroup cgroup;              // the run's own, where it could be made
    SharedCgroup shared;           // without it: the runner's cgroup,
    bool alone_in_cgroup = false;  // whether the runner was alone there
    long oom_before = -1;          // and its kill count, when it was
    CgroupCounts counts;           // the run's cgroup's, once the run ended

    // While it runs.
    Sandbox sandbox;
    bool sandbox_started = false;
    Clock::time_point connected, started, deadline, ended;
    Reader orvo_reader{kernel::run_frame::orvo_frame_limit};
    std::map<int, ToolConn> conns;
    int next_conn = 1;
    std::string to_orvo;             // encoded frames standard output has not taken yet
    std::deque<QueuedFrame> queued;  // the frames in `to_orvo`, oldest first
    std::size_t head_written = 0;    // bytes of the oldest already written
    int dropped_calls = 0;           // tool calls dropped unsent at the end
    std::size_t output_total = 0;    // forwarded, up to the cap
    std::size_t output_bytes = 0;    // written by the program, cap or not
    std::string err_head;            // the first of standard error: bubblewrap's message, if it failed
    bool truncated = false;
    bool timed_out = false;
    bool orvo_gone = false;
    int end_signal = 0;
    std::string protocol_error;

    // How it ended, for the journal.
    std::string refusal;  // the refusal's error code
    bool result_sent = false;
    bool start_error = false;
    bool memory_killed = false;
    int result_exit = -1;

    bool ending() const { return orvo_gone || end_signal != 0 || !protocol_error.empty(); }
    bool output_open() const { return out_r.get() >= 0 || err_r.get() >= 0; }
};

long remaining_ns(Clock::time_point deadline) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now()).count());
}

int remaining_ms(Clock::time_point deadline) {
    return static_cast<int>(std::max(0L, remaining_ns(deadline) / ns_per_ms));
}

// --- Frames to the orvo -----------------------------------------------------

// Writes as much of `data` as standard output takes now, without waiting;
// how much went. A failed write means the orvo is gone.
std::size_t write_now(Run& run, char const* data, std::size_t n) {
    std::size_t done = 0;
    while (done < n && !run.orvo_gone) {
        ssize_t const r = write(1, data + done, std::min(n - done, orvo_write_max));
        if (r > 0)
            done += static_cast<std::size_t>(r);
        else if (r < 0 && errno == EINTR)
            continue;
        else if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        else
            run.orvo_gone = true;
    }
    return done;
}

// Writes what is queued as far as standard output takes it now.
void flush_orvo(Run& run) {
    std::size_t const n = write_now(run, run.to_orvo.data(), run.to_orvo.size());
    run.to_orvo.erase(0, n);
    run.head_written += n;
    while (!run.queued.empty() && run.head_written >= run.queued.front().size) {
        run.head_written -= run.queued.front().size;
        run.queued.pop_front();
    }
}

// Sends a frame after what is queued; while nothing is, straight from the
// frame, so that a reading orvo costs no copy.
void send_to_orvo(Run& run, std::string const& frame, bool tool_call = false) {
    std::size_t const sent = run.to_orvo.empty() ? write_now(run, frame.data(), frame.size()) : 0;
    if (sent == frame.size())
        return;
    if (run.queued.empty())
        run.head_written = sent;
    run.to_orvo.append(frame, sent);
    run.queued.push_back({frame.size(), tool_call});
}

// Drops the newest queued frame of which nothing is written yet: a frame
// is never cut. False when there is none.
bool drop_newest(Run& run) {
    if (run.queued.empty() || (run.queued.size() == 1 && run.head_written > 0))
        return false;
    QueuedFrame const last = run.queued.back();
    run.to_orvo.resize(run.to_orvo.size() - last.size);
    run.queued.pop_back();
    run.truncated = true;
    if (last.tool_call)
        ++run.dropped_calls;
    return true;
}

// Writes what is queued, waiting for standard output until `until`. True
// when all of it went out.
bool flush_orvo_by(Run& run, Clock::time_point until) {
    for (flush_orvo(run); !run.to_orvo.empty() && !run.orvo_gone; flush_orvo(run)) {
        pollfd p{1, POLLOUT, 0};
        int const ms = remaining_ms(until);
        if (ms <= 0 || (poll(&p, 1, ms) < 0 && errno != EINTR))
            return false;
    }
    return run.to_orvo.empty() && !run.orvo_gone;
}

// --- Before the start -------------------------------------------------------

// Sends one refusal frame; the run ends with status 2.
int refuse_run(Run& run, std::string const& error, std::string const& detail) {
    refuse(error, detail);
    run.refusal = error;
    return 2;
}

// The runner's own footing: SIGPIPE ignored, root given up, the reaper of
// the run's processes, the ending signals read from a descriptor.
int set_up_process(Run& run) {
    std::signal(SIGPIPE, SIG_IGN);
    // Before root is given up: a runner started as root opens what it needs
    // of the cgroup now.
    if (run.delegated_cgroup)
        if (std::string const why = make_run_cgroup(run.cgroup); !why.empty())
            std::fprintf(stderr,
                         "ostrel-run-exec: no cgroup of the run's own, counting in the runner's: %s\n",
                         why.c_str());
    std::string failure = drop_root();
    if (failure.empty())
        failure = become_subreaper();
    if (failure.empty())
        failure = open_end_signals(run.signals);
    if (!failure.empty()) {
        return refuse_run(run, "helper_failed", failure);
    }
    return go_on;
}

// Reads one request frame within 5 seconds and checks it. Refuses, or ends
// silently when the orvo went away or a signal came.
int take_request(Run& run) {
    Reader reader(kernel::run_frame::request_limit);
    run.begun = Clock::now();
    auto const deadline = run.begun + request_wait;
    char buf[read_chunk];
    for (;;) {
        if (auto frame = reader.next()) {
            if (std::string const detail = check_request(*frame); !detail.empty()) {
                return refuse_run(run, "bad_request", detail);
            }
            run.request = std::move(*frame);
            run.command = run.request.at("argv").get<std::vector<std::string>>();
            run.timeout_s = run.request.at("timeout_s").get<int>();
            run.tools = run.request.value("tools", false);
            run.want_usage = run.request.value("usage", false);
            read_files_request(run.request, run.files);
            if (run.files.wanted)
                run.files.early = std::move(reader.buffer);
            return go_on;
        }
        if (!reader.error.empty()) {
            return refuse_run(run, "bad_request", reader.error);
        }
        long const remaining = remaining_ns(deadline);
        pollfd p[2] = {{0, POLLIN, 0}, {run.signals.get(), POLLIN, 0}};
        if (remaining < ns_per_ms || poll(p, 2, static_cast<int>(remaining / ns_per_ms)) <= 0) {
            return refuse_run(run, "bad_request", "no request frame within 5 s");
        }
        if (int const sig = take_end_signal(run.signals.get()); sig != 0) {
            run.end_signal = sig;
            return 128 + sig;
        }
        if (p[0].revents == 0)
            continue;
        ssize_t const n = read(0, buf, sizeof buf);
        if (n > 0)
            reader.feed(buf, static_cast<std::size_t>(n));
        else if (n == 0 || errno != EINTR)
            return 2;  // the orvo went away: nothing to answer
    }
}

// With tools: the tool directory, its socket, module and command, and the
// relay that checks the traffic.
int prepare_tools(Run& run) {
    if (!run.tools)
        return go_on;
    if (std::string const detail = set_up_tools(run.request, run.tool_socket, run.extra_args);
        !detail.empty()) {
        return refuse_run(run, "helper_failed", detail);
    }
    run.relay = ToolRelay(run.tool_socket.nonce);
    return go_on;
}

// bubblewrap's command line with the filter's memory file, and the pipes.
int prepare_sandbox(Run& run, FilterImage const& filter) {
    std::string failure = open_start_pipes(run.start_pipes);
    SandboxEntry entry{enter_helper(), run.start_pipes.bwrap_w.get(), run.start_pipes.enter_w.get(), {}};
    // With files, the sandbox's first process is the work gate, which
    // then becomes the entry helper.
    if (run.files.wanted)
        entry.before = work_gate_words();
    for (auto& word : setenv_args(kernel::run_frame::request_env(run.request)))
        run.extra_args.push_back(std::move(word));
    if (failure.empty())
        failure = sandbox_command(filter, run.command, run.extra_args, run.bwrap, run.seccomp_fd, entry);
    if (!failure.empty()) {
        return refuse_run(run, "helper_failed", failure);
    }
    if (std::size_t const most = max_command_words(run.bwrap, run.command.size());
        run.command.size() > most) {
        return refuse_run(run, "bad_request", "argv: at most " + std::to_string(most) + " words");
    }
    if (run.files.wanted && !(failure = open_gate(run.files)).empty()) {
        return refuse_run(run, "helper_failed", failure);
    }
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        return refuse_run(run, "helper_failed", step_failed("pipe"));
    }
    run.out_r = Fd(out[0]);
    run.out_w = Fd(out[1]);
    if (pipe2(err, O_CLOEXEC) != 0) {
        return refuse_run(run, "helper_failed", step_failed("pipe"));
    }
    run.err_r = Fd(err[0]);
    run.err_w = Fd(err[1]);
    return go_on;
}

// With files: the declared files into /work, the program still held at
// the work gate. Every failure is a refusal; ending the sandbox then takes
// its /work, and all that was written, with it.
int take_files_in(Run& run) {
    auto const deadline =
        run.begun + std::chrono::milliseconds(kernel::run_frame::transfer_ms(declared_bytes(run.files)));
    FilesIntake const intake = take_files(run.files, run.signals.get(), deadline);
    switch (intake.end) {
    case FilesIntake::End::done:
        break;
    case FilesIntake::End::refused:
        return refuse_run(run, intake.error, intake.detail);
    case FilesIntake::End::orvo_gone:
        return 2;
    case FilesIntake::End::signal:
        run.end_signal = intake.signal;
        return 128 + intake.signal;
    }
    if (std::string const failure = open_gate_for_program(run.files); !failure.empty())
        return refuse_run(run, "helper_failed", failure);
    return go_on;
}

// Sends "started", starts bubblewrap and sets the deadline; with files,
// bubblewrap starts first and "started" follows the files. From here on
// standard output is non-blocking and served by the loop.
int start(Run& run) {
    bool const gated = run.files.wanted;
    if (!gated && !put(encode({{"started", true}}), 1))
        return 3;
    if (!run.cgroup.active()) {
        run.shared = shared_cgroup();
        run.alone_in_cgroup = alone_in(run.shared, getpid());
        if (run.alone_in_cgroup)
            run.oom_before = oom_kills_in(run.shared);
    }

    std::vector<char*> const argv = c_strings(run.bwrap);
    SandboxStart how{
        argv.data(),
        !gated,
        run.out_w.get(),
        run.err_w.get(),
        {run.seccomp_fd.get(), run.start_pipes.bwrap_w.get(), run.start_pipes.enter_w.get(), -1}};
    how.in = run.files.gate_child.get();
    how.cgroup_dir = run.cgroup.dir.get();
    how.cgroup = run.cgroup.procs.get();
    std::string const failure = start_sandbox(how, run.start_pipes, run.sandbox);
    if (gated) {
        if (!failure.empty())
            return refuse_run(run, "helper_failed", failure);
        learn_init(run.sandbox, init_report_wait_ms);
        if (int const status = take_files_in(run); status != go_on)
            return status;
        if (!put(encode({{"started", true}}), 1))
            return 3;
    }
    fcntl(1, F_SETFL, fcntl(1, F_GETFL) | O_NONBLOCK);
    if (!failure.empty()) {
        send_to_orvo(run, encode({{"error", "helper_failed"},
                                  {"detail", failure},
                                  {"exit", -1},
                                  {"timed_out", false},
                                  {"truncated", false}}));
        flush_orvo_by(run, Clock::now() + result_grace);
        run.refusal = "helper_failed";
        return 2;
    }
    run.sandbox_started = true;
    run.started = Clock::now();
    run.deadline = run.started + std::chrono::seconds(run.timeout_s);
    run.out_w.reset();
    run.err_w.reset();
    run.seccomp_fd.reset();
    // bubblewrap names the sandbox's init right after making it, before
    // the program runs: from here on the run's processes are known (with
    // files, already before the files came).
    if (!gated)
        learn_init(run.sandbox, std::min(remaining_ms(run.deadline), init_report_wait_ms));
    return go_on;
}

// --- The loop's sources -----------------------------------------------------

void close_conn(Run& run, int conn) {
    auto const it = run.conns.find(conn);
    if (it == run.conns.end())
        return;
    run.relay.hello_conns.erase(conn);
    for (auto& [id, owner] : run.relay.open_calls)
        if (owner == conn)
            owner = -1;
    run.conns.erase(it);
}

// Sends what the socket takes now. False when the connection broke (it is
// then closed); true when all went out or the rest waits for POLLOUT.
bool flush_conn(Run& run, int conn, ToolConn& c) {
    while (!c.send_buffer.empty()) {
        ssize_t const r =
            send(c.fd.get(), c.send_buffer.data(), c.send_buffer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (r > 0) {
            c.send_buffer.erase(0, static_cast<std::size_t>(r));
        } else if (r < 0 && errno == EINTR) {
            continue;
        } else if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return true;
        } else {
            close_conn(run, conn);
            return false;
        }
    }
    return true;
}

// Does what the relay asked for. False when no further frame from the same
// source is to be handled (the run is ending).
bool carry_out(Run& run, ToolRelay::Action const& action, int sender) {
    using Kind = ToolRelay::Action::Kind;
    switch (action.kind) {
    case Kind::send_to_orvo:
        send_to_orvo(run, encode(action.frame), true);
        return !run.orvo_gone;
    case Kind::send_to_program: {
        auto const it = run.conns.find(action.conn);
        if (it == run.conns.end())
            return true;
        it->second.send_buffer += encode(action.frame);
        if (flush_conn(run, action.conn, it->second) && it->second.send_buffer.size() > send_buffer_cap) {
            run.protocol_error = "tool_protocol: the program does not read its tool results";
            return false;
        }
        return true;
    }
    case Kind::close_connection:
        close_conn(run, sender);
        return true;
    case Kind::fail_run:
        run.protocol_error = action.error + ": " + action.detail;
        return false;
    case Kind::nothing:
        break;
    }
    return true;
}

// The orvo's input: without tools any event ends the run; with tools, its
// tool results.
void serve_orvo_input(Run& run) {
    if (!run.tools) {
        run.orvo_gone = true;
        return;
    }
    char buf[read_chunk];
    ssize_t const n = read(0, buf, sizeof buf);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
        run.orvo_gone = true;
    } else if (n > 0) {
        run.orvo_reader.feed(buf, static_cast<std::size_t>(n));
        while (auto frame = run.orvo_reader.next())
            if (!carry_out(run, run.relay.on_orvo_frame(*frame), -1))
                break;
    }
    if (run.protocol_error.empty() && !run.orvo_reader.error.empty())
        run.protocol_error = "tool_protocol: " + run.orvo_reader.error;
}

void serve_conn(Run& run, int conn, short revents) {
    auto it = run.conns.find(conn);
    if (revents == 0 || it == run.conns.end())
        return;
    if ((revents & POLLOUT) && !flush_conn(run, conn, it->second))
        return;
    if (revents & (POLLIN | POLLERR | POLLHUP)) {
        char buf[read_chunk];
        ssize_t const n = recv(it->second.fd.get(), buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (n <= 0) {
            close_conn(run, conn);
            return;
        }
        it->second.reader.feed(buf, static_cast<std::size_t>(n));
        while ((it = run.conns.find(conn)) != run.conns.end()) {
            auto frame = it->second.reader.next();
            if (!frame || !carry_out(run, run.relay.on_program_frame(conn, *frame), conn))
                break;
        }
    }
    it = run.conns.find(conn);
    if (run.protocol_error.empty() && it != run.conns.end() && !it->second.reader.error.empty())
        run.protocol_error = "tool_protocol: " + it->second.reader.error;
}

// Takes a new tool connection; one from another uid is closed unread.
void accept_conn(Run& run) {
    Fd fd(accept4(run.tool_socket.fd.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (fd.get() < 0)
        return;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid())
        return;
    run.conns[run.next_conn++].fd = std::move(fd);
}

// One chunk of one output stream becomes one stream frame, up to the cap.
void serve_output(Run& run, Fd& pipe, char const* stream) {
    char buf[read_chunk];
    ssize_t const n = read(pipe.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR)
        return;
    if (n <= 0) {
        pipe.reset();
        return;
    }
    auto kept = static_cast<std::size_t>(n);
    if (&pipe == &run.err_r && run.err_head.size() < 4096)
        run.err_head.append(buf, std::min(kept, 4096 - run.err_head.size()));
    run.output_bytes += kept;
    if (run.output_total + kept > output_cap) {
        run.truncated = true;
        kept = output_cap - run.output_total;
    }
    if (kept == 0)
        return;
    send_to_orvo(run, kernel::run_frame::encode_stream_frame(stream, buf, kept));
    run.output_total += kept;
}

// --- The loop ---------------------------------------------------------------

// Where each source sits in the poll set; tool connections follow.
enum Slot : std::size_t {
    out_slot,
    err_slot,
    orvo_in_slot,
    orvo_out_slot,
    signal_slot,
    listen_slot,
    first_conn_slot
};

void build_poll_set(Run const& run, std::vector<pollfd>& fds, std::vector<int>& conn_order) {
    // Above the backlog, new output and calls wait in the program's pipes
    // and sockets until the orvo reads.
    bool const take_more = run.to_orvo.size() < orvo_backlog_cap;
    fds.assign({{take_more ? run.out_r.get() : -1, POLLIN, 0},
                {take_more ? run.err_r.get() : -1, POLLIN, 0},
                {0, POLLIN, 0},
                {run.to_orvo.empty() ? -1 : 1, POLLOUT, 0},
                {run.signals.get(), POLLIN, 0},
                {run.tools && run.conns.size() < max_tool_conns ? run.tool_socket.fd.get() : -1, POLLIN, 0}});
    conn_order.clear();
    for (auto const& [n, c] : run.conns) {
        short events = take_more ? POLLIN : 0;
        if (!c.send_buffer.empty())
            events |= POLLOUT;
        fds.push_back({c.fd.get(), events, 0});
        conn_order.push_back(n);
    }
}

// Serves the sandbox until its output ends, the deadline passes, the orvo
// is gone, a signal comes or the tool traffic fails. No step waits longer
// than the time left.
void serve(Run& run) {
    std::vector<pollfd> fds;
    std::vector<int> conn_order;
    while (run.output_open() && !run.ending()) {
        long const remaining = remaining_ns(run.deadline);
        if (remaining < ns_per_ms) {
            run.timed_out = true;
            break;
        }
        build_poll_set(run, fds, conn_order);
        if (poll(fds.data(), fds.size(), static_cast<int>(remaining / ns_per_ms)) <= 0)
            continue;

        if (fds[signal_slot].revents != 0)
            run.end_signal = take_end_signal(run.signals.get());
        if (fds[orvo_out_slot].revents != 0)
            flush_orvo(run);
        if (fds[orvo_in_slot].revents != 0)
            serve_orvo_input(run);
        if (run.ending())
            break;
        for (std::size_t i = 0; i < conn_order.size() && run.protocol_error.empty(); ++i)
            serve_conn(run, conn_order[i], fds[first_conn_slot + i].revents);
        if (fds[listen_slot].fd >= 0 && fds[listen_slot].revents != 0)
            accept_conn(run);
        if (run.ending())
            break;
        if (run.out_r.get() >= 0 && fds[out_slot].revents != 0)
            serve_output(run, run.out_r, "out");
        if (run.err_r.get() >= 0 && fds[err_slot].revents != 0)
            serve_output(run, run.err_r, "err");
    }
}

// --- The end ----------------------------------------------------------------

// Whether the out-of-memory killer struck the run: counted by the run's
// own cgroup, else by the runner's, which speaks for the run only when the
// runner was alone there as the run began.
bool memory_killed(Run const& run) {
    if (run.cgroup.active())  // the counts taken at the end, else now
        return (run.counts.oom_kills >= 0 ? run.counts : run_cgroup_counts(run.cgroup)).oom_kills > 0;
    return run.alone_in_cgroup && oom_killed_during(run.oom_before, oom_kills_in(run.shared));
}

json usage_report(Run const& run) {
    auto ms = [](timeval const& t) { return t.tv_sec * 1000L + t.tv_usec / 1000L; };
    rusage const& ru = run.sandbox.usage;
    // The run's cgroup counts the CPU of every process of the run. The
    // rusage of bubblewrap misses what its init did not reap: processes
    // killed at the end, or reaped by the kernel (SIGCHLD ignored), so
    // there the figures are a lower bound.
    bool const whole = run.counts.cpu_user_us >= 0 && run.counts.cpu_system_us >= 0;
    json usage = {
        {"wall_ms", std::chrono::duration_cast<std::chrono::milliseconds>(run.ended - run.started).count()},
        {"cpu_user_ms", whole ? run.counts.cpu_user_us / 1000 : ms(ru.ru_utime)},
        {"cpu_sys_ms", whole ? run.counts.cpu_system_us / 1000 : ms(ru.ru_stime)},
        {"cpu_lower_bound", !whole},
        {"max_rss_kib", ru.ru_maxrss},
        {"output_bytes", run.output_bytes},
        {"ctx_voluntary", ru.ru_nvcsw},
        {"ctx_involuntary", ru.ru_nivcsw},
    };
    if (run.counts.memory_peak >= 0)
        usage["memory_peak_bytes"] = run.counts.memory_peak;
    return usage;
}

json result_frame(Run& run) {
    json result = {
        {"exit", exit_code(run.sandbox)}, {"timed_out", run.timed_out}, {"truncated", run.truncated}};
    if (StartFailure const failure = start_failure(run.sandbox, run.err_head, run.command.at(0));
        failure.status != 0) {
        result["exit"] = failure.status;
        result["start_error"] = failure.reason;
    }
    if (!run.protocol_error.empty())
        result["protocol_error"] = run.protocol_error;
    if (run.tools)
        result["tool_calls"] = run.relay.tool_calls - run.dropped_calls;
    if (memory_killed(run))
        result["killed"] = "memory_limit";
    if (run.want_usage)
        result["usage"] = usage_report(run);
    if (run.files.collect)
        result["files_out"] = run.files.report;
    return result;
}

// The bytes the floor rate carries in `d`.
long long carried(Clock::duration d) {
    long long const ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    return ns <= 0 ? 0 : ns / 1000 * floor_rate / 1000000;
}

// Sends what is queued, then the result frame, as fast as the orvo takes
// them. Frames the floor rate would not carry before `drops_by` are dropped
// from the tail as time passes, so an orvo at that rate loses none and a
// slower one still gets the result. 0 once the result is out; 3 when the
// orvo is gone or did not take it by `give_up`; 128 + the signal.
int send_result(Run& run) {
    json result = result_frame(run);
    auto const result_size = static_cast<long long>(encode(result).size());
    long long const pending = static_cast<long long>(run.to_orvo.size()) + result_size;
    auto const drops_by =
        run.ended + result_grace + std::chrono::nanoseconds(pending * 1000000000LL / floor_rate);
    auto const give_up = drops_by + result_grace;
    bool result_queued = false;
    for (;;) {
        if (!result_queued) {
            long long const room = carried(drops_by - Clock::now());
            while (static_cast<long long>(run.to_orvo.size()) + result_size > room && drop_newest(run)) {
            }
        }
        flush_orvo(run);
        if (!result_queued && run.to_orvo.empty() && !run.orvo_gone) {
            result["truncated"] = run.truncated;
            if (run.tools)
                result["tool_calls"] = run.relay.tool_calls - run.dropped_calls;
            run.start_error = result.contains("start_error");
            run.memory_killed = result.contains("killed");
            run.result_exit = result["exit"].get<int>();
            send_to_orvo(run, encode(result));
            result_queued = true;
        }
        if (run.orvo_gone)
            return 3;
        if (result_queued && run.to_orvo.empty()) {
            run.result_sent = true;
            return 0;
        }
        long const left = remaining_ns(give_up);
        if (left < ns_per_ms)
            return 3;
        pollfd p[2] = {{1, POLLOUT, 0}, {run.signals.get(), POLLIN, 0}};
        if (poll(p, 2, static_cast<int>(std::min<long>(left / ns_per_ms, result_retry_ms))) > 0 &&
            p[1].revents != 0)
            if (int const sig = take_end_signal(run.signals.get()); sig != 0) {
                run.end_signal = sig;
                return 128 + sig;
            }
    }
}

// Ends the sandbox whole, then sends the result frame.
// The requested files, frame by frame, before the result frame. False when
// the orvo did not take them in time.
bool send_files_out(Run& run) {
    return collect_files(run.files, [&run](std::string const& frame, Clock::time_point until) {
        send_to_orvo(run, frame);
        return flush_orvo_by(run, until);
    });
}

int finish(Run& run) {
    // A run whose output ended may still have a program waiting on a call:
    // its connections close, so that it sees the channel end. A run cut
    // short is ended with them still open: closed first, the program could
    // end on its own (failing a call) before the kill, and its status would
    // tell of that instead.
    if (!run.timed_out && !run.ending()) {
        run.conns.clear();
        if (!wait_sandbox(run.sandbox, remaining_ms(run.deadline)))
            run.timed_out = true;
    }
    std::string failure = end_sandbox(run.sandbox, sandbox_end_grace_ms);
    run.conns.clear();
    if (failure.empty() && !end_run_cgroup(run.cgroup, sandbox_end_grace_ms))
        failure = "the run's cgroup did not empty";
    if (!failure.empty()) {
        // No result frame while a process of the run may still be there.
        std::string const message = "ostrel-run-exec: " + failure + "\n";
        ssize_t const ignored = write(2, message.data(), message.size());
        (void)ignored;
        return 125;
    }
    if (run.cgroup.active())
        run.counts = run_cgroup_counts(run.cgroup);
    run.ended = Clock::now();
    run.out_r.reset();
    run.err_r.reset();
    if (run.end_signal != 0)
        return 128 + run.end_signal;
    if (run.orvo_gone)
        return 3;
    if (run.files.collect && !send_files_out(run))
        return 3;
    return send_result(run);
}

int serve_run(Run& run, FilterImage const& filter) {
    if (int const status = set_up_process(run); status != go_on)
        return status;
    if (int const status = take_request(run); status != go_on)
        return status;
    if (int const status = prepare_tools(run); status != go_on)
        return status;
    if (int const status = prepare_sandbox(run, filter); status != go_on)
        return status;
    if (int const status = start(run); status != go_on)
        return status;
    serve(run);
    return finish(run);
}

char const* outcome(Run const& run, int status) {
    if (run.result_sent)
        return "result";
    if (status == 125)
        return "not_ended";
    if (!run.refusal.empty())
        return "refused";
    if (run.end_signal != 0)
        return "signal";
    return "orvo_gone";
}

RunRecord run_record(Run const& run, int status) {
    RunRecord r;
    r.outcome = outcome(run, status);
    r.status = status;
    r.program_started = run.sandbox_started && run.sandbox.reaped;
    r.exit = run.result_sent ? run.result_exit : exit_code(run.sandbox);
    r.start_error = run.start_error;
    r.timed_out = run.timed_out;
    // The result frame has read the count already; other ends read it here.
    r.memory_killed = run.result_sent ? run.memory_killed : run.sandbox_started && memory_killed(run);
    r.truncated = run.truncated;
    r.protocol_error = !run.protocol_error.empty();
    r.tool_calls = run.tools ? run.relay.tool_calls - run.dropped_calls : -1;
    r.wall_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - run.connected).count();
    r.output_bytes = static_cast<long long>(run.output_bytes);
    r.files_in_bytes = static_cast<long long>(run.files.bytes_in);
    r.files_out_bytes = static_cast<long long>(run.files.bytes_out);
    r.error = run.refusal;
    r.have_command = !run.command.empty();
    if (r.have_command)
        r.argv0 = run.command.front();
    r.words = run.command.size();
    return r;
}

}  // namespace

int refuse_socket_start(char const* error, std::string const& detail) {
    refuse(error, detail);
    RunRecord record;
    record.outcome = "refused";
    record.status = 2;
    record.error = error;
    write_run_line(record);
    return 2;
}

int socket_protocol(FilterImage const& filter, bool delegated_cgroup) {
    Run run;
    run.delegated_cgroup = delegated_cgroup;
    run.connected = Clock::now();
    int const status = serve_run(run, filter);
    write_run_line(run_record(run, status));
    return status;
}

}  // namespace ostrel::runner
