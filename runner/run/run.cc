#include "run/run.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "frame/frame.h"
#include "policy/sandbox.h"
#include "relay/relay.h"
#include "run/cgroup.h"
#include "run/fd.h"
#include "run/tools.h"

namespace ostrel::runner {

using kernel::run_frame::check_request;
using kernel::run_frame::encode;
using kernel::run_frame::json;
using kernel::run_frame::Reader;
using kernel::run_frame::ToolRelay;
using Clock = std::chrono::steady_clock;

bool put(std::string const& bytes, int fd) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        ssize_t const r = write(fd, bytes.data() + written, bytes.size() - written);
        if (r > 0)
            written += static_cast<std::size_t>(r);
        else if (r < 0 && errno == EINTR)
            continue;
        else
            return false;
    }
    return true;
}

void refuse(std::string const& error, std::string const& detail) {
    put(encode({{"error", error}, {"detail", detail}}), 1);
}

namespace {

// One accepted program connection on the tool socket.
struct ToolConn {
    Fd fd;
    Reader reader{program_frame_limit};
    std::string send_buffer;  // encoded frames the socket has not taken yet
};

// What one run shares between its steps.
struct Run {
    explicit Run(std::string nonce) : relay(std::move(nonce)) {}

    ToolRelay relay;
    Reader run_reader{orvo_frame_limit};
    std::map<int, ToolConn> conns;
    int next_conn = 1;
    bool orvo_gone = false;
    std::string protocol_error;

    bool ending() const { return orvo_gone || !protocol_error.empty(); }
};

long remaining_ns(Clock::time_point deadline) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now()).count());
}

// Reads one request frame from standard input within 5 seconds. Refuses and
// yields nothing when it cannot (silently when the orvo went away).
std::optional<json> take_request() {
    Reader reader(request_limit);
    auto const deadline = Clock::now() + std::chrono::seconds(5);
    char buf[read_chunk];
    for (;;) {
        if (auto frame = reader.next())
            return frame;
        if (!reader.error.empty()) {
            refuse("bad_request", reader.error);
            return std::nullopt;
        }
        long const remaining = remaining_ns(deadline);
        pollfd p{0, POLLIN, 0};
        if (remaining < 1000000 || poll(&p, 1, static_cast<int>(remaining / 1000000)) <= 0) {
            refuse("bad_request", "no request frame within 5 s");
            return std::nullopt;
        }
        ssize_t const n = read(0, buf, sizeof buf);
        if (n > 0)
            reader.feed(buf, static_cast<std::size_t>(n));
        else if (n == 0 || errno != EINTR)
            return std::nullopt;  // the orvo went away: nothing to answer
    }
}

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
bool flush(Run& run, int conn, ToolConn& c) {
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
        if (!put(encode(action.frame), 1))
            run.orvo_gone = true;
        return true;
    case Kind::send_to_program: {
        auto const it = run.conns.find(action.conn);
        if (it == run.conns.end())
            return true;
        ToolConn& c = it->second;
        c.send_buffer += encode(action.frame);
        if (c.send_buffer.size() > send_buffer_cap) {
            run.protocol_error = "tool_protocol: the program does not read its tool results";
            return false;
        }
        flush(run, action.conn, c);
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

void read_orvo(Run& run) {
    char buf[read_chunk];
    ssize_t const n = read(0, buf, sizeof buf);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
        run.orvo_gone = true;
    } else if (n > 0) {
        run.run_reader.feed(buf, static_cast<std::size_t>(n));
        while (auto frame = run.run_reader.next())
            if (!carry_out(run, run.relay.on_orvo_frame(*frame), -1))
                break;
    }
    if (run.protocol_error.empty() && !run.run_reader.error.empty())
        run.protocol_error = "tool_protocol: " + run.run_reader.error;
}

void serve_conn(Run& run, int conn, short revents) {
    auto it = run.conns.find(conn);
    if (revents == 0 || it == run.conns.end())
        return;
    if ((revents & POLLOUT) && !flush(run, conn, it->second))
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

void accept_conn(Run& run, int listen_fd) {
    Fd fd(accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (fd.get() < 0)
        return;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid())
        return;  // closed silently
    run.conns[run.next_conn++].fd = std::move(fd);
}

int exit_code(int status) {
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

[[noreturn]] void exec_sandbox(std::vector<char*> const& argv, int out_w, int err_w, int keep_fd) {
    int const null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_fd < 0 || dup2(null_fd, 0) < 0 || dup2(out_w, 1) < 0 || dup2(err_w, 2) < 0)
        _exit(125);
    close_all_but_std_and(keep_fd);
    execv(argv[0], argv.data());
    dprintf(2, "ostrel-run-exec: exec bwrap: %s\n", std::strerror(errno));
    _exit(125);
}

}  // namespace

int socket_protocol(SeccompFilter const& filter) {
    std::signal(SIGPIPE, SIG_IGN);

    std::optional<json> const request = take_request();
    if (!request)
        return 2;
    if (std::string const detail = check_request(*request); !detail.empty()) {
        refuse("bad_request", detail);
        return 2;
    }
    auto const command = request->at("argv").get<std::vector<std::string>>();
    int const timeout_s = request->at("timeout_s").get<int>();
    bool const tools = request->value("tools", false);

    ToolSocket tool_socket;  // removes the tool directory on every return
    std::vector<std::string> extra_args;
    if (tools) {
        if (std::string const detail = set_up_tools(*request, tool_socket, extra_args); !detail.empty()) {
            refuse("helper_failed", detail);
            return 2;
        }
    }
    Run run(tool_socket.nonce);

    std::vector<std::string> argv_out;
    char const* what = "";
    if (int const rc = bwrap_argv(filter, command, argv_out, what, extra_args); rc < 0) {
        refuse("helper_failed", std::string(what) + ": " + std::strerror(-rc));
        return 2;
    }
    Fd const seccomp_fd(seccomp_fd_of(argv_out));

    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        refuse("helper_failed", std::string("pipe: ") + std::strerror(errno));
        return 2;
    }
    Fd out_r(out[0]), out_w(out[1]);
    if (pipe2(err, O_CLOEXEC) != 0) {
        refuse("helper_failed", std::string("pipe: ") + std::strerror(errno));
        return 2;
    }
    Fd err_r(err[0]), err_w(err[1]);

    std::vector<char*> c_argv;
    for (auto& a : argv_out)
        c_argv.push_back(a.data());
    c_argv.push_back(nullptr);

    if (!put(encode({{"started", true}}), 1))
        return 3;
    long const oom_before = cgroup_oom_kills();

    pid_t const pid = fork();
    if (pid < 0) {
        std::string detail = std::string("fork: ") + std::strerror(errno);
        put(encode({{"error", "helper_failed"},
                    {"detail", std::move(detail)},
                    {"exit", -1},
                    {"timed_out", false},
                    {"truncated", false}}),
            1);
        return 2;
    }
    if (pid == 0)
        exec_sandbox(c_argv, out_w.get(), err_w.get(), seccomp_fd.get());

    out_w.reset();
    err_w.reset();
    auto const deadline = Clock::now() + std::chrono::seconds(timeout_s);
    Fd* const pipes[2] = {&out_r, &err_r};
    char const* const stream_names[2] = {"out", "err"};
    std::size_t output_total = 0;
    bool truncated = false;
    bool timed_out = false;
    std::vector<char> buf(read_chunk);
    std::vector<pollfd> fds;
    std::vector<int> conn_order;

    for (;;) {
        if (out_r.get() < 0 && err_r.get() < 0)
            break;
        if (run.ending())
            break;
        long const remaining = remaining_ns(deadline);
        if (remaining < 1000000) {
            timed_out = true;
            break;
        }

        fds.assign({{out_r.get(), POLLIN, 0}, {err_r.get(), POLLIN, 0}, {0, POLLIN, 0}});
        conn_order.clear();
        if (tools) {
            bool const room = run.conns.size() < max_tool_conns;
            fds.push_back({room ? tool_socket.fd : -1, POLLIN, 0});
            for (auto const& [n, c] : run.conns) {
                short const events = c.send_buffer.empty() ? POLLIN : POLLIN | POLLOUT;
                fds.push_back({c.fd.get(), events, 0});
                conn_order.push_back(n);
            }
        }
        if (poll(fds.data(), fds.size(), static_cast<int>(remaining / 1000000)) <= 0)
            continue;

        if (fds[2].revents != 0) {
            if (!tools) {
                run.orvo_gone = true;
                break;
            }
            read_orvo(run);
        }
        if (tools) {
            if (run.ending())
                break;
            for (std::size_t i = 0; i < conn_order.size() && run.protocol_error.empty(); ++i)
                serve_conn(run, conn_order[i], fds[4 + i].revents);
            if (fds[3].fd >= 0 && fds[3].revents != 0)
                accept_conn(run, tool_socket.fd);
            if (run.ending())
                break;
        }

        for (int s = 0; s < 2; ++s) {
            Fd& pipe = *pipes[s];
            if (pipe.get() < 0 || fds[static_cast<std::size_t>(s)].revents == 0)
                continue;
            ssize_t const n = read(pipe.get(), buf.data(), buf.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                pipe.reset();
                continue;
            }
            auto kept = static_cast<std::size_t>(n);
            if (output_total + kept > output_cap) {
                truncated = true;
                kept = output_cap - output_total;
            }
            if (kept == 0)
                continue;
            if (!put(kernel::run_frame::encode_stream_frame(stream_names[s], buf.data(), kept), 1))
                run.orvo_gone = true;
            output_total += kept;
        }
    }

    run.conns.clear();
    if (timed_out || run.ending())
        kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
        status = 0;
    out_r.reset();
    err_r.reset();
    if (run.orvo_gone)
        return 3;

    json result = {{"exit", exit_code(status)}, {"timed_out", timed_out}, {"truncated", truncated}};
    if (!run.protocol_error.empty())
        result["protocol_error"] = run.protocol_error;
    if (tools)
        result["tool_calls"] = run.relay.tool_calls;
    if (oom_killed_during(oom_before, cgroup_oom_kills()))
        result["killed"] = "memory_limit";
    put(encode(result), 1);
    return 0;
}

}  // namespace ostrel::runner
