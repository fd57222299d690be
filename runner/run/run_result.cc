#include "run/run_result.h"

#include <csignal>
#include <string>

#include "run/end_signals.h"
#include "run/verdict.h"

namespace ostrel::runner {
namespace {

using kernel::run_frame::encode;
using kernel::run_frame::json;

// Once the run is over, the frames still waiting and the result frame go
// out as long as the orvo takes at least `floor_rate` bytes a second:
// frames that rate would not carry in time are dropped from the tail,
// whole, and the runner gives up `result_grace` after the last of them
// would have gone.
constexpr long long floor_rate = 65536;
constexpr auto result_grace = std::chrono::seconds(1);

// What the run's end left for its verdicts. Memory kills are counted by
// the run's own cgroup where it has the memory controller, else by the
// runner's, which speaks for the run only when the runner was alone there as
// the run began.
EndFacts end_facts(RunSetup const& setup, RunLive const& live, CgroupCounts const& counts, int exit) {
    EndFacts facts;
    facts.exit = exit;
    facts.runner_limit = live.killed;
    if (setup.cgroup.active() && counts.oom_kills >= 0)
        facts.own_oom_kills = counts.oom_kills;
    else
        facts.shared_oom_rose =
            setup.alone_in_cgroup && oom_killed_during(setup.oom_before, oom_kills_in(setup.shared));
    return facts;
}

long tool_calls(Run const& run) {
    return run.request.tools ? run.live.relay.tool_calls - run.live.to_orvo.dropped_calls() : -1;
}

json usage_report(RunOutcome const& outcome) {
    auto ms = [](timeval const& t) { return t.tv_sec * 1000L + t.tv_usec / 1000L; };
    rusage const& ru = outcome.usage;
    CgroupCounts const& counts = outcome.counts;
    // The run's cgroup counts the CPU of every process of the run. The
    // rusage of bubblewrap misses what its init did not reap: processes
    // killed at the end, or reaped by the kernel (SIGCHLD ignored), so
    // there the figures are a lower bound.
    bool const whole = counts.cpu_user_us >= 0 && counts.cpu_system_us >= 0;
    json usage = {
        {"wall_ms", outcome.wall_ms},
        {"cpu_user_ms", whole ? counts.cpu_user_us / 1000 : ms(ru.ru_utime)},
        {"cpu_sys_ms", whole ? counts.cpu_system_us / 1000 : ms(ru.ru_stime)},
        {"cpu_lower_bound", !whole},
        {"max_rss_kib", ru.ru_maxrss},
        {"output_bytes", outcome.output_bytes},
        {"ctx_voluntary", ru.ru_nvcsw},
        {"ctx_involuntary", ru.ru_nivcsw},
    };
    if (counts.memory_peak >= 0)
        usage["memory_peak_bytes"] = counts.memory_peak;
    return usage;
}

json result_frame(Run const& run) {
    RunOutcome const& o = run.outcome;
    json result = {{"exit", o.exit}, {"timed_out", o.timed_out}, {"truncated", o.truncated}};
    if (!o.start_error.empty())
        result["start_error"] = o.start_error;
    if (!o.protocol_error.empty())
        result["protocol_error"] = o.protocol_error;
    if (run.request.tools)
        result["tool_calls"] = o.tool_calls;
    if (!o.verdict.killed.empty())
        result["killed"] = o.verdict.killed;
    if (o.verdict.memory_kills > 0)
        result["memory_kills"] = o.verdict.memory_kills;
    if (run.request.want_usage)
        result["usage"] = usage_report(o);
    if (run.setup.files.collect)
        result["files_out"] = run.setup.files.report;
    return result;
}

// The bytes the floor rate carries in `d`.
long long carried(Clock::duration d) {
    long long const ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    return ns <= 0 ? 0 : ns / 1000 * floor_rate / 1000000;
}

char const* outcome_name(Run const& run, int status) {
    if (run.outcome.result_sent)
        return "result";
    if (status == 125)
        return "not_ended";
    if (!run.outcome.refusal.empty())
        return "refused";
    if (run.live.end_signal != 0)
        return "signal";
    return "orvo_gone";
}

}  // namespace

void settle(Run& run) {
    RunOutcome& o = run.outcome;
    RunLive& live = run.live;
    o.settled = true;
    if (run.setup.cgroup.active())
        o.counts = run_cgroup_counts(run.setup.cgroup);
    o.exit = exit_code(live.sandbox);
    // The time limit counts the sandbox's start: one that ended it before
    // the program is the run's time-out, not a sandbox that could not be
    // set up (bubblewrap then said nothing, killed by the runner).
    if (StartFailure const failure = start_failure(live.sandbox, live.err_head, run.request.command.at(0));
        failure.status != 0 && !(live.timed_out && failure.silent)) {
        o.exit = failure.status;
        o.start_error = failure.reason;
    }
    o.timed_out = live.timed_out;
    o.truncated = live.output_cut || live.to_orvo.dropped();
    o.protocol_error = live.protocol_error;
    o.tool_calls = tool_calls(run);
    o.verdict = judge_end(end_facts(run.setup, live, o.counts, o.start_error.empty() ? o.exit : -1));
    o.usage = live.sandbox.usage;
    o.ended = Clock::now();
    o.wall_ms = std::chrono::duration_cast<std::chrono::milliseconds>(o.ended - live.started).count();
    o.output_bytes = live.output_bytes;
}

int send_files_out(Run& run) {
    OrvoOut::Flushed end = OrvoOut::Flushed::all;
    int signal = 0;
    bool const sent = collect_files(run.setup.files, [&](std::string const& frame, Clock::time_point until) {
        run.live.to_orvo.send(frame);
        end = run.live.to_orvo.flush_until(until, run.setup.signals.get(), signal);
        return end == OrvoOut::Flushed::all;
    });
    if (sent)
        return 0;
    if (end == OrvoOut::Flushed::signal) {
        run.live.end_signal = signal;
        return 128 + signal;
    }
    return 3;
}

int send_result(Run& run, Clock::time_point from) {
    OrvoOut& out = run.live.to_orvo;
    auto const result_size = static_cast<long long>(encode(result_frame(run)).size());
    long long const pending = static_cast<long long>(out.queued_bytes()) + result_size;
    auto const drops_by = from + result_grace + std::chrono::nanoseconds(pending * 1000000000LL / floor_rate);
    auto const give_up = drops_by + result_grace;
    bool result_queued = false;
    for (;;) {
        if (!result_queued) {
            long long const room = carried(drops_by - Clock::now());
            while (static_cast<long long>(out.queued_bytes()) + result_size > room && out.drop_newest()) {
            }
            out.flush();
            if (out.empty() && !out.gone()) {
                run.outcome.truncated = run.live.output_cut || out.dropped();
                run.outcome.tool_calls = tool_calls(run);
                out.send(encode(result_frame(run)), OrvoOut::Kind::result);
                result_queued = true;
            }
        }
        if (out.gone())
            return 3;
        if (result_queued && out.empty()) {
            run.outcome.result_sent = true;
            return 0;
        }
        // Until the result is queued, the wait ends at each retry so that
        // the tail is dropped as time passes.
        auto const until =
            result_queued ? give_up
                          : std::min(give_up, Clock::now() + std::chrono::milliseconds(OrvoOut::retry_ms));
        int signal = 0;
        switch (out.flush_until(until, run.setup.signals.get(), signal)) {
        case OrvoOut::Flushed::signal:
            run.live.end_signal = signal;
            return 128 + signal;
        case OrvoOut::Flushed::gone:
            return 3;
        case OrvoOut::Flushed::late:
            if (Clock::now() >= give_up)
                return 3;
            break;
        case OrvoOut::Flushed::all:
            break;
        }
    }
}

namespace {

// Where the run's first process was made, for the journal: by clone3 or
// vfork, and born in the run's cgroup, moved into it before anything else
// ran, or with no cgroup of the run's own.
char const* start_name(Sandbox const& sandbox, bool own_cgroup) {
    if (!own_cgroup)
        return sandbox.cloned ? "clone3" : "vfork";
    if (sandbox.born_in_cgroup)
        return "clone3-cgroup";
    return sandbox.cloned ? "clone3-joined" : "vfork-joined";
}

}  // namespace

RunRecord run_record(Run const& run, int status) {
    RunOutcome const& o = run.outcome;
    RunRecord r;
    r.outcome = outcome_name(run, status);
    r.status = status;
    r.program_started = run.live.sandbox_started && run.live.sandbox.reaped;
    r.exit = o.exit;
    r.start_error = !o.start_error.empty();
    r.timed_out = run.live.timed_out;
    r.killed = o.verdict.killed;
    r.truncated = run.live.output_cut || run.live.to_orvo.dropped();
    r.protocol_error = !run.live.protocol_error.empty();
    r.tool_calls = tool_calls(run);
    r.wall_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - run.connected).count();
    r.output_bytes = static_cast<long long>(run.live.output_bytes);
    r.files_in_bytes = static_cast<long long>(run.setup.files.bytes_in);
    r.files_out_bytes = static_cast<long long>(run.setup.files.bytes_out);
    r.landlock = run.setup.landlock_abi;
    r.cgroup = run.setup.cgroup.active() ? "own" : !run.setup.shared.dir.empty() ? "shared" : "none";
    if (run.live.sandbox.pid > 0)
        r.start = start_name(run.live.sandbox, run.setup.cgroup.active());
    r.error = o.refusal;
    r.have_command = !run.request.command.empty();
    if (r.have_command)
        r.argv0 = run.request.command.front();
    r.words = run.request.command.size();
    return r;
}

}  // namespace ostrel::runner
