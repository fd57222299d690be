// ostrel-run-client: drives one run over the frame protocol, as the orvo
// would, and answers the program's tool calls with a handler command.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "frame/file_rules.h"
#include "session.h"

namespace {

using namespace ostrel::tools;
using ostrel::kernel::run_frame::put;
using ostrel::kernel::run_frame::Reader;
using ostrel::runner::Fd;

constexpr char usage_text[] =
    "usage: ostrel-run-client [--connect SOCKET | --spawn RUNNER] [--timeout SECONDS]\n"
    "                         [--memory-mb N] [--tasks N] [--cpu-ms N] [--wall-ms N]\n"
    "                         [--output-bytes N] [--stdin FILE]\n"
    "                         [--tools] [--stub FILE] [--tool-handler CMD] [--usage] [--json]\n"
    "                         [--put LOCAL[:PATH]]... [--get PATH[:LOCAL]]... -- <command...>\n";

constexpr char help_text[] =
    "\n"
    "Runs one command in the ostrel sandbox, as the orvo would, and prints its\n"
    "standard output and standard error as they arrive.\n"
    "\n"
    "  --connect SOCKET    use a slot's socket, such as /run/ostrel-run-0.sock\n"
    "  --spawn RUNNER      start RUNNER --socket-protocol on a socket pair (default:\n"
    "                      the ostrel-run-exec beside this program, else the installed one)\n"
    "  --timeout SECONDS   the run's time limit, 1 to 50 (default 10)\n"
    "%s"
    "                      a runner that cannot hold a limit refuses the run\n"
    "  --stdin FILE        the program's standard input: FILE, put into /work under\n"
    "                      its name (default: nothing to read)\n"
    "  --tools             give the program the tool channel\n"
    "  --stub FILE         the Python tool module to send (default: the example ostrel.py)\n"
    "  --tool-handler CMD  answer each tool call with /bin/sh -c CMD, the call as JSON on\n"
    "                      its standard input, the result as JSON on its standard output\n"
    "                      (at most 256 KiB); its process group ends with the call, or\n"
    "                      at the run's time limit\n"
    "  --usage             ask for the run's resource report and print it on standard error\n"
    "  --json              print every frame received as one JSON line\n"
    "  --put LOCAL[:PATH]  put the file LOCAL into /work/PATH before the program starts\n"
    "                      (default PATH: LOCAL's name; executable if LOCAL is); repeatable\n"
    "  --get PATH[:LOCAL]  bring /work/PATH back into LOCAL once the run has ended\n"
    "                      (default LOCAL: PATH's last part, here); repeatable; a file\n"
    "                      that does not come back is named on standard error. PATH\n"
    "                      may be a pattern ('*.png', 'plots/'): each match goes to\n"
    "                      LOCAL/ its path (default LOCAL: here)\n"
    "  -h, --help          this text\n"
    "\n"
    "Exit status: the program's (128 + N when signal N ended it, 137 after a memory\n"
    "kill; 125, 126 or 127 when it did not start, with the reason on standard error);\n"
    "124 when the time limit ended it; 2 for bad options or a refused request;\n"
    "125 after a tool protocol error, or when the runner could not be reached or\n"
    "ended without a result. Standard error says which.\n";

struct Options {
    std::string connect;
    std::string spawn;
    int timeout_s = 10;
    ostrel::kernel::run_frame::RunLimits limits;  // 0: not asked for
    std::string stdin_file;                       // a local file, or empty
    std::string stdin_path;                       // where it goes below /work
    bool tools = false;
    std::string stub;
    std::string handler;
    bool usage = false;
    bool json_lines = false;
    std::vector<std::pair<std::string, std::string>> puts;  // local file, path below /work
    std::vector<std::pair<std::string, std::string>> gets;  // path below /work, local file
    std::vector<std::string> command;
};

// "A:B" as (A, B); "A" as (A, the last part of A), or (A, "") for a
// pattern, whose matches go below the current directory.
std::pair<std::string, std::string> file_pair(std::string const& arg) {
    if (std::size_t const colon = arg.find(':'); colon != std::string::npos)
        return {arg.substr(0, colon), arg.substr(colon + 1)};
    if (ostrel::kernel::run_frame::is_pattern(arg))
        return {arg, ""};
    std::size_t const slash = arg.find_last_of('/');
    return {arg, slash == std::string::npos ? arg : arg.substr(slash + 1)};
}

// Whether the path `path` below /work is one that `pattern` names: each
// component matching, as many of them, or any more below a final "/".
bool pattern_names(std::string_view pattern, std::string_view path) {
    for (;;) {
        std::size_t const p = pattern.find('/'), n = path.find('/');
        if (p == std::string_view::npos)
            return n == std::string_view::npos && ostrel::kernel::run_frame::component_matches(pattern, path);
        if (n == std::string_view::npos ||
            !ostrel::kernel::run_frame::component_matches(pattern.substr(0, p), path.substr(0, n)))
            return false;
        if (p + 1 == pattern.size())
            return true;
        pattern.remove_prefix(p + 1);
        path.remove_prefix(n + 1);
    }
}

int usage_error(std::string const& message) {
    std::fprintf(stderr, "ostrel-run-client: %s\n%s", message.c_str(), usage_text);
    return 2;
}

// The limit whose option is `arg`, or null.
ostrel::kernel::run_frame::LimitRow const* limit_option(std::string const& arg) {
    for (auto const& row : ostrel::kernel::run_frame::limit_table)
        if (arg == row.option)
            return &row;
    return nullptr;
}

// Whether `text` is a decimal integer from low to high; then it is in `into`.
template <typename T>
bool number_in(char const* text, std::int64_t low, std::int64_t high, T& into) {
    char* end = nullptr;
    errno = 0;
    long long const v = std::strtoll(text, &end, 10);
    if (*text == '\0' || *end != '\0' || errno != 0 || v < low || v > high)
        return false;
    into = static_cast<T>(v);
    return true;
}

// The help's lines for the limits, from the table: "  --cpu-ms N  ...".
std::string limit_help() {
    std::string out;
    for (auto const& row : ostrel::kernel::run_frame::limit_table) {
        std::string line = "  " + std::string(row.option) + " N";
        line.resize(22, ' ');
        out += line + row.what + ", " + std::to_string(row.low) + " to " + std::to_string(row.high) +
               (row.controller != nullptr ? " (held by the run's cgroup)" : "") + "\n";
    }
    return out;
}

// 0 when parsed, else the exit status.
int parse(int argc, char** argv, Options& o) {
    int i = 1;
    for (; i < argc; ++i) {
        std::string const arg = argv[i];
        bool const has_value = i + 1 < argc;
        if (arg == "--") {
            ++i;
            break;
        }
        if (arg == "--tools") {
            o.tools = true;
        } else if (arg == "--usage") {
            o.usage = true;
        } else if (arg == "--json") {
            o.json_lines = true;
        } else if (arg == "-h" || arg == "--help") {
            std::fputs(usage_text, stdout);
            std::printf(help_text, limit_help().c_str());
            return -1;
        } else if (!has_value || arg.rfind("--", 0) != 0) {
            return usage_error("unknown option or missing value: " + arg);
        } else if (arg == "--connect") {
            o.connect = argv[++i];
        } else if (arg == "--spawn") {
            o.spawn = argv[++i];
        } else if (arg == "--stub") {
            o.stub = argv[++i];
        } else if (arg == "--tool-handler") {
            o.handler = argv[++i];
        } else if (arg == "--put") {
            o.puts.push_back(file_pair(argv[++i]));
        } else if (arg == "--get") {
            o.gets.push_back(file_pair(argv[++i]));
        } else if (arg == "--stdin") {
            o.stdin_file = argv[++i];
        } else if (arg == "--timeout") {
            if (!number_in(argv[++i], 1, ostrel::kernel::run_frame::max_timeout_s, o.timeout_s))
                return usage_error("--timeout takes whole seconds from 1 to " +
                                   std::to_string(ostrel::kernel::run_frame::max_timeout_s) + ", not " +
                                   argv[i]);
        } else if (auto const* row = limit_option(arg)) {
            if (!number_in(argv[++i], row->low, row->high, o.limits[row->limit]))
                return usage_error(arg + " takes an integer from " + std::to_string(row->low) + " to " +
                                   std::to_string(row->high) + ", not " + argv[i]);
        } else {
            return usage_error("unknown option " + arg);
        }
    }
    o.command.assign(argv + i, argv + argc);
    if (o.command.empty())
        return usage_error("no command after --");
    if (!o.connect.empty() && !o.spawn.empty())
        return usage_error("--connect and --spawn exclude each other");
    if (!o.stub.empty() && !o.tools)
        return usage_error("--stub needs --tools");
    if (!o.stdin_file.empty()) {
        auto const [local, path] = file_pair(o.stdin_file);
        if (path.empty() || local.find(':') != std::string::npos)
            return usage_error("--stdin takes a file");
        auto const put =
            std::find_if(o.puts.begin(), o.puts.end(), [&](auto const& p) { return p.second == path; });
        if (put != o.puts.end() && put->first != local)
            return usage_error("--stdin " + local + ": /work/" + path + " is put from " + put->first);
        if (put == o.puts.end())
            o.puts.emplace_back(local, path);
        o.stdin_path = path;
    }
    return 0;
}

// The example tool module, beside the program's directory as the package
// installs it (the build tree holds a copy in the same place).
std::string default_stub() {
    return self_dir() + "/../share/ostrel-orvo/ostrel.py";
}

// What a handler may print: one frame's worth on standard output (the
// result must fit an orvo frame), a few KiB of standard error for the
// failure's detail.
constexpr std::size_t handler_out_limit = ostrel::kernel::run_frame::orvo_frame_limit;
constexpr std::size_t detail_limit = 4096;

// How long the runner may take past the run's time limit: the request's
// intake and the result frame's grace.
constexpr int result_margin_s = 15;
// Seconds the files may add, in and out together, at most.
constexpr int files_margin_s = 20;
// Bytes of a --put file per frame.
constexpr std::size_t put_chunk = 131072;

// One running handler, the leader of a process group of its own, and what
// it printed so far.
struct Handler {
    pid_t pid = -1;  // also the process group, until reaped
    Fd pidfd;        // readable once the handler's shell has ended
    std::string call_id;
    Fd out;
    Fd err;
    std::string out_text;
    std::string err_text;
    bool too_much = false;  // printed more than handler_out_limit

    Handler() = default;
    Handler(Handler&& o) noexcept
        : pid(std::exchange(o.pid, -1)),
          pidfd(std::move(o.pidfd)),
          call_id(std::move(o.call_id)),
          out(std::move(o.out)),
          err(std::move(o.err)),
          out_text(std::move(o.out_text)),
          err_text(std::move(o.err_text)),
          too_much(o.too_much) {}
    Handler& operator=(Handler&&) = delete;
    // Ends the whole group, whatever is left of it, and reaps the shell.
    ~Handler() {
        if (pid <= 0)
            return;
        kill(-pid, SIGKILL);
        int status;
        wait_child(pid, status);
    }
};

// Starts `command` with the call as standard input, in a process group of
// its own, so that everything it starts can be ended with it. Empty on
// success.
std::string start_handler(std::string const& command, json const& call, Handler& h) {
    Fd const in(memfd_create("ostrel-tool-call", MFD_CLOEXEC));
    if (in.get() < 0 || !put(call.dump() + "\n", in.get()) || lseek(in.get(), 0, SEEK_SET) != 0)
        return std::string("call input: ") + std::strerror(errno);
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return std::string("pipe: ") + std::strerror(errno);
    Fd out_r(out[0]), out_w(out[1]);
    if (pipe2(err, O_CLOEXEC) != 0)
        return std::string("pipe: ") + std::strerror(errno);
    Fd err_r(err[0]), err_w(err[1]);
    if (fcntl(out_r.get(), F_SETFL, O_NONBLOCK) != 0 || fcntl(err_r.get(), F_SETFL, O_NONBLOCK) != 0)
        return std::string("fcntl: ") + std::strerror(errno);
    pid_t const pid = fork();
    if (pid < 0)
        return std::string("fork: ") + std::strerror(errno);
    if (pid == 0) {
        if (setpgid(0, 0) != 0 || dup2(in.get(), 0) < 0 || dup2(out_w.get(), 1) < 0 ||
            dup2(err_w.get(), 2) < 0)
            _exit(127);
        std::signal(SIGPIPE, SIG_DFL);
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // Both sides set the group, so that it exists before either goes on.
    setpgid(pid, pid);
    h.pid = pid;
    h.pidfd = Fd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    if (h.pidfd.get() < 0)
        return std::string("pidfd_open: ") + std::strerror(errno);
    h.call_id = text(call, "call_id");
    h.out = std::move(out_r);
    h.err = std::move(err_r);
    return "";
}

json failure(std::string const& call_id, char const* error, std::string const& detail) {
    return {{"tool_result",
             {{"call_id", call_id},
              {"ok", false},
              {"error", error},
              {"detail", valid_utf8(detail.substr(0, detail_limit))}}}};
}

// Reads what a handler's stream holds now, up to `limit` bytes kept; closes
// it at its end. False when more than `limit` arrived.
bool drain(Fd& fd, std::string& into, std::size_t limit) {
    char buf[16384];
    while (fd.get() >= 0) {
        ssize_t const n = read(fd.get(), buf, sizeof buf);
        if (n > 0) {
            std::size_t const room = limit - std::min(limit, into.size());
            into.append(buf, std::min(room, static_cast<std::size_t>(n)));
            if (static_cast<std::size_t>(n) > room)
                return false;
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
            fd.reset();
        } else if (errno == EAGAIN) {
            break;
        }
    }
    return true;
}

// The tool result of a handler whose shell has ended, or that printed too
// much; ends what is left of its group.
json finish_handler(Handler& h) {
    int status = 0;
    kill(-h.pid, SIGKILL);
    bool const waited = wait_child(h.pid, status);
    h.pid = -1;
    if (!waited)
        return failure(h.call_id, "tool_failed",
                       std::string("waiting for the handler: ") + std::strerror(errno));
    if (h.too_much)
        return failure(h.call_id, "tool_failed",
                       "the handler printed more than " + std::to_string(handler_out_limit) + " bytes");
    std::string detail = h.err_text;
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r'))
        detail.pop_back();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return failure(h.call_id, "tool_failed", detail);
    using ostrel::kernel::run_frame::max_json_depth;
    using ostrel::kernel::run_frame::nests_deeper_than;
    // The result sits two levels down in the frame.
    if (nests_deeper_than(h.out_text.data(), h.out_text.size(), max_json_depth - 2))
        return failure(h.call_id, "tool_failed", "the handler's output nests too deeply");
    json result = json::parse(h.out_text, nullptr, false);
    if (result.is_discarded())
        return failure(h.call_id, "tool_failed", "the handler's output is not JSON");
    json answer = {{"tool_result", {{"call_id", h.call_id}, {"ok", true}, {"result", std::move(result)}}}};
    // The runner ends the run on a frame past its limit; the program gets a
    // failure instead, as the Python library answers.
    if (std::size_t const n = answer.dump().size(); n > ostrel::kernel::run_frame::orvo_frame_limit)
        return failure(h.call_id, "tool_failed",
                       "the result cannot be sent: frame of " + std::to_string(n) + " bytes exceeds " +
                           std::to_string(ostrel::kernel::run_frame::orvo_frame_limit));
    return answer;
}

// What one session holds: the connection, the handlers, what came back.
struct Client {
    Options o;
    Session session;
    Reader reader{1 << 24};
    std::map<int, Handler> handlers;  // keyed by the handler's pid
    std::optional<json> result;
    std::optional<json> refusal;
    std::map<std::string, std::string> files;  // the bytes of each file that came back
    bool any_frame = false;
    std::string broken;   // why the runner's stream broke, if it did
    bool silent = false;  // the runner sent nothing past the run's time limit
};

// 0 when the request is built, else the exit status.
int build_request(Options const& o, json& request) {
    request = {{"argv", o.command}, {"timeout_s", o.timeout_s}};
    if (o.usage)
        request["usage"] = true;
    for (auto const& row : ostrel::kernel::run_frame::limit_table)
        if (o.limits[row.limit] > 0)
            request["limits"][row.key] = o.limits[row.limit];
    if (!o.stdin_path.empty())
        request["stdin"] = o.stdin_path;
    for (auto const& [local, path] : o.puts) {
        struct stat st {};
        if (stat(local.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            std::fprintf(stderr, "ostrel-run-client: --put %s: not a readable file\n", local.c_str());
            return 2;
        }
        // An executable file stays one in the sandbox.
        if ((st.st_mode & S_IXUSR) != 0)
            request["files_in"][path] = {{"size", static_cast<std::uint64_t>(st.st_size)},
                                         {"executable", true}};
        else
            request["files_in"][path] = static_cast<std::uint64_t>(st.st_size);
    }
    for (auto const& [path, local] : o.gets)
        request["files_out"].push_back(path);
    if (!o.tools)
        return 0;
    request["tools"] = true;
    std::string const path = o.stub.empty() ? default_stub() : o.stub;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "ostrel-run-client: %s: cannot read the tool module\n", path.c_str());
        return 2;
    }
    std::stringstream text;
    text << in.rdbuf();
    request["stub_python"] = valid_utf8(text.str());
    return 0;
}

// The frames of every --put file after the request. A runner that refuses
// stops reading; its refusal is still there to read, so a failed write
// only ends the sending.
void send_files(Client const& c) {
    for (auto const& [local, path] : c.o.puts) {
        std::ifstream in(local, std::ios::binary);
        std::vector<char> chunk(put_chunk);
        while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0) {
            json const frame = {{"data", ostrel::kernel::run_frame::base64(
                                             chunk.data(), static_cast<std::size_t>(in.gcount()))},
                                {"file", path}};
            if (!send_frame(c.session.fd.get(), frame))
                return;
        }
    }
}

// Writes one file that came back, `verdict` its entry of the result. False,
// with the reason on standard error, when it came back wrong or not at all.
bool save_file(Client const& c, std::string const& path, json const& verdict, std::string const& local,
               std::string const& named = "") {
    auto const it = c.files.find(path);
    std::string const bytes = it == c.files.end() ? "" : it->second;
    std::string const what = named.empty() ? path : named + ": " + path;
    if (!verdict.is_object() || !verdict.contains("size")) {
        std::string const why = verdict.is_object() ? text(verdict, "error") : "not reported";
        std::fprintf(stderr, "ostrel-run-client: --get %s: %s\n", what.c_str(), why.c_str());
        return false;
    }
    if (number(verdict, "size", -1) != static_cast<long>(bytes.size())) {
        std::fprintf(stderr, "ostrel-run-client: --get %s: not all of it came\n", what.c_str());
        return false;
    }
    std::error_code ec;
    if (std::filesystem::path const parent = std::filesystem::path(local).parent_path(); !parent.empty())
        std::filesystem::create_directories(parent, ec);
    if (std::ofstream out(local, std::ios::binary | std::ios::trunc); !(out << bytes) || !out.flush()) {
        std::fprintf(stderr, "ostrel-run-client: --get %s: cannot write %s\n", what.c_str(), local.c_str());
        return false;
    }
    return true;
}

// Writes each match of the pattern `pattern` below `dir` by its path; names
// what did not come. A path the name rule refuses is not written: it could
// leave `dir`.
bool save_matches(Client const& c, json const& report, std::string const& pattern, std::string const& dir) {
    if (auto const own = report.find(pattern); own != report.end()) {
        std::fprintf(stderr, "ostrel-run-client: --get %s: %s\n", pattern.c_str(),
                     text(*own, "error").c_str());
        if (text(*own, "error") == "missing")
            return false;
    }
    bool all = report.contains(pattern) ? false : true;
    for (auto const& [path, verdict] : report.items()) {
        if (path == pattern || !pattern_names(pattern, path))
            continue;
        if (!ostrel::kernel::run_frame::check_file_path(path).empty()) {
            std::fprintf(stderr, "ostrel-run-client: --get %s: %s: not a path below here\n", pattern.c_str(),
                         path.c_str());
            all = false;
            continue;
        }
        std::string const local = dir.empty() ? path : dir + (dir.back() == '/' ? "" : "/") + path;
        all = save_file(c, path, verdict, local, pattern) && all;
    }
    return all;
}

// Writes each --get file that came back whole; names the others.
bool save_files(Client const& c) {
    bool all = true;
    auto const report = c.result->find("files_out");
    json const none = json::object();
    json const& verdicts = report != c.result->end() && report->is_object() ? *report : none;
    for (auto const& [path, local] : c.o.gets) {
        if (ostrel::kernel::run_frame::is_pattern(path)) {
            all = save_matches(c, verdicts, path, local) && all;
            continue;
        }
        all = save_file(c, path, verdicts.value(path, json()), local) && all;
    }
    return all;
}

void on_tool_call(Client& c, json const& call) {
    std::string const id = text(call, "call_id");
    if (c.o.handler.empty()) {
        send_frame(c.session.fd.get(), failure(id, "no_handler", "this client has no tool handler"));
        return;
    }
    Handler h;
    if (std::string const e = start_handler(c.o.handler, call, h); !e.empty()) {
        send_frame(c.session.fd.get(), failure(id, "tool_failed", e));
        return;
    }
    c.handlers.emplace(h.pid, std::move(h));
}

void on_frame(Client& c, json const& f) {
    c.any_frame = true;
    if (c.o.json_lines) {
        std::printf("%s\n", f.dump().c_str());
        std::fflush(stdout);
    }
    if (f.contains("exit")) {
        c.result = f;
    } else if (f.contains("error")) {
        c.refusal = f;
    } else if (auto const s = f.find("stream"); s != f.end() && !c.o.json_lines) {
        if (auto const bytes = base64_decode(text(f, "data")))
            put(*bytes, *s == "err" ? 2 : 1);
    } else if (auto const file = f.find("file"); file != f.end() && file->is_string()) {
        if (auto const bytes = base64_decode(text(f, "data")))
            c.files[file->get<std::string>()] += *bytes;
    } else if (auto const call = f.find("tool_call"); call != f.end() && call->is_object()) {
        on_tool_call(c, *call);
    }
}

// Reads what the runner sent; false once its stream has ended.
bool read_runner(Client& c) {
    char buf[65536];
    ssize_t const n = read(c.session.fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR)
        return true;
    if (n <= 0)
        return false;
    c.reader.feed(buf, static_cast<std::size_t>(n));
    while (auto f = c.reader.next())
        on_frame(c, *f);
    c.broken = c.reader.error;
    return c.broken.empty();
}

// Milliseconds from now until `t`, at least 0.
int ms_until(std::chrono::steady_clock::time_point t) {
    auto const ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(t - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<long long>(0, ms.count()));
}

// Reads a handler's output; answers the call once its shell has ended or
// it printed more than a frame. False once it is answered.
bool serve_handler(Client& c, Handler& h, bool ended) {
    if (!drain(h.out, h.out_text, handler_out_limit))
        h.too_much = true;
    drain(h.err, h.err_text, detail_limit);
    if (!ended && !h.too_much)
        return true;
    send_frame(c.session.fd.get(), finish_handler(h));
    return false;
}

// Serves the runner's frames and the handlers until the runner is done.
// Handlers still running at the run's time limit are ended then; a runner
// silent past the margin after it is given up.
void serve(Client& c) {
    auto const run_end = std::chrono::steady_clock::now() + std::chrono::seconds(c.o.timeout_s);
    bool const files = !c.o.puts.empty() || !c.o.gets.empty();
    auto const give_up = run_end + std::chrono::seconds(result_margin_s + (files ? files_margin_s : 0));
    std::vector<pollfd> fds;
    std::vector<pid_t> owners;  // per poll entry after the first: its handler
    for (bool open = true; open;) {
        auto const t = std::chrono::steady_clock::now();
        if (t >= give_up) {
            c.silent = true;
            break;
        }
        if (t >= run_end)
            c.handlers.clear();  // the program is over: so are its calls
        fds.assign({{c.session.fd.get(), POLLIN, 0}});
        owners.assign({-1});
        for (auto& [pid, h] : c.handlers) {
            for (int fd : {h.pidfd.get(), h.out.get(), h.err.get()}) {
                fds.push_back({fd, POLLIN, 0});
                owners.push_back(pid);
            }
        }
        if (poll(fds.data(), fds.size(), ms_until(t < run_end ? run_end : give_up)) < 0 && errno != EINTR)
            break;
        if (fds[0].revents != 0)
            open = read_runner(c);
        for (std::size_t i = 1; i < fds.size(); ++i) {
            auto const it = c.handlers.find(owners[i]);
            if (fds[i].revents == 0 || it == c.handlers.end())
                continue;
            if (!serve_handler(c, it->second, fds[i].fd == it->second.pidfd.get()))
                c.handlers.erase(it);
        }
    }
    c.handlers.clear();
}

constexpr char dropped_text[] =
    "the runner closed the connection before answering (a busy slot drops new connections)";

void say(std::string const& line) {
    std::fprintf(stderr, "ostrel-run-client: %s\n", line.c_str());
}

// A member that must be true; anything else is false.
bool flag(json const& object, char const* key) {
    auto const it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

// One line of the resource report.
std::string usage_line(json const& u) {
    bool const at_least = !u.contains("cpu_lower_bound") || flag(u, "cpu_lower_bound");
    std::string line = "usage: wall " + std::to_string(number(u, "wall_ms", -1)) + " ms, cpu " +
                       (at_least ? "at least " : "") + std::to_string(number(u, "cpu_user_ms", -1)) +
                       " ms user + " + std::to_string(number(u, "cpu_sys_ms", -1)) + " ms system, max rss " +
                       std::to_string(number(u, "max_rss_kib", -1)) + " KiB, output " +
                       std::to_string(number(u, "output_bytes", -1)) + " bytes, context switches " +
                       std::to_string(number(u, "ctx_voluntary", -1)) + " voluntary + " +
                       std::to_string(number(u, "ctx_involuntary", -1)) + " involuntary";
    if (u.contains("memory_peak_bytes"))
        line += ", memory peak " + std::to_string(number(u, "memory_peak_bytes", -1)) + " bytes";
    return line;
}

// Says what happened and maps it to the exit status.
int report(Client const& c) {
    if (c.refusal && !c.result) {
        say("refused: " + text(*c.refusal, "error") + ": " + text(*c.refusal, "detail"));
        return 2;
    }
    if (!c.result) {
        if (c.silent)
            say("the runner sent nothing past the time limit");
        else if (!c.broken.empty())
            say("from the runner: " + c.broken);
        else if (!c.any_frame)
            say(dropped_text);
        else
            say("the runner ended without a result");
        return 125;
    }
    json const& r = *c.result;
    if (r.contains("error"))
        say(text(r, "error") + ": " + text(r, "detail"));
    if (r.contains("start_error"))
        say("the program did not start: " + text(r, "start_error"));
    using ostrel::kernel::run_frame::Limit;
    if (flag(r, "truncated"))
        say(c.o.limits[Limit::output_bytes] > 0
                ? "the output was cut at " + std::to_string(c.o.limits[Limit::output_bytes]) +
                      " bytes; the rest was dropped"
                : "the output was cut at 1 MiB; the rest was dropped");
    if (text(r, "killed") == "memory_limit")
        say("the memory limit killed the program");
    else if (long const kills = number(r, "memory_kills", 0); kills > 0)
        say("the memory limit killed " + std::to_string(kills) + " of the run's processes, not the program");
    if (text(r, "killed") == "cpu_limit")
        say("the CPU limit of " + std::to_string(c.o.limits[Limit::cpu_ms]) + " ms ended the program");
    if (text(r, "killed") == "output_limit")
        say("the output limit of " + std::to_string(c.o.limits[Limit::output_bytes]) +
            " bytes ended the program");
    if (auto const u = r.find("usage"); u != r.end() && u->is_object() && !c.o.json_lines)
        say(usage_line(*u));
    save_files(c);
    if (flag(r, "timed_out")) {
        std::int64_t const wall_ms = c.o.limits[Limit::wall_ms];
        say(wall_ms > 0 && wall_ms < c.o.timeout_s * 1000LL
                ? "the time limit of " + std::to_string(wall_ms) + " ms ended the program"
                : "the time limit of " + std::to_string(c.o.timeout_s) + " s ended the program");
        return 124;
    }
    if (r.contains("protocol_error")) {
        say(text(r, "protocol_error"));
        return 125;
    }
    long const code = number(r, "exit", -1);
    return code >= 0 && code <= 255 ? static_cast<int>(code) : 125;
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    Client c;
    if (int const rc = parse(argc, argv, c.o); rc != 0)
        return rc < 0 ? 0 : rc;
    json request;
    if (int const rc = build_request(c.o, request); rc != 0)
        return rc;
    // A script's runs that come back to back on one slot meet a dropped
    // connection now and then.
    DroppedRetry retry;
    for (;;) {
        std::string const error =
            c.o.connect.empty() ? spawn_runner(c.session, c.o.spawn.empty() ? default_runner() : c.o.spawn)
                                : connect_runner(c.session, c.o.connect);
        if (!error.empty()) {
            say(error);
            return 125;
        }
        bool dropped = false;
        if (!send_frame(c.session.fd.get(), request)) {
            if (errno != EPIPE && errno != ECONNRESET) {
                say(std::string("sending the request: ") + std::strerror(errno));
                return 125;
            }
            dropped = true;
        } else {
            send_files(c);
            serve(c);
            dropped = !c.any_frame && c.broken.empty() && !c.silent;
        }
        c.session.wait();
        if (!dropped || c.o.connect.empty() || !retry.again())
            return report(c);
    }
}
