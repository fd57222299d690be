#include "run/run_loop.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "run/end_signals.h"
#include "run/run.h"

namespace ostrel::runner {
namespace {

using kernel::run_frame::encode;
using kernel::run_frame::ToolRelay;

// Frames waiting for the orvo beyond which the runner takes no more program
// output or tool calls: an orvo that stops reading holds the program, not
// the runner's memory.
constexpr std::size_t orvo_backlog_cap = 262144;
// Answers a connection may have waiting: one full orvo frame for every call
// it may have open, with its prefix.
constexpr std::size_t send_buffer_cap =
    kernel::run_frame::max_open_calls * (std::size_t{kernel::run_frame::orvo_frame_limit} + 4);
constexpr long ns_per_ms = 1000000;

long remaining_ns(Clock::time_point deadline) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now()).count());
}

void close_conn(Run& run, int conn) {
    auto const it = run.live.conns.find(conn);
    if (it == run.live.conns.end())
        return;
    run.live.relay.hello_conns.erase(conn);
    for (auto& [id, owner] : run.live.relay.open_calls)
        if (owner == conn)
            owner = -1;
    run.live.conns.erase(it);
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
        run.live.to_orvo.send(encode(action.frame), OrvoOut::Kind::tool_call);
        return !run.live.to_orvo.gone();
    case Kind::send_to_program: {
        auto const it = run.live.conns.find(action.conn);
        if (it == run.live.conns.end())
            return true;
        it->second.send_buffer += encode(action.frame);
        if (flush_conn(run, action.conn, it->second) && it->second.send_buffer.size() > send_buffer_cap) {
            run.live.protocol_error = "tool_protocol: the program does not read its tool results";
            return false;
        }
        return true;
    }
    case Kind::close_connection:
        close_conn(run, sender);
        return true;
    case Kind::fail_run:
        run.live.protocol_error = action.error + ": " + action.detail;
        return false;
    case Kind::nothing:
        break;
    }
    return true;
}

// The tool results waiting in the orvo's reader.
void take_orvo_frames(Run& run) {
    while (auto frame = run.live.orvo_reader.next())
        if (!carry_out(run, run.live.relay.on_orvo_frame(*frame), -1))
            break;
    if (run.live.protocol_error.empty() && !run.live.orvo_reader.error.empty())
        run.live.protocol_error = "tool_protocol: " + run.live.orvo_reader.error;
}

// The orvo's input: without tools any event ends the run; with tools, its
// tool results.
void serve_orvo_input(Run& run) {
    if (!run.request.tools) {
        run.live.orvo_gone = true;
        return;
    }
    char buf[read_chunk];
    ssize_t const n = read(0, buf, sizeof buf);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
        run.live.orvo_gone = true;
    } else if (n > 0) {
        run.live.orvo_reader.feed(buf, static_cast<std::size_t>(n));
        take_orvo_frames(run);
    }
}

// Bytes the orvo sent with its request or its last file, judged as the
// same bytes would be in a read of their own.
void serve_early_input(Run& run) {
    if (run.live.orvo_reader.buffer.empty())
        return;
    if (run.request.tools)
        take_orvo_frames(run);
    else
        run.live.orvo_gone = true;
}

void serve_conn(Run& run, int conn, short revents) {
    auto it = run.live.conns.find(conn);
    if (revents == 0 || it == run.live.conns.end())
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
        while ((it = run.live.conns.find(conn)) != run.live.conns.end()) {
            auto frame = it->second.reader.next();
            if (!frame || !carry_out(run, run.live.relay.on_program_frame(conn, *frame), conn))
                break;
        }
    }
    it = run.live.conns.find(conn);
    if (run.live.protocol_error.empty() && it != run.live.conns.end() && !it->second.reader.error.empty())
        run.live.protocol_error = "tool_protocol: " + it->second.reader.error;
}

// Takes a new tool connection; one from another uid is closed unread.
void accept_conn(Run& run) {
    Fd fd(accept4(run.setup.tool_socket.fd.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (fd.get() < 0)
        return;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid())
        return;
    run.live.conns[run.live.next_conn++].fd = std::move(fd);
}

// One chunk of one output stream becomes one stream frame, up to the cap,
// or up to the request's output_bytes, which ends the run once passed.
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
    if (&pipe == &run.live.err_r && run.live.err_head.size() < 4096)
        run.live.err_head.append(buf, std::min(kept, 4096 - run.live.err_head.size()));
    run.live.output_bytes += kept;
    auto const asked = static_cast<std::size_t>(run.request.limits[kernel::run_frame::Limit::output_bytes]);
    std::size_t const cap = asked > 0 ? std::min(asked, output_cap) : output_cap;
    if (asked > 0 && run.live.output_bytes > asked && run.live.killed == nullptr)
        run.live.killed = "output_limit";
    if (run.live.output_total + kept > cap) {
        run.live.output_cut = true;
        kept = cap - run.live.output_total;
        if (&pipe == &run.live.err_r) {
            std::string& tail = run.live.err_tail;
            tail.append(buf + kept, static_cast<std::size_t>(n) - kept);
            if (tail.size() > err_tail_cap)
                tail.erase(0, tail.size() - err_tail_cap);
        }
    }
    if (kept == 0)
        return;
    run.live.to_orvo.send(kernel::run_frame::encode_stream_frame(stream, buf, kept));
    run.live.output_total += kept;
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
    bool const take_more = run.live.to_orvo.queued_bytes() < orvo_backlog_cap;
    fds.assign(
        {{take_more ? run.live.out_r.get() : -1, POLLIN, 0},
         {take_more ? run.live.err_r.get() : -1, POLLIN, 0},
         {0, POLLIN, 0},
         {run.live.to_orvo.empty() ? -1 : 1, POLLOUT, 0},
         {run.setup.signals.get(), POLLIN, 0},
         {run.request.tools && run.live.conns.size() < max_tool_conns ? run.setup.tool_socket.fd.get() : -1,
          POLLIN, 0}});
    conn_order.clear();
    for (auto const& [n, c] : run.live.conns) {
        short events = take_more ? POLLIN : 0;
        if (!c.send_buffer.empty())
            events |= POLLOUT;
        fds.push_back({c.fd.get(), events, 0});
        conn_order.push_back(n);
    }
}

// How often cpu.stat is read at most, and at least: the run's processes
// cannot use more CPU between two reads than the time between them times
// the CPUs they may run on, so the next read comes before what is left of
// the limit could be used up on all of them.
constexpr int cpu_check_min_ms = 1;
constexpr int cpu_check_max_ms = 50;

int cpu_check_after_ms(long long left_us) {
    static long const cpus = std::max(1L, sysconf(_SC_NPROCESSORS_ONLN));
    return static_cast<int>(std::clamp<long long>(left_us / 1000 / cpus, cpu_check_min_ms, cpu_check_max_ms));
}

}  // namespace

bool cpu_limit_passed(Run& run, int& wait_ms) {
    std::int64_t const limit_ms = run.request.limits[kernel::run_frame::Limit::cpu_ms];
    if (limit_ms <= 0 || run.live.killed != nullptr)
        return false;
    auto const now = Clock::now();
    if (now >= run.live.next_cpu_check) {
        long long const used = run_cgroup_cpu_us(run.setup.cgroup);
        long long const left = limit_ms * 1000 - std::max(used, 0LL);
        if (used >= 0 && left < 0) {
            run.live.killed = "cpu_limit";
            return true;
        }
        run.live.next_cpu_check = now + std::chrono::milliseconds(cpu_check_after_ms(left));
    }
    wait_ms = std::min(wait_ms, remaining_ms(run.live.next_cpu_check));
    return false;
}

void serve(Run& run) {
    std::vector<pollfd> fds;
    std::vector<int> conn_order;
    serve_early_input(run);
    while (run.live.output_open() && !run.live.ending() && run.live.killed == nullptr) {
        long const remaining = remaining_ns(run.live.deadline);
        if (remaining < ns_per_ms) {
            run.live.timed_out = true;
            break;
        }
        int wait_ms = static_cast<int>(remaining / ns_per_ms);
        if (cpu_limit_passed(run, wait_ms))
            break;
        build_poll_set(run, fds, conn_order);
        if (poll(fds.data(), fds.size(), wait_ms) <= 0)
            continue;

        if (fds[signal_slot].revents != 0)
            run.live.end_signal = take_end_signal(run.setup.signals.get());
        if (fds[orvo_out_slot].revents != 0)
            run.live.to_orvo.flush();
        if (fds[orvo_in_slot].revents != 0)
            serve_orvo_input(run);
        if (run.live.ending())
            break;
        for (std::size_t i = 0; i < conn_order.size() && run.live.protocol_error.empty(); ++i)
            serve_conn(run, conn_order[i], fds[first_conn_slot + i].revents);
        if (fds[listen_slot].fd >= 0 && fds[listen_slot].revents != 0)
            accept_conn(run);
        if (run.live.ending())
            break;
        if (run.live.out_r.get() >= 0 && fds[out_slot].revents != 0)
            serve_output(run, run.live.out_r, "out");
        if (run.live.err_r.get() >= 0 && fds[err_slot].revents != 0)
            serve_output(run, run.live.err_r, "err");
    }
}

void send_err_tail(Run& run) {
    std::string const& tail = run.live.err_tail;
    for (std::size_t at = 0; at < tail.size(); at += read_chunk)
        run.live.to_orvo.send(kernel::run_frame::encode_stream_frame("err", tail.data() + at,
                                                                     std::min(read_chunk, tail.size() - at)));
}

}  // namespace ostrel::runner
