#include "run/run.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "frame/file_rules.h"
#include "frame/frame.h"
#include "policy/sandbox.h"
#include "run/end_signals.h"
#include "run/failure.h"
#include "run/identity.h"
#include "run/journal.h"
#include "run/run_loop.h"
#include "run/run_result.h"
#include "run/run_state.h"
#include "run/sandbox_command.h"

namespace ostrel::runner {
namespace {

using kernel::run_frame::check_request;
using kernel::run_frame::encode;
using kernel::run_frame::put;
using kernel::run_frame::Reader;
using kernel::run_frame::refuse;
using kernel::run_frame::ToolRelay;

constexpr auto request_wait = std::chrono::seconds(5);
constexpr long ns_per_ms = 1000000;
// How long ending the sandbox may take before the runner gives up on it.
constexpr int sandbox_end_grace_ms = 2000;

long remaining_ns(Clock::time_point deadline) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now()).count());
}

// Sends one refusal frame; the run ends with status 2.
int refuse_run(Run& run, std::string const& error, std::string const& detail) {
    refuse(error, detail);
    run.outcome.refusal = error;
    return 2;
}

// The runner's own footing: SIGPIPE ignored, root given up, the reaper of
// the run's processes, the ending signals read from a descriptor.
int set_up_process(Run& run) {
    std::signal(SIGPIPE, SIG_IGN);
    // Before root is given up: a runner started as root opens what it needs
    // of the cgroup now. One started by hand as root makes the run's cgroup
    // below its own where that is the root of the v2 tree and the tree lets
    // it, and otherwise runs without one.
    uid_t ruid, euid, suid;
    getresuid(&ruid, &euid, &suid);
    if (run.setup.delegated_cgroup) {
        run.setup.no_cgroup = make_run_cgroup(run.setup.cgroup, CgroupPlace::delegated);
        if (!run.setup.no_cgroup.empty())
            std::fprintf(stderr,
                         "ostrel-run-exec: no cgroup of the run's own, counting in the runner's: %s\n",
                         run.setup.no_cgroup.c_str());
    } else if (euid == 0) {
        run.setup.no_cgroup = make_run_cgroup(run.setup.cgroup, CgroupPlace::hand);
    } else {
        run.setup.no_cgroup =
            "a runner started by hand as a user other than root, without --delegated-cgroup";
    }
    std::string failure = drop_root();
    if (failure.empty())
        failure = become_subreaper();
    if (failure.empty())
        failure = open_end_signals(run.setup.signals);
    run.setup.landlock_abi = landlock_abi();
    if (failure.empty() && run.setup.require_landlock && run.setup.landlock_abi == 0)
        failure = "--require-landlock: the kernel offers no Landlock domain (ABI 2 or later) to enter";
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
            run.request.frame = std::move(*frame);
            run.request.command = run.request.frame.at("argv").get<std::vector<std::string>>();
            run.request.timeout_s = run.request.frame.at("timeout_s").get<int>();
            run.request.tools = run.request.frame.value("tools", false);
            run.request.want_usage = run.request.frame.value("usage", false);
            run.request.limits = kernel::run_frame::request_limits(run.request.frame);
            read_files_request(run.request.frame, run.setup.files);
            // What came in the same read as the request is the orvo's
            // first input to the run (or its files), judged as if it came
            // later.
            if (run.setup.files.wanted)
                run.setup.files.early = std::move(reader.buffer);
            else
                run.live.orvo_reader.feed(reader.buffer);
            return go_on;
        }
        if (!reader.error.empty()) {
            return refuse_run(run, "bad_request", reader.error);
        }
        long const remaining = remaining_ns(deadline);
        pollfd p[2] = {{0, POLLIN, 0}, {run.setup.signals.get(), POLLIN, 0}};
        if (remaining < ns_per_ms || poll(p, 2, static_cast<int>(remaining / ns_per_ms)) <= 0) {
            return refuse_run(run, "bad_request", "no request frame within 5 s");
        }
        if (int const sig = take_end_signal(run.setup.signals.get()); sig != 0) {
            run.live.end_signal = sig;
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

// The request's limits, written into the run's cgroup; a limit that cannot
// be held refuses the run.
int hold_request_limits(Run& run) {
    if (!run.request.limits.needs_cgroup())
        return go_on;
    if (std::string const detail = hold_limits(run.setup.cgroup, run.request.limits, run.setup.no_cgroup);
        !detail.empty())
        return refuse_run(run, "helper_failed", detail);
    return go_on;
}

// With tools: the tool directory, its socket, module and command, and the
// relay that checks the traffic.
int prepare_tools(Run& run) {
    if (!run.request.tools)
        return go_on;
    if (std::string const detail =
            set_up_tools(run.request.frame, run.setup.tool_socket, run.setup.extra_args);
        !detail.empty()) {
        return refuse_run(run, "helper_failed", detail);
    }
    run.live.relay = ToolRelay(run.setup.tool_socket.nonce);
    return go_on;
}

// bubblewrap's command line with the filter's memory file, and the pipes.
int prepare_sandbox(Run& run, FilterImage const& filter) {
    std::string failure = open_start_pipes(run.setup.start_pipes);
    // With files, the entry helper hands over /work on the work gate and
    // waits for the go before it starts the program.
    if (run.setup.files.wanted)
        run.setup.files.lookup = choose_lookup().lookup;
    if (failure.empty() && run.setup.files.wanted)
        failure = open_gate(run.setup.files);
    SandboxEntry const entry{enter_helper(), run.setup.start_pipes.bwrap_w.get(),
                             run.setup.start_pipes.enter_w.get(), run.setup.files.gate_child.get()};
    auto const env = kernel::run_frame::request_env(run.request.frame);
    if (failure.empty())
        failure = env_args(env, run.setup.extra_args, run.setup.env_fd);
    if (failure.empty())
        failure = sandbox_command(filter, run.request.command, run.setup.extra_args, run.setup.bwrap,
                                  run.setup.seccomp_fd, entry);
    if (!failure.empty()) {
        return refuse_run(run, "helper_failed", failure);
    }
    if (std::size_t const most =
            max_command_words(run.setup.bwrap, run.request.command.size(), setenv_words * env.size());
        run.request.command.size() > most) {
        return refuse_run(run, "bad_request", "argv: at most " + std::to_string(most) + " words");
    }
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        return refuse_run(run, "helper_failed", step_failed("pipe"));
    }
    run.live.out_r = Fd(out[0]);
    run.setup.out_w = Fd(out[1]);
    if (pipe2(err, O_CLOEXEC) != 0) {
        return refuse_run(run, "helper_failed", step_failed("pipe"));
    }
    run.live.err_r = Fd(err[0]);
    run.setup.err_w = Fd(err[1]);
    return go_on;
}

// With files: the declared files into /work, the program still held at
// the work gate by the entry helper. Every failure is a refusal; ending the sandbox then takes
// its /work, and all that was written, with it.
int take_files_in(Run& run) {
    auto const deadline = run.begun + std::chrono::milliseconds(
                                          kernel::run_frame::transfer_ms(declared_bytes(run.setup.files)));
    FilesIntake const intake = take_files(run.setup.files, run.setup.signals.get(), deadline);
    switch (intake.end) {
    case FilesIntake::End::done:
        break;
    case FilesIntake::End::refused:
        return refuse_run(run, intake.error, intake.detail);
    case FilesIntake::End::orvo_gone:
        return 2;
    case FilesIntake::End::signal:
        run.live.end_signal = intake.signal;
        return 128 + intake.signal;
    }
    if (std::string const failure = open_gate_for_program(run.setup.files); !failure.empty())
        return refuse_run(run, "helper_failed", failure);
    run.live.orvo_reader.feed(run.setup.files.early);
    run.setup.files.early.clear();
    return go_on;
}

// Sends "started", starts bubblewrap and sets the deadline; with files,
// bubblewrap starts first and "started" follows the files. From here on
// standard output is non-blocking and served by the loop.
int start(Run& run) {
    bool const gated = run.setup.files.wanted;
    if (!gated && !put(encode({{"started", true}}), 1))
        return 3;
    // Without a memory controller of the run's own, memory kills are
    // counted where the runner lives.
    if (!run.setup.cgroup.active() || run.setup.cgroup.memory_max.get() < 0) {
        run.setup.shared = shared_cgroup();
        run.setup.alone_in_cgroup = alone_in(run.setup.shared, getpid());
        if (run.setup.alone_in_cgroup)
            run.setup.oom_before = oom_kills_in(run.setup.shared);
    }

    std::vector<char*> const argv = c_strings(run.setup.bwrap);
    SandboxStart how{
        argv.data(),
        true,
        run.setup.out_w.get(),
        run.setup.err_w.get(),
        {run.setup.seccomp_fd.get(), run.setup.start_pipes.bwrap_w.get(), run.setup.start_pipes.enter_w.get(),
         run.setup.files.gate_child.get(), run.setup.env_fd.get()}};
    // Born in the run's cgroup only where the kernel will allow it:
    // otherwise the child joins it through `procs`, opened while the
    // runner could.
    how.cgroup_dir = may_be_born_in(run.setup.cgroup) ? run.setup.cgroup.dir.get() : -1;
    how.cgroup = run.setup.cgroup.procs.get();
    std::string const failure = start_sandbox(how, run.setup.start_pipes, run.live.sandbox);
    if (gated) {
        if (!failure.empty())
            return refuse_run(run, "helper_failed", failure);
        learn_init(run.live.sandbox, init_report_wait_ms);
        if (int const status = take_files_in(run); status != go_on)
            return status;
        if (!put(encode({{"started", true}}), 1))
            return 3;
    }
    fcntl(1, F_SETFL, fcntl(1, F_GETFL) | O_NONBLOCK);
    if (!failure.empty()) {
        run.live.to_orvo.send(encode({{"error", "helper_failed"},
                                      {"detail", failure},
                                      {"exit", -1},
                                      {"timed_out", false},
                                      {"truncated", false}}),
                              OrvoOut::Kind::result);
        int signal = 0;
        run.live.to_orvo.flush_until(Clock::now() + std::chrono::seconds(1), run.setup.signals.get(), signal);
        run.outcome.refusal = "helper_failed";
        return 2;
    }
    run.live.sandbox_started = true;
    run.live.started = Clock::now();
    // wall_ms is counted as timeout_s is: the earlier of the two ends the run.
    std::chrono::milliseconds limit = std::chrono::seconds(run.request.timeout_s);
    if (std::int64_t const wall_ms = run.request.limits[kernel::run_frame::Limit::wall_ms]; wall_ms > 0)
        limit = std::min(limit, std::chrono::milliseconds(wall_ms));
    run.live.deadline = run.live.started + limit;
    run.setup.out_w.reset();
    run.setup.err_w.reset();
    run.setup.seccomp_fd.reset();
    run.setup.env_fd.reset();
    // bubblewrap names the sandbox's init right after making it, before
    // the program runs: from here on the run's processes are known (with
    // files, already before the files came).
    if (!gated)
        learn_init(run.live.sandbox, std::min(remaining_ms(run.live.deadline), init_report_wait_ms));
    return go_on;
}

// Ends the sandbox whole, then sends the files out and the result frame.
int finish(Run& run) {
    RunLive& live = run.live;
    // A run whose output ended may still have a program waiting on a call:
    // its connections close, so that it sees the channel end. A run cut
    // short is ended with them still open: closed first, the program could
    // end on its own (failing a call) before the kill, and its status would
    // tell of that instead.
    if (!live.timed_out && live.killed == nullptr && !live.ending()) {
        live.conns.clear();
        // With cpu_ms the wait is cut into the checks of its CPU time.
        for (;;) {
            int wait_ms = remaining_ms(live.deadline);
            if (cpu_limit_passed(run, wait_ms))
                break;
            if (wait_sandbox(live.sandbox, wait_ms))
                break;
            if (remaining_ms(live.deadline) == 0) {
                live.timed_out = true;
                break;
            }
        }
    }
    // One grace for the whole end: the sandbox's processes, then the run's
    // cgroup, which is killed whole even when the first did not end. What
    // the runner has killed it waits for as long as the kernel takes to end
    // it, within one longer bound: a fork bomb's end on a loaded host
    // outlasts the grace, and its result is still the run's.
    auto const until = Clock::now() + std::chrono::milliseconds(sandbox_end_grace_ms);
    auto const killed_until = Clock::now() + std::chrono::milliseconds(killed_end_wait_ms);
    std::string failure = end_sandbox(live.sandbox, remaining_ms(until), remaining_ms(killed_until));
    live.conns.clear();
    if (std::string const cgroup_failure =
            end_run_cgroup(run.setup.cgroup, remaining_ms(until), remaining_ms(killed_until));
        !cgroup_failure.empty() && failure.empty())
        failure = cgroup_failure;
    settle(run);
    if (!failure.empty()) {
        // No result frame while a process of the run may still be there.
        std::string const message = "ostrel-run-exec: " + failure + "\n";
        ssize_t const ignored = write(2, message.data(), message.size());
        (void)ignored;
        return 125;
    }
    live.out_r.reset();
    live.err_r.reset();
    if (live.end_signal != 0)
        return 128 + live.end_signal;
    if (live.orvo_gone || live.to_orvo.gone())
        return 3;
    send_err_tail(run);
    // The files out have a time of their own: the result's wait begins
    // once they are out, or an orvo that took them in time could lose the
    // result to the time they took.
    Clock::time_point result_from = run.outcome.ended;
    if (run.setup.files.collect) {
        if (int const status = send_files_out(run); status != 0)
            return status;
        result_from = Clock::now();
    }
    return send_result(run, result_from);
}

int serve_run(Run& run, FilterImage const& filter) {
    if (int const status = set_up_process(run); status != go_on)
        return status;
    if (int const status = take_request(run); status != go_on)
        return status;
    if (int const status = hold_request_limits(run); status != go_on)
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

}  // namespace

int refuse_socket_start(char const* error, std::string const& detail) {
    refuse(error, detail);
    RunRecord record;
    record.outcome = "refused";
    record.status = 2;
    record.error = error;
    record.landlock = landlock_abi();
    write_run_line(record);
    return 2;
}

int socket_protocol(FilterImage const& filter, bool delegated_cgroup, bool require_landlock) {
    Run run;
    run.setup.delegated_cgroup = delegated_cgroup;
    run.setup.require_landlock = require_landlock;
    run.connected = Clock::now();
    int const status = serve_run(run, filter);
    write_run_line(run_record(run, status));
    return status;
}

}  // namespace ostrel::runner
