#include "run/sandbox_process.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "run/failure.h"

namespace ostrel::runner {
namespace {

using Clock = std::chrono::steady_clock;

int ms_until(Clock::time_point until) {
    auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits up to `timeout_ms` for the process behind `pidfd` to end. Without
// a pidfd it looks every few milliseconds with waitid(WNOWAIT).
bool wait_for_end(pid_t pid, int pidfd, int timeout_ms) {
    auto const until = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (pidfd >= 0) {
            pollfd p{pidfd, POLLIN, 0};
            int const r = poll(&p, 1, ms_until(until));
            if (r > 0)
                return true;
            if (r < 0 && errno != EINTR)
                return false;
        } else {
            siginfo_t info{};
            int const r = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
            if (r == 0 && info.si_pid == pid)
                return true;
            if (r != 0 && errno == ECHILD)
                return true;  // the reap below reports it
            usleep(2000);
        }
        if (Clock::now() >= until)
            return false;
    }
}

Fd open_pidfd(pid_t pid) {
    return Fd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
}

void add_usage(rusage& total, rusage const& more) {
    auto add = [](timeval& a, timeval const& b) {
        a.tv_sec += b.tv_sec;
        a.tv_usec += b.tv_usec;
        if (a.tv_usec >= 1000000) {
            a.tv_sec += 1;
            a.tv_usec -= 1000000;
        }
    };
    add(total.ru_utime, more.ru_utime);
    add(total.ru_stime, more.ru_stime);
    if (more.ru_maxrss > total.ru_maxrss)
        total.ru_maxrss = more.ru_maxrss;
    total.ru_nvcsw += more.ru_nvcsw;
    total.ru_nivcsw += more.ru_nivcsw;
}

// Reaps `pid`, which has ended; false when the wait failed.
bool reap(pid_t pid, int& status, rusage& usage) {
    rusage ru{};
    for (;;) {
        if (wait4(pid, &status, 0, &ru) == pid) {
            add_usage(usage, ru);
            return true;
        }
        if (errno != EINTR)
            return false;
    }
}

// Reaps a process by its pidfd if it is the runner's child (bubblewrap's
// init becomes it when bubblewrap dies first: the runner is the
// subreaper), adding its usage; anything else is someone else's to reap.
void reap_if_ours(int pidfd, rusage& usage) {
    siginfo_t info{};
    rusage ru{};
    // The raw call: glibc's waitid takes no rusage.
    if (syscall(SYS_waitid, P_PIDFD, pidfd, &info, WEXITED | WNOHANG, &ru) == 0 && info.si_pid != 0)
        add_usage(usage, ru);
}

// Reaps every child of the runner that has exited, without waiting: the
// ones its parent left it (a shell's pipeline, a logger started before
// exec) and their orphans. They are never signalled or waited for.
void reap_exited_children() {
    int status = 0;
    while (waitpid(-1, &status, WNOHANG) > 0) {
    }
}

// The pid after "\"child-pid\": " in bubblewrap's JSON status, or -1.
pid_t child_pid_in(std::string const& text) {
    static constexpr char key[] = "\"child-pid\":";
    std::size_t at = text.find(key);
    if (at == std::string::npos)
        return -1;
    at += sizeof key - 1;
    while (at < text.size() && text[at] == ' ')
        ++at;
    long pid = 0;
    std::size_t digits = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 10; ++at, ++digits)
        pid = pid * 10 + (text[at] - '0');
    return digits == 0 || pid <= 0 ? -1 : static_cast<pid_t>(pid);
}

// Reads what bubblewrap's status pipe holds now, up to a bound. False at
// its end or on an error.
bool read_bwrap_report(Sandbox& sandbox) {
    char buf[512];
    ssize_t const n = read(sandbox.bwrap_report.get(), buf, sizeof buf);
    if (n > 0 && sandbox.bwrap_said.size() < 4096)
        sandbox.bwrap_said.append(buf, static_cast<std::size_t>(n));
    return n > 0 || (n < 0 && (errno == EINTR || errno == EAGAIN));
}

// The parent's pid of `pid` from /proc/PID/stat, or -1. The fields come
// after the last ')': the name before it may hold anything, parentheses
// and spaces too.
long parent_of(std::string const& proc, pid_t pid) {
    Fd const fd(open((proc + "/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
    char buf[1024];
    ssize_t const n = fd.get() < 0 ? -1 : read(fd.get(), buf, sizeof buf - 1);
    if (n <= 0)
        return -1;
    buf[n] = '\0';
    char const* const name_end = std::strrchr(buf, ')');
    long parent = -1;
    char state = 0;
    if (name_end == nullptr || std::sscanf(name_end + 1, " %c %ld", &state, &parent) != 2)
        return -1;
    return parent;
}

// The one child of `parent`, from /proc/PID/task/PID/children, or -1.
pid_t only_child(std::string const& proc, pid_t parent) {
    std::string const tid = std::to_string(parent);
    Fd const fd(open((proc + "/" + tid + "/task/" + tid + "/children").c_str(), O_RDONLY | O_CLOEXEC));
    char buf[64];
    ssize_t const n = fd.get() < 0 ? -1 : read(fd.get(), buf, sizeof buf - 1);
    if (n <= 0)
        return -1;
    buf[n] = '\0';
    char* end = nullptr;
    long const pid = std::strtol(buf, &end, 10);
    return end != buf && (*end == ' ' || *end == '\0') && pid > 0 ? static_cast<pid_t>(pid) : -1;
}

}  // namespace

void hold_init(Sandbox& sandbox, std::string const& proc) {
    pid_t pid = child_pid_in(sandbox.bwrap_said);
    // bubblewrap names its child as its own pid namespace sees it; seen
    // from here it is bubblewrap's one child.
    pid_t bwrap = -1;
    if (pid > 0 && sandbox.anchored)
        pid = only_child(proc, bwrap = only_child(proc, sandbox.pid));
    if (pid <= 0 || sandbox.init_pidfd.get() >= 0)
        return;
    Fd pidfd = open_pidfd(pid);
    if (pidfd.get() < 0)
        return;  // gone already, and with it the namespace
    long const parent = parent_of(proc, pid);
    struct stat ours, theirs;
    bool const other_namespace = stat((proc + "/self/ns/pid").c_str(), &ours) == 0 &&
                                 stat((proc + "/" + std::to_string(pid) + "/ns/pid").c_str(), &theirs) == 0 &&
                                 ours.st_ino != theirs.st_ino;
    if ((sandbox.anchored && bwrap > 0 && parent == bwrap) ||
        (!sandbox.anchored && sandbox.pid > 0 && parent == sandbox.pid && !sandbox.reaped) ||
        (parent == getpid() && other_namespace)) {
        sandbox.init_pid = pid;
        sandbox.init_pidfd = std::move(pidfd);
    }
}

std::string open_start_pipes(StartPipes& pipes) {
    int bwrap[2], enter[2];
    if (pipe2(bwrap, O_CLOEXEC) != 0)
        return step_failed("pipe");
    pipes.bwrap_r = Fd(bwrap[0]);
    pipes.bwrap_w = Fd(bwrap[1]);
    if (pipe2(enter, O_CLOEXEC) != 0)
        return step_failed("pipe");
    pipes.enter_r = Fd(enter[0]);
    pipes.enter_w = Fd(enter[1]);
    return "";
}

std::string start_sandbox(SandboxStart const& start, StartPipes& pipes, Sandbox& sandbox) {
    AnchorMaps maps;
    maps.uid_map_length = std::snprintf(maps.uid_map, sizeof maps.uid_map, "%u %u 1\n", getuid(), getuid());
    maps.gid_map_length = std::snprintf(maps.gid_map, sizeof maps.gid_map, "%u %u 1\n", getgid(), getgid());
    Fd const runner(static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0)));
    maps.runner = runner.get();
    ChildStarted const child = start_child(start, &maps);
    pipes.bwrap_w.reset();
    pipes.enter_w.reset();
    if (child.pid < 0)
        return step_failed("fork", child.error);
    sandbox.pid = child.pid;
    sandbox.pidfd = open_pidfd(child.pid);
    sandbox.exec_error = child.exec_error;
    sandbox.cgroup_error = child.cgroup_error;
    sandbox.cloned = child.cloned;
    sandbox.born_in_cgroup = child.born_in_cgroup;
    sandbox.anchored = child.anchored;
    if (child.anchored) {
        sandbox.anchor_report = Fd(child.report);
        fcntl(sandbox.anchor_report.get(), F_SETFL, O_NONBLOCK);
    }
    sandbox.bwrap_report = std::move(pipes.bwrap_r);
    sandbox.enter_report = std::move(pipes.enter_r);
    fcntl(sandbox.bwrap_report.get(), F_SETFL, O_NONBLOCK);
    fcntl(sandbox.enter_report.get(), F_SETFL, O_NONBLOCK);
    return "";
}

void learn_init(Sandbox& sandbox, int timeout_ms) {
    auto const until = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (sandbox.bwrap_report.get() >= 0 && child_pid_in(sandbox.bwrap_said) < 0) {
        pollfd p{sandbox.bwrap_report.get(), POLLIN, 0};
        int const ms = ms_until(until);
        if (poll(&p, 1, ms) < 0 && errno != EINTR)
            break;
        if (!read_bwrap_report(sandbox)) {
            sandbox.bwrap_report.reset();
            break;
        }
        if (ms == 0)
            break;
    }
    hold_init(sandbox, "/proc");
}

namespace {

// The anchor's report, once it wrote it: bubblewrap has ended, or never
// started.
bool read_anchor_record(Sandbox& sandbox) {
    AnchorReport record;
    if (sandbox.anchor_report.get() < 0 ||
        read(sandbox.anchor_report.get(), &record, sizeof record) != static_cast<ssize_t>(sizeof record))
        return false;
    switch (record.step) {
    case AnchorStep::none:
        break;
    case AnchorStep::cgroup:
        sandbox.cgroup_error = record.error;
        break;
    case AnchorStep::exec:
        sandbox.exec_error = record.error;
        break;
    default:
        sandbox.anchor_step = record.step;
        sandbox.anchor_error = record.error;
        break;
    }
    sandbox.status = record.status;
    sandbox.anchor_report.reset();
    return sandbox.reaped = true;
}

// Reaps the anchor once it has ended, adding its usage: everything it
// reaped below it.
void reap_anchor(Sandbox& sandbox) {
    int status = 0;
    sandbox.wait_failed = !reap(sandbox.pid, status, sandbox.usage);
    sandbox.anchor_reaped = true;
    sandbox.pidfd.reset();
    // Its record, if it wrote one; else it was killed before bubblewrap
    // ended, and its own status stands for bubblewrap's.
    if (!sandbox.reaped && !read_anchor_record(sandbox)) {
        sandbox.status = status;
        sandbox.reaped = true;
    }
}

}  // namespace

int sandbox_end_fd(Sandbox const& sandbox) {
    return sandbox.anchored && sandbox.anchor_report.get() >= 0 ? sandbox.anchor_report.get()
                                                                : sandbox.pidfd.get();
}

bool wait_sandbox(Sandbox& sandbox, int timeout_ms) {
    if (sandbox.reaped || sandbox.pid < 0)
        return true;
    if (sandbox.anchored) {
        auto const until = Clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            if (read_anchor_record(sandbox))
                return true;
            pollfd p[2] = {{sandbox.anchor_report.get(), POLLIN, 0}, {sandbox.pidfd.get(), POLLIN, 0}};
            int const r = poll(p, 2, ms_until(until));
            // The report's end without a record: the anchor was killed.
            if (r > 0 && (p[0].revents & (POLLHUP | POLLERR)) != 0 && !read_anchor_record(sandbox))
                sandbox.anchor_report.reset();
            if (sandbox.reaped)
                return true;
            if (r > 0 && p[1].revents != 0) {
                if (!read_anchor_record(sandbox))
                    reap_anchor(sandbox);
                return true;
            }
            if ((r < 0 && errno != EINTR) || (r == 0 && Clock::now() >= until))
                return sandbox.reaped;
        }
    }
    if (!wait_for_end(sandbox.pid, sandbox.pidfd.get(), timeout_ms))
        return false;
    sandbox.wait_failed = !reap(sandbox.pid, sandbox.status, sandbox.usage);
    sandbox.reaped = true;
    sandbox.pidfd.reset();
    return true;
}

std::string end_sandbox(Sandbox& sandbox, int grace_ms, int killed_wait_ms) {
    static constexpr char not_ended[] = "the sandbox did not end";
    sandbox.end_tried = true;
    auto const until = Clock::now() + std::chrono::milliseconds(grace_ms);
    // A process killed ends when the kernel has taken it apart, which for
    // thousands of them on a loaded host outlasts any grace: for those the
    // runner waits up to the longer bound.
    auto const killed_until = Clock::now() + std::chrono::milliseconds(std::max(grace_ms, killed_wait_ms));
    // The init first: its death ends every process of the namespace, and
    // the kernel ends them before the init's pidfd becomes readable.
    bool const init_killed =
        sandbox.init_pidfd.get() >= 0 &&
        syscall(SYS_pidfd_send_signal, sandbox.init_pidfd.get(), SIGKILL, nullptr, 0) == 0;
    if (sandbox.anchored && !sandbox.anchor_reaped && sandbox.pid > 0) {
        // The anchor ends by itself once bubblewrap and the init are
        // reaped; without an init to kill, or when it does not, it is
        // killed, and with it every process of its namespace. Either way it
        // is ending.
        auto const half = Clock::now() + (until - Clock::now()) / 2;
        if (sandbox.init_pidfd.get() < 0 || !wait_for_end(sandbox.pid, sandbox.pidfd.get(), ms_until(half)))
            kill(sandbox.pid, SIGKILL);
        if (!wait_for_end(sandbox.pid, sandbox.pidfd.get(), ms_until(killed_until)))
            return not_ended;
        reap_anchor(sandbox);
        sandbox.init_pidfd.reset();
    }
    if (!sandbox.reaped && sandbox.pid > 0) {
        kill(sandbox.pid, SIGKILL);  // still the runner's unreaped child: the pid is bubblewrap's
        if (!wait_sandbox(sandbox, ms_until(killed_until)))
            return not_ended;
    }
    // bubblewrap gone, nothing writes its status any more: a pid it wrote
    // and the runner had not read yet names an init that is now the
    // runner's child, whose pid no one else can reap meanwhile.
    bool late_init_killed = false;
    if (!sandbox.anchored && sandbox.init_pidfd.get() < 0 && sandbox.bwrap_report.get() >= 0) {
        learn_init(sandbox, 0);
        late_init_killed = sandbox.init_pidfd.get() >= 0 &&
                           syscall(SYS_pidfd_send_signal, sandbox.init_pidfd.get(), SIGKILL, nullptr, 0) == 0;
    }
    if (sandbox.init_pidfd.get() >= 0) {
        // One the runner may not kill is waited for the grace only.
        if (!wait_for_end(sandbox.init_pid, sandbox.init_pidfd.get(),
                          ms_until(init_killed || late_init_killed ? killed_until : until)))
            return not_ended;
        reap_if_ours(sandbox.init_pidfd.get(), sandbox.usage);
        sandbox.init_pidfd.reset();
    }
    reap_exited_children();
    sandbox.ended = true;
    return "";
}

Sandbox::~Sandbox() {
    if ((pid > 0 || init_pidfd.get() >= 0) && !end_tried)
        end_sandbox(*this, 2000, 2000);
}

int exit_code(Sandbox const& sandbox) {
    if (!sandbox.reaped || sandbox.wait_failed)
        return -1;
    if (WIFEXITED(sandbox.status))
        return WEXITSTATUS(sandbox.status);
    if (WIFSIGNALED(sandbox.status))
        return 128 + WTERMSIG(sandbox.status);
    return -1;
}

StartFailure start_failure(Sandbox& sandbox, std::string const& bwrap_stderr, std::string const& command) {
    if (sandbox.anchor_step != AnchorStep::none) {
        char const* const step = sandbox.anchor_step == AnchorStep::setgroups ? "setgroups"
                                 : sandbox.anchor_step == AnchorStep::gid_map ? "gid_map"
                                 : sandbox.anchor_step == AnchorStep::uid_map ? "uid_map"
                                                                              : "starting bwrap";
        return {125, std::string("anchor: ") + step + ": " + std::strerror(sandbox.anchor_error)};
    }
    if (sandbox.cgroup_error != 0)
        return {125, std::string("joining the run's cgroup: ") + std::strerror(sandbox.cgroup_error)};
    if (sandbox.exec_error != 0)
        return {125, std::string("exec bwrap: ") + std::strerror(sandbox.exec_error)};
    std::string report;
    char buf[1024];
    for (ssize_t n; report.size() < 2048 && (n = read(sandbox.enter_report.get(), buf, sizeof buf)) > 0;)
        report.append(buf, static_cast<std::size_t>(n));
    if (report.empty() || report[0] != '+') {
        // The helper never ran: bubblewrap failed to set the sandbox up
        // and said why on its standard error, last.
        std::string line;
        std::size_t end = bwrap_stderr.find_last_not_of("\n");
        if (end != std::string::npos) {
            std::size_t const begin = bwrap_stderr.rfind('\n', end);
            line = bwrap_stderr.substr(begin == std::string::npos ? 0 : begin + 1,
                                       end + 1 - (begin == std::string::npos ? 0 : begin + 1));
        }
        if (line.empty()) {
            int const code = exit_code(sandbox);
            return {125, "bwrap: ended before the program started (status " + std::to_string(code) + ")",
                    false, true};
        }
        return {125, line, true};
    }
    // "+", then the helper's "STATUS ERRNO STEP\n" when it could not go on.
    int status = 0, error = 0, used = 0;
    if (std::sscanf(report.c_str() + 1, "%d %d %n", &status, &error, &used) != 2 || used == 0 ||
        (status != 125 && status != 126 && status != 127) || error <= 0)
        return {};
    std::string const step = report.substr(1 + static_cast<std::size_t>(used),
                                           report.find('\n') - 1 - static_cast<std::size_t>(used));
    std::string const what = step == "execvp" ? "execvp " + command : step;
    return {status, what + ": " + std::strerror(error)};
}

}  // namespace ostrel::runner
