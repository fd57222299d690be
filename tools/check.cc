// ostrel-run-check: checks a live sandbox against the runner's policy. It
// looks at what the sandbox depends on, asks the runner for its policy,
// runs the probe inside a real socket-protocol run, and compares each
// probe's outcome with what the policy promises.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "run/cgroup.h"
#include "session.h"

namespace {

namespace fs = std::filesystem;
using namespace ostrel::tools;
using ostrel::kernel::run_frame::Reader;

constexpr char usage_text[] =
    "usage: ostrel-run-check [--connect SOCKET | --spawn RUNNER] [--probe PATH]\n"
    "                        [--policy FILE] [--probe-output FILE]\n";

struct Options {
    std::string connect;
    std::string runner;
    std::string probe;
    std::string policy_file;  // a --describe report to check against, instead of the runner's
    std::string probe_file;   // probe output to judge, instead of a run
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
    if (id == "clone3" && policy.value("clone3", "") == "ENOSYS")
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
        return {"crashed, status " + std::to_string(line->value("status", 0)), false};
    if (!line->contains("ret"))
        return {line->dump(), false};
    long const ret = line->value("ret", -1L);
    int const err = line->value("errno", 0);
    std::string const got = ret >= 0 ? (e.count >= 0 ? std::to_string(ret) + " secret variables"
                                                     : "ok, ret " + std::to_string(ret))
                                     : "errno " + std::to_string(err) + " " + line->value("errno_name", "");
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
    pid_t const pid = fork();
    if (pid == 0) {
        dup2(p[1], 1);
        dup2(p[1], 2);
        std::vector<char*> args;
        for (auto& a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(p[1]);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<std::size_t>(n));
    close(p[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (pid < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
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
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void check_host() {
    std::printf("host:\n");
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
    if (ostrel::runner::cgroup_oom_kills() >= 0)
        host_line("ok", "cgroup v2 memory.events is readable: memory kills are reported");
    else
        host_line("warn", "no readable cgroup v2 memory.events here: a memory kill would not be reported",
                  "run the slots under systemd with the memory controller enabled");
    scmp_version const* sv = seccomp_version();
    host_line("ok", "libseccomp " + std::to_string(sv->major) + "." + std::to_string(sv->minor) + "." +
                        std::to_string(sv->micro));
    struct stat st;
    host_line("ok", lstat("/etc/ostrel", &st) == 0 ? "/etc/ostrel exists and is masked inside the sandbox"
                                                   : "/etc/ostrel is absent");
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

    Session s;
    std::string const e = o.connect.empty() ? spawn_runner(s, o.runner) : connect_runner(s, o.connect);
    if (!e.empty())
        return e;
    if (!send_frame(s.fd, {{"argv", {staged.path, "--canary", canary}}, {"timeout_s", 30}}))
        return std::string("sending the request: ") + std::strerror(errno);
    Reader reader(1 << 24);
    std::string error;
    while (auto f = receive_frame(s.fd, reader, error)) {
        if (f->contains("exit")) {
            if (f->value("timed_out", false))
                return "the probe timed out";
            return "";
        }
        if (f->contains("error"))
            return "refused: " + f->value("error", "") + ": " + f->value("detail", "");
        if (f->value("stream", "") == "out")
            out += base64_decode(f->value("data", "")).value_or("");
        if (f->value("stream", "") == "err")
            std::fputs(base64_decode(f->value("data", "")).value_or("").c_str(), stderr);
    }
    return error.empty() ? "the runner ended without a result" : "from the runner: " + error;
}

std::optional<std::string> slurp(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

int fail(std::string const& message) {
    std::fprintf(stderr, "ostrel-run-check: %s\n", message.c_str());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string const arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            std::fputs(usage_text, stdout);
            return 0;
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

    // The policy: the runner's own report, or the one given.
    std::optional<std::string> policy_text;
    if (!o.policy_file.empty()) {
        if (!(policy_text = slurp(o.policy_file)))
            return fail(o.policy_file + ": cannot read the policy");
    } else {
        if (access(o.runner.c_str(), X_OK) != 0)
            return fail(o.runner + ": no runner there (give --spawn RUNNER)");
        if (!(policy_text = output_of({o.runner, "--describe"})))
            return fail(o.runner + " --describe failed");
    }
    json const policy = json::parse(*policy_text, nullptr, false);
    if (!policy.is_object() || !policy.contains("allowed"))
        return fail("the policy report is not a --describe report");

    check_host();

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

    std::vector<json> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);)
        if (json j = json::parse(line, nullptr, false); j.is_object())
            lines.push_back(std::move(j));

    std::printf("\n%-24s %-28s %-28s %s\n", "probe", "expected", "got", "");
    int failed = 0;
    for (Probe const& p : probes) {
        auto const line = std::find_if(lines.begin(), lines.end(),
                                       [&](json const& j) { return j.value("id", "") == p.id; });
        Expectation const e = expect(p, policy);
        Verdict const v = judge(e, line == lines.end() ? nullptr : &*line);
        failed += !v.ok;
        std::printf("%-24s %-28s %-28s %s\n", p.id, e.text.c_str(), v.got.c_str(), v.ok ? "ok" : "FAIL");
    }
    int const total = static_cast<int>(std::size(probes));
    std::printf("\n%d probes: %d ok, %d failed; host: %d failed\n", total, total - failed, failed,
                host_failures);
    return failed == 0 && host_failures == 0 ? 0 : 1;
}
