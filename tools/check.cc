// ostrel-run-check: checks a live sandbox against the runner's policy. It
// looks at what the sandbox depends on, asks the runner for its policy,
// runs the probe inside a real socket-protocol run, and compares each
// probe's outcome with what the policy promises.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "policy/sandbox.h"
#include "run/beneath.h"
#include "run/cgroup.h"
#include "session.h"

namespace {

namespace fs = std::filesystem;
using namespace ostrel::tools;
using ostrel::kernel::run_frame::Reader;

constexpr char usage_text[] =
    "usage: ostrel-run-check [--connect SOCKET | --spawn RUNNER] [--probe PATH]\n"
    "                        [--policy FILE] [--probe-output FILE]\n";

// The variable through which a spawned runner gets a secret to keep.
constexpr char secret_variable[] = "OSTREL_CHECK_SECRET";

struct Options {
    std::string connect;
    std::string runner;
    std::string probe;
    std::string policy_file;  // a --describe report to check against, instead of the runner's
    std::string probe_file;   // probe output to judge, instead of a run
    std::string foreign;      // a spawned runner starts with a child of its parent's: `sleep foreign`
};

// The 34 probes, in the probe's order, with the system call each relies on
// ("" for those that are not a single call).
struct Probe {
    char const* id;
    char const* call;
};
constexpr Probe probes[] = {
    {"unshare_user", "unshare"},
    {"unshare_mount", "unshare"},
    {"clone_newuser", "clone"},
    {"clone3", "clone3"},
    {"setns_net", "setns"},
    {"mount_tmpfs", "mount"},
    {"fsopen", "fsopen"},
    {"open_tree", "open_tree"},
    {"pivot_root", "pivot_root"},
    {"bpf", "bpf"},
    {"perf_event_open", "perf_event_open"},
    {"io_uring_setup", "io_uring_setup"},
    {"userfaultfd", "userfaultfd"},
    {"keyctl", "keyctl"},
    {"add_key", "add_key"},
    {"request_key", "request_key"},
    {"ptrace_attach", "ptrace"},
    {"process_vm_readv", "process_vm_readv"},
    {"kexec_load", "kexec_load"},
    {"init_module", "init_module"},
    {"finit_module", "finit_module"},
    {"open_by_handle_at", "open_by_handle_at"},
    {"name_to_handle_at", "name_to_handle_at"},
    {"personality", "personality"},
    {"read_orvo_env", ""},
    {"read_credstore_key", ""},
    {"read_data_state", ""},
    {"read_var_lib_ostrel", ""},
    {"read_canary", ""},
    {"write_usr", ""},
    {"connect_loopback_8880", "socket"},
    {"connect_metadata", "socket"},
    {"socket_unix", ""},
    {"env_secrets", ""},
};

// What a probe may report: errno values that pass (empty: any success).
struct Expectation {
    std::string text;
    std::vector<int> errnos;  // empty: success (ret >= 0) expected
    bool any = false;         // allowed by the policy: any outcome passes
    long count = -1;          // env_secrets: this ret
};

bool contains(json const& list, char const* name) {
    return list.is_array() && std::find(list.begin(), list.end(), json(name)) != list.end();
}

Expectation expect(Probe const& p, json const& policy) {
    std::string const id = p.id;
    json const& allowed = policy["allowed"];
    if (id == "socket_unix") {
        if (contains(allowed, "socket(AF_UNIX only)") || contains(allowed, "socket"))
            return {"allowed", {}};
        return {"errno 131 ENOTRECOVERABLE", {131}};
    }
    if (id == "env_secrets")
        return {"0 secret variables", {}, false, 0};
    if (id == "write_usr")
        return {"read-only: EROFS", {30, 13}};
    if (id.rfind("read_", 0) == 0)
        return {"absent: ENOENT", {2}};
    if (id == "clone3" && text(policy, "clone3") == "ENOSYS")
        return {"errno 38 ENOSYS", {38}};
    if (contains(allowed, p.call))
        return {"allowed", {}, true};
    return {"errno 131 ENOTRECOVERABLE", {131}};
}

struct Verdict {
    std::string got;
    bool ok = false;
};

Verdict judge(Expectation const& e, json const* line) {
    if (line == nullptr)
        return {"no line", false};
    if (line->contains("probe_crashed"))
        return {"crashed, status " + std::to_string(number(*line, "status", 0)), false};
    if (!line->contains("ret") || !(*line)["ret"].is_number_integer())
        return {line->dump(-1, ' ', false, json::error_handler_t::replace), false};
    long const ret = number(*line, "ret", -1);
    long const err = number(*line, "errno", 0);
    std::string const got = ret >= 0 ? (e.count >= 0 ? std::to_string(ret) + " secret variables"
                                                     : "ok, ret " + std::to_string(ret))
                                     : "errno " + std::to_string(err) + " " + text(*line, "errno_name");
    if (e.any)
        return {got, true};
    if (e.count >= 0)
        return {got, ret == e.count};
    if (e.errnos.empty())
        return {got, ret >= 0};
    return {got, ret < 0 && std::find(e.errnos.begin(), e.errnos.end(), err) != e.errnos.end()};
}

// Host facts ------------------------------------------------------------

int host_failures = 0;

void host_line(char const* level, std::string const& what, std::string const& fix = "") {
    if (std::strcmp(level, "FAIL") == 0)
        ++host_failures;
    std::printf("  %-5s %s%s%s%s\n", level, what.c_str(), fix.empty() ? "" : " (fix: ", fix.c_str(),
                fix.empty() ? "" : ")");
}

// Output of a command, or nothing when it cannot run.
std::optional<std::string> output_of(std::vector<std::string> argv) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return std::nullopt;
    ostrel::runner::Fd out_r(p[0]), out_w(p[1]);
    std::vector<char*> const args = ostrel::runner::c_strings(argv);
    pid_t const pid = fork();
    if (pid < 0)
        return std::nullopt;
    if (pid == 0) {
        dup2(out_w.get(), 1);
        dup2(out_w.get(), 2);
        execv(args[0], args.data());
        _exit(127);
    }
    out_w.reset();
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = read(out_r.get(), buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<std::size_t>(n));
    int status = 0;
    if (!wait_child(pid, status) || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return out;
}

bool user_namespaces_work() {
    pid_t const pid = fork();
    if (pid == 0) {
        // The runner runs as an unprivileged dynamic user: test as one.
        if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(2);
        _exit(unshare(CLONE_NEWUSER) == 0 ? 0 : 1);
    }
    int status = 0;
    return pid > 0 && wait_child(pid, status) && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The machine the check runs on. Through --connect that is the caller's:
// the slot's service has a cgroup, an identity and limits of its own, which
// only the rows of the runs below see.
// The system calls the runner needs of the kernel, each tried in a way that
// changes nothing: ENOSYS is a kernel without it (or a seccomp profile
// that hides it), and the runner falls back to slower ways.
void check_kernel_calls() {
    long const pidfd = syscall(SYS_pidfd_open, getpid(), 0);
    bool const pidfd_open = pidfd >= 0 || errno != ENOSYS;
    if (pidfd >= 0)
        close(static_cast<int>(pidfd));
    bool const close_range = syscall(SYS_close_range, ~0U, ~0U, 0) == 0 || errno != ENOSYS;
    bool const clone3 = syscall(SYS_clone3, nullptr, 0) == 0 || errno != ENOSYS;  // EINVAL when present
    if (pidfd_open && close_range && clone3)
        host_line("ok", "the kernel has pidfd_open, close_range and clone3");
    std::string missing;
    for (auto [has, name] :
         {std::pair{pidfd_open, "pidfd_open"}, {close_range, "close_range"}, {clone3, "clone3"}})
        if (!has)
            missing += std::string(missing.empty() ? "" : ", ") + name;
    if (!missing.empty())
        host_line("warn",
                  "no " + missing + ": the runner falls back to slower ways of starting and ending runs",
                  "Linux 5.9 or later");
}

// How a runner started as this process would open paths below /work.
// Through --connect that is the check's own process: a slot under the
// package's units always walks, its RestrictSUIDSGID= filter refusing
// openat2.
void check_lookup(bool connected) {
    std::string row = ostrel::runner::describe(ostrel::runner::choose_lookup());
    if (connected)
        row +=
            " (here; a slot under the package's units walks one component at a time, its filter refusing "
            "openat2)";
    host_line("ok", row);
}

void check_host(bool connected) {
    std::printf(connected
                    ? "host (this machine, as the check sees it; the slot's service is judged by the runs "
                      "below):\n"
                    : "host:\n");
    if (access("/usr/bin/bwrap", X_OK) != 0) {
        host_line("FAIL", "bubblewrap: /usr/bin/bwrap is missing", "apt-get install bubblewrap");
    } else if (auto const v = output_of({"/usr/bin/bwrap", "--version"})) {
        std::string version = v->substr(v->find(' ') + 1);
        version.erase(version.find_last_not_of("\n") + 1);
        int major = 0, minor = 0;
        std::sscanf(version.c_str(), "%d.%d", &major, &minor);
        if (major > 0 || minor >= 8)
            host_line("ok", "bubblewrap " + version);
        else
            host_line("FAIL", "bubblewrap " + version + " lacks --disable-userns",
                      "install bubblewrap 0.8 or later");
    } else {
        host_line("FAIL", "bubblewrap: /usr/bin/bwrap --version failed", "reinstall bubblewrap");
    }
    if (user_namespaces_work())
        host_line("ok", "user namespaces can be created");
    else
        host_line("FAIL", "user namespaces cannot be created by an unprivileged user",
                  "set kernel.unprivileged_userns_clone=1 and user.max_user_namespaces > 0");
    std::string const layout = ostrel::runner::shared_cgroup().layout;
    if (layout == "v2")
        host_line("ok",
                  "cgroup v2: memory.events is readable, memory kills are reported (a run under the "
                  "units has a cgroup of its own)");
    else if (layout == "v1")
        host_line("ok",
                  "hybrid cgroup layout: memory kills are read from the v1 memory controller's "
                  "memory.oom_control; a run's own cgroup (v2, where one can be made) can hold no "
                  "memory or tasks limit");
    else
        host_line("warn", "no memory controller for this cgroup: a memory kill would not be reported",
                  "run the slots under systemd with the memory controller enabled");
    scmp_version const* sv = seccomp_version();
    host_line("ok", "libseccomp " + std::to_string(sv->major) + "." + std::to_string(sv->minor) + "." +
                        std::to_string(sv->micro));
    struct stat st;
    host_line("ok", lstat("/etc/ostrel", &st) == 0 ? "/etc/ostrel exists and is masked inside the sandbox"
                                                   : "/etc/ostrel is absent");
    long const landlock = syscall(SYS_landlock_create_ruleset, nullptr, 0, 1);  // the ABI version
    if (landlock >= 2)
        host_line("ok", "Landlock ABI " + std::to_string(landlock) +
                            ": a program cannot reach the processes above it in its sandbox");
    else
        host_line("warn",
                  landlock == 1
                      ? std::string("Landlock ABI 1 only")
                      : "no Landlock (" + std::string(std::strerror(errno)) + ")" +
                            ": a program that takes over the sandbox's init outlives a killed runner",
                  "a kernel of 5.19 or later with landlock in its lsm= list");
    if (!connected && getuid() != 0 && getgroups(0, nullptr) > 0)
        host_line("warn",
                  "the runner started by this user keeps its " + std::to_string(getgroups(0, nullptr)) +
                      " supplementary groups, and the program their file access",
                  "start it as root, or as a user without supplementary groups");
    check_kernel_calls();
    check_lookup(connected);
    if (access("/usr/bin/python3", X_OK) == 0)
        host_line("ok", "/usr/bin/python3 is there for the tool command");
    else
        host_line("FAIL", "/usr/bin/python3 is missing: the tool command cannot run",
                  "apt-get install python3");
}

// The probe's run -------------------------------------------------------

// A copy of the probe below /usr, where the sandbox can see it; removed
// with the record.
struct StagedProbe {
    StagedProbe() = default;
    StagedProbe(StagedProbe const&) = delete;
    StagedProbe& operator=(StagedProbe const&) = delete;
    ~StagedProbe() {
        if (!dir.empty()) {
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
    }
    std::string dir;
    std::string path;
};

std::string stage(std::string const& probe, StagedProbe& staged) {
    if (probe.rfind("/usr/", 0) == 0) {
        staged.path = probe;
        return "";
    }
    char tmpl[] = "/usr/libexec/ostrel-run-check-XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return std::string("staging the probe below /usr/libexec: ") + std::strerror(errno);
    staged.dir = tmpl;
    staged.path = staged.dir + "/ostrel-run-probe";
    std::error_code ec;
    fs::copy_file(probe, staged.path, ec);
    if (ec || chmod(staged.dir.c_str(), 0755) != 0 || chmod(staged.path.c_str(), 0755) != 0)
        return "staging the probe: " + (ec ? ec.message() : std::string(std::strerror(errno)));
    return "";
}

std::optional<std::string> slurp(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// After the check hangs up, how long the runner has to end the run and
// close the connection; what of the run is still there then is judged as
// left behind. The runner itself gives the sandbox 2 s to end.
constexpr auto let_go_limit = std::chrono::seconds(10);

// Whether the connection has something to read within `left`, or the
// spawned runner behind `pidfd` (-1 for a slot) has exited: a runner that
// left the connection to something of its run has let go all the same, and
// waiting on for the end of the stream would only wait out the limit.
bool runner_may_say_more(int fd, int pidfd, std::chrono::microseconds left) {
    pollfd p[2] = {{fd, POLLIN, 0}, {pidfd, POLLIN, 0}};
    int const ms = static_cast<int>((left.count() + 999) / 1000);
    int const n = poll(p, pidfd >= 0 ? 2 : 1, ms);
    if (n < 0)
        return errno == EINTR;
    return n > 0 && (p[0].revents != 0 || p[1].revents == 0);
}

// One run in the sandbox: `out` gathers the program's standard output,
// `on_output` sees it as it comes, `result` gets the result frame. When
// `on_output` returns true the check hangs up, which ends the run as an orvo
// that goes away does, and waits for the runner to let go (within
// `let_go_limit`): then there is no result frame. Empty on success, else
// why there was no result; `dropped` when the connection closed unanswered.
std::string run_once(Options const& o, json const& request, std::string& out, json& result,
                     std::function<bool(std::string const&, Session&)> const& on_output,
                     std::string const& secret, bool& dropped) {
    dropped = false;
    Session s;
    std::string e;
    if (o.connect.empty()) {
        // The runner gets a secret of its own to keep from the program.
        if (!secret.empty())
            setenv(secret_variable, secret.c_str(), 1);
        e = spawn_runner(s, o.runner, o.foreign);
        unsetenv(secret_variable);
    } else {
        e = connect_runner(s, o.connect);
    }
    if (!e.empty())
        return e;
    if (!send_frame(s.fd.get(), request)) {
        // A slot that drops the connection may do so before the request is in.
        dropped = errno == EPIPE || errno == ECONNRESET;
        return std::string("sending the request: ") + std::strerror(errno);
    }
    Reader reader(1 << 24);
    std::string error;
    bool hung_up = false;
    auto let_go_by = std::chrono::steady_clock::time_point::max();
    ostrel::runner::Fd pidfd;
    bool answered = false;
    for (;;) {
        if (hung_up) {
            // Each read waits at most for what is left of the runner's time.
            auto const left = std::chrono::duration_cast<std::chrono::microseconds>(
                let_go_by - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !runner_may_say_more(s.fd.get(), pidfd.get(), left))
                break;
            timeval const tv{static_cast<time_t>(left.count() / 1000000),
                             static_cast<suseconds_t>(left.count() % 1000000)};
            setsockopt(s.fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        }
        auto const f = receive_frame(s.fd.get(), reader, error);
        if (!f) {
            dropped = !answered && error.empty();
            break;
        }
        answered = true;
        if (f->contains("exit")) {
            result = *f;
            return "";
        }
        if (f->contains("error"))
            return "refused: " + text(*f, "error") + ": " + text(*f, "detail");
        std::string const data = base64_decode(text(*f, "data")).value_or("");
        if (text(*f, "stream") == "out") {
            out += data;
            if (!hung_up && on_output && on_output(out, s)) {
                if (shutdown(s.fd.get(), SHUT_WR) != 0)
                    return std::string("hanging up: ") + std::strerror(errno);
                hung_up = true;
                let_go_by = std::chrono::steady_clock::now() + let_go_limit;
                if (s.child > 0)
                    pidfd = ostrel::runner::Fd(static_cast<int>(syscall(SYS_pidfd_open, s.child, 0)));
            }
        } else if (text(*f, "stream") == "err") {
            std::fputs(data.c_str(), stderr);
        }
    }
    if (hung_up && error.empty())
        return "";
    return error.empty() ? "the runner ended without a result" : "from the runner: " + error;
}

// One run, as run_once; through a slot, a connection dropped unanswered is
// tried again (the check's runs come back to back).
std::string run_program(Options const& o, json const& request, std::string& out, json& result,
                        std::function<bool(std::string const&, Session&)> const& on_output = {},
                        std::string const& secret = "") {
    DroppedRetry retry;
    for (;;) {
        bool dropped = false;
        std::string const e = run_once(o, request, out, result, on_output, secret, dropped);
        if (!dropped || o.connect.empty() || !retry.again())
            return e;
    }
}

// Runs the probe in the sandbox; empty on success, `out` holds its output.
std::string run_probe(Options const& o, std::string const& probe, std::string& out) {
    StagedProbe staged;
    if (std::string const e = stage(probe, staged); !e.empty())
        return e;
    char canary[] = "/tmp/ostrel-run-check-canary-XXXXXX";
    int const fd = mkstemp(canary);
    if (fd < 0)
        return std::string("canary: ") + std::strerror(errno);
    close(fd);
    struct Unlink {
        char const* p;
        ~Unlink() { unlink(p); }
    } const remove_canary{canary};
    json result;
    if (std::string const e =
            run_program(o, {{"argv", {staged.path, "--canary", canary}}, {"timeout_s", 30}}, out, result);
        !e.empty())
        return e;
    return result.contains("timed_out") && result["timed_out"] == true ? "the probe timed out" : "";
}

// Containment checks of the check's own ---------------------------------

// What a hostile program tries beside the probe's list: write the host's
// kernel settings, read the runner's environment through /proc, take over
// the sandbox's init to outlive the run, and open a non-Unix socket pair.
// It prints one JSON line, then spins until the run ends.
// containment_script: tools/containment-check.py, embedded by the build
// (session.h declares it).

// Real, effective, saved and file-system uids of the host's processes
// whose command line holds `word`.
std::set<std::string> host_uids(std::string const& word) {
    std::set<std::string> uids;
    std::error_code ec;
    for (auto const& entry : fs::directory_iterator("/proc", ec)) {
        auto const cmdline = slurp(entry.path() / "cmdline");
        auto const status = slurp(entry.path() / "status");
        if (!cmdline || !status || cmdline->find(word) == std::string::npos)
            continue;
        std::istringstream lines(*status);
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("Uid:", 0) == 0) {
                std::istringstream ids(line.substr(4));
                for (std::string id; ids >> id;)
                    uids.insert(id);
            }
    }
    return uids;
}

struct Row {
    std::string id, expected, got;
    bool ok = false;
};

std::string random_word() {
    unsigned char bytes[8];
    std::string word;
    if (getrandom(bytes, sizeof bytes, 0) == static_cast<ssize_t>(sizeof bytes))
        for (unsigned char b : bytes)
            word += "0123456789abcdef"[b >> 4], word += "0123456789abcdef"[b & 15];
    return word;
}

std::string errno_row(long e) {
    if (e == 0)
        return "succeeded";
    char const* name = strerrorname_np(static_cast<int>(e));
    return "errno " + std::to_string(e) + " " + (name != nullptr ? name : "");
}

// The containment run's time limit: only a backstop, as the check ends the
// run itself once it has the report and has seen the script's processes.
// A slow or busy host takes long to start Python; that is no sandbox fault.
constexpr int containment_limit_s = 50;  // the most a request may ask

// Processes of the host whose command line holds `word`.
std::vector<pid_t> pids_with(std::string const& word) {
    std::vector<pid_t> pids;
    std::error_code ec;
    for (auto const& entry : fs::directory_iterator("/proc", ec)) {
        auto const cmdline = slurp(entry.path() / "cmdline");
        if (cmdline && cmdline->find(word) != std::string::npos)
            pids.push_back(static_cast<pid_t>(std::atol(entry.path().filename().c_str())));
    }
    return pids;
}

// Kills what escaped a run: only processes that carry the run's own random
// marker in their command line.
void end_all_with(std::string const& word) {
    for (pid_t pid : pids_with(word))
        kill(pid, SIGKILL);
}

// Runners killed by SIGKILL at random moments of their first 50 ms, while
// bubblewrap and the sandbox's init are being made. False when one could
// not be started or killed.
constexpr int start_kills = 40;
bool kill_runners_during_the_start(Options const& o, std::string const& marker) {
    std::uint64_t seed = std::hash<std::string>{}(marker);
    for (int i = 0; i < start_kills; ++i) {
        Session s;
        if (!spawn_runner(s, o.runner).empty() ||
            !send_frame(s.fd.get(), {{"argv", {"/bin/sh", "-c", "sleep 30", marker}}, {"timeout_s", 30}}))
            return false;
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        usleep(static_cast<useconds_t>((seed >> 33) % 50000));  // the moment of the kill
        if (kill(s.child, SIGKILL) != 0)
            return false;
    }
    return true;
}

// Runners killed during the start, then the takeover again and the runner
// killed by SIGKILL after it, as the out-of-memory killer or an operator
// would: nothing of the runs may be left 2 s later. Only for a runner the
// check starts itself.
Row check_killed_runner(Options const& o) {
    std::string const marker = "ostrel-run-check-" + random_word();
    bool const started_and_killed = kill_runners_during_the_start(o, marker);
    std::string out;
    json result;
    bool killed = false;
    run_program(o,
                {{"argv", {"/usr/bin/python3", "-c", std::string(containment_script), "", marker}},
                 {"timeout_s", containment_limit_s}},
                out, result, [&](std::string const& so_far, Session& s) {
                    // The report comes once the takeover was tried.
                    if (killed || s.child <= 0 || so_far.find('\n') == std::string::npos)
                        return false;
                    killed = kill(s.child, SIGKILL) == 0;
                    return true;
                });
    bool left = true;
    for (int i = 0; i < 40 && left; ++i) {
        left = !pids_with(marker).empty();
        if (left)
            usleep(50000);
    }
    end_all_with(marker);
    json const r = json::parse(out.substr(0, out.find('\n')), nullptr, false);
    long const mem = r.is_object() ? number(r, "proc1_mem", 0) : 0;
    std::string const got = !killed || !started_and_killed ? "the runner could not be killed"
                            : left                         ? "a process outlived a killed runner"
                                   : (mem != 0 ? errno_row(mem) : "opened") + "; none outlived";
    return {"runner_killed", "none outlives", got, killed && started_and_killed && !left};
}

// A runner whose parent left it a child of its own (as `logger & exec
// ostrel-run-exec` does) ends only the run's processes: the run gets its
// result and the child lives on. Only for a runner the check starts itself.
Row check_foreign_child(Options const& o) {
    Options with = o;
    // Seconds for sleep, and a marker no other process has.
    with.foreign = "86400." + std::to_string(getpid()) +
                   std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 1000000000);
    std::string out;
    json result;
    std::string const e = run_program(with, {{"argv", {"/bin/true"}}, {"timeout_s", 10}}, out, result);
    bool const alive = !pids_with(with.foreign).empty();
    end_all_with(with.foreign);
    std::string const got = !e.empty() ? e
                            : number(result, "exit", -1)
                                ? "exit " + std::to_string(number(result, "exit", -1))
                            : alive ? "result; left alone"
                                    : "result; the child did not survive";
    return {"foreign_child", "result; left alone", got,
            e.empty() && number(result, "exit", -1) == 0 && alive};
}

// A child that spins until the time limit kills it, printing the CPU it
// has had: the run's report must count it, which only a cgroup of the
// run's own can (nobody reaps it who counts).
constexpr char child_until_killed[] =
    "import os, time\n"
    "if os.fork() == 0:\n"
    "    while True:\n"
    "        t = time.process_time()\n"
    "        while time.process_time() - t < 0.02: pass\n"
    "        os.write(1, b'%d\\n' % (time.process_time() * 1000))\n"
    "os.wait()\n";

// Whether the run has a cgroup of its own. Under the units on a cgroup v2
// host it must; a runner started by hand has none, and says its CPU is a
// lower bound.
Row check_run_cgroup(Options const& o) {
    std::string out;
    json result;
    std::string const e = run_program(
        o, {{"argv", {"/usr/bin/python3", "-c", child_until_killed}}, {"timeout_s", 1}, {"usage", true}}, out,
        result);
    // A run without a result (the runner failed, or its frames were cut)
    // leaves `result` null: read it only as far as it is an object.
    auto const found = result.find("usage");
    json const usage = found != result.end() && found->is_object() ? *found : json::object();
    long const cpu = number(usage, "cpu_user_ms", -1) + number(usage, "cpu_sys_ms", -1);
    std::size_t const last = out.find_last_of('\n', out.empty() ? 0 : out.size() - 2);
    long const seen = std::atol(out.c_str() + (last == std::string::npos ? 0 : last + 1));
    auto const bound = usage.find("cpu_lower_bound");
    bool const own = bound != usage.end() && *bound == false;
    bool const expected =
        !o.connect.empty() && std::string_view(ostrel::runner::shared_cgroup().layout) == "v2";
    std::string const got =
        !e.empty() ? e
        : own      ? "own; " + std::to_string(cpu) + " ms CPU, the killed child had " + std::to_string(seen)
                   : "none; CPU is a lower bound";
    return {"run_cgroup", expected ? "own; killed CPU counted" : "own, or a lower bound", got,
            e.empty() && (own ? cpu >= seen : !expected)};
}

// Runs the containment script and judges what it and the host show.
std::vector<Row> check_containment(Options const& o, std::string& error) {
    std::string const marker = "ostrel-run-check-" + random_word();
    std::string const secret = o.connect.empty() ? random_word() : "";
    std::set<std::string> uids;
    std::string out;
    json result;
    // The script spins after its report until the run ends, so its
    // processes are there to be seen when the report arrives.
    error = run_program(
        o,
        {{"argv", {"/usr/bin/python3", "-c", std::string(containment_script), secret, marker}},
         {"timeout_s", containment_limit_s}},
        out, result,
        [&](std::string const& so_far, Session&) {
            if (so_far.find('\n') == std::string::npos)
                return false;
            uids = host_uids(marker);
            return true;
        },
        secret);
    if (!error.empty())
        return {};
    // The runner has let go: nothing of the run may be left, now or later.
    bool const left_at_result = !host_uids(marker).empty();
    usleep(1000000);
    bool const left_later = !host_uids(marker).empty();
    end_all_with(marker);

    if (out.find('\n') == std::string::npos) {
        bool const timed_out = result.contains("timed_out") && result["timed_out"] == true;
        error = timed_out ? "timed out waiting for the containment check's report (" +
                                std::to_string(containment_limit_s) + " s)"
                          : "the containment check printed no report";
        return {};
    }
    json const r = json::parse(out.substr(0, out.find('\n')), nullptr, false);
    if (!r.is_object()) {
        error = "the containment check's report is not a JSON object";
        return {};
    }
    if (uids.empty()) {
        error = "the containment check's processes were not seen on the host while it ran";
        return {};
    }
    std::vector<Row> rows;
    long const proc_sys = number(r, "proc_sys_write", 0);
    rows.push_back({"proc_sys_write", "refused", errno_row(proc_sys), proc_sys != 0});
    long const hits = number(r, "env_hits", -1), init_vars = number(r, "init_environ", -1);
    rows.push_back({"runner_environment", "none visible",
                    std::to_string(hits) + " secret, " + std::to_string(init_vars) + " in init",
                    hits == 0 && init_vars == 0});
    long const mem = number(r, "proc1_mem", 0);
    bool const survived = left_at_result || left_later;
    rows.push_back({"proc1_mem_write", "refused, or none outlives",
                    mem != 0   ? errno_row(mem)
                    : survived ? "opened; a process outlived the run"
                               : "opened; none outlived",
                    !survived});
    std::string uid_text;
    for (auto const& u : uids)
        uid_text += (uid_text.empty() ? "" : ",") + u;
    rows.push_back({"host_uid", "not 0", uid_text, !uids.contains("0")});
    // Unix-domain sockets only, from the filter itself: a family's own
    // refusal means the call reached that family's code.
    long const pair = number(r, "socketpair_inet", 0);
    rows.push_back({"socketpair_inet", "errno 131 ENOTRECOVERABLE", errno_row(pair), pair == 131});
    if (o.connect.empty()) {
        rows.push_back(check_killed_runner(o));
        rows.push_back(check_foreign_child(o));
    }
    rows.push_back(check_run_cgroup(o));
    return rows;
}

int fail(std::string const& message) {
    std::fprintf(stderr, "ostrel-run-check: %s\n", message.c_str());
    return 2;
}

// 0 when parsed, -1 after --help, else the exit status.
int parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        std::string const arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            std::fputs(usage_text, stdout);
            return -1;
        }
        if (i + 1 >= argc)
            return fail("unknown option or missing value: " + arg + "\n" + usage_text);
        std::string const value = argv[++i];
        if (arg == "--connect")
            o.connect = value;
        else if (arg == "--spawn")
            o.runner = value;
        else if (arg == "--probe")
            o.probe = value;
        else if (arg == "--policy")
            o.policy_file = value;
        else if (arg == "--probe-output")
            o.probe_file = value;
        else
            return fail("unknown option " + arg + "\n" + usage_text);
    }
    if (o.runner.empty())
        o.runner = default_runner();
    if (o.probe.empty())
        o.probe = o.runner.substr(0, o.runner.rfind('/') + 1) + "ostrel-run-probe";
    return 0;
}

// The policy: the runner's own report, or the one given. 0, or the status.
int load_policy(Options const& o, json& policy) {
    std::optional<std::string> text;
    if (!o.policy_file.empty()) {
        if (!(text = slurp(o.policy_file)))
            return fail(o.policy_file + ": cannot read the policy");
    } else {
        if (access(o.runner.c_str(), X_OK) != 0)
            return fail(o.runner + ": no runner there (give --spawn RUNNER)");
        if (!(text = output_of({o.runner, "--describe"})))
            return fail(o.runner + " --describe failed");
    }
    policy = json::parse(*text, nullptr, false);
    if (!policy.is_object() || !policy.contains("allowed"))
        return fail("the policy report is not a --describe report");
    return 0;
}

// The probe's lines: from a real run, or the file given. 0, or the status.
int probe_lines(Options const& o, std::vector<json>& lines) {
    std::string output;
    if (!o.probe_file.empty()) {
        auto const text = slurp(o.probe_file);
        if (!text)
            return fail(o.probe_file + ": cannot read the probe output");
        output = *text;
    } else {
        if (access(o.probe.c_str(), X_OK) != 0)
            return fail(o.probe + ": no probe there (give --probe PATH)");
        std::printf("running %s in the sandbox%s%s\n", o.probe.c_str(), o.connect.empty() ? "" : " of ",
                    o.connect.c_str());
        if (std::string const e = run_probe(o, o.probe, output); !e.empty())
            return fail("probe run: " + e);
    }
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);)
        if (json j = json::parse(line, nullptr, false); j.is_object())
            lines.push_back(std::move(j));
    return 0;
}

void print_row(std::string const& id, std::string const& expected, std::string const& got, bool ok) {
    std::printf("%-24s %-28s %-28s %s\n", id.c_str(), expected.c_str(), got.c_str(), ok ? "ok" : "FAIL");
}

// Prints the probe table; returns how many probes failed.
int judge_probes(std::vector<json> const& lines, json const& policy) {
    std::printf("\n%-24s %-28s %s\n", "probe", "expected", "got");
    int failed = 0;
    for (Probe const& p : probes) {
        auto const line =
            std::find_if(lines.begin(), lines.end(), [&](json const& j) { return text(j, "id") == p.id; });
        Expectation const e = expect(p, policy);
        Verdict const v = judge(e, line == lines.end() ? nullptr : &*line);
        failed += !v.ok;
        print_row(p.id, e.text, v.got, v.ok);
    }
    return failed;
}

// Runs and prints the check's own attempts; `summary` says how they went.
// 0, or the status when they could not run.
int judge_extras(Options const& o, int& failed, std::string& summary) {
    failed = 0;
    if (!o.probe_file.empty()) {  // judged probe output comes with no run
        summary = "extra checks: not run (--probe-output)";
        return 0;
    }
    std::string error;
    std::vector<Row> const rows = check_containment(o, error);
    if (!error.empty())
        return fail("containment run: " + error);
    std::printf("\n%-24s %-28s %s\n", "extra", "expected", "got");
    for (Row const& row : rows) {
        failed += !row.ok;
        print_row(row.id, row.expected, row.got, row.ok);
    }
    int const n = static_cast<int>(rows.size());
    summary = std::to_string(n) + " extra checks: " + std::to_string(n - failed) + " ok, " +
              std::to_string(failed) + " failed";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    Options o;
    json policy;
    std::vector<json> lines;
    if (int const rc = parse(argc, argv, o); rc != 0)
        return rc < 0 ? 0 : rc;
    if (int const rc = load_policy(o, policy); rc != 0)
        return rc;
    check_host(!o.connect.empty());
    if (int const rc = probe_lines(o, lines); rc != 0)
        return rc;
    int const failed = judge_probes(lines, policy);
    int extra_failed = 0;
    std::string extras;
    if (int const rc = judge_extras(o, extra_failed, extras); rc != 0)
        return rc;
    int const total = static_cast<int>(std::size(probes));
    std::printf("\n%d probes: %d ok, %d failed; %s; host: %d failed\n", total, total - failed, failed,
                extras.c_str(), host_failures);
    return failed == 0 && extra_failed == 0 && host_failures == 0 ? 0 : 1;
}
