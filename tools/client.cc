// ostrel-run-client: drives one run over the frame protocol, as the orvo
// would, and answers the program's tool calls with a handler command.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "session.h"

namespace {

using namespace ostrel::tools;
using ostrel::kernel::run_frame::Reader;

constexpr char usage_text[] =
    "usage: ostrel-run-client [--connect SOCKET | --spawn RUNNER] [--timeout SECONDS]\n"
    "                         [--tools] [--stub FILE] [--tool-handler CMD] [--json] -- <command...>\n";

struct Options {
    std::string connect;
    std::string spawn;
    int timeout_s = 10;
    bool tools = false;
    std::string stub;
    std::string handler;
    bool json_lines = false;
    std::vector<std::string> command;
};

int usage_error(std::string const& message) {
    std::fprintf(stderr, "ostrel-run-client: %s\n%s", message.c_str(), usage_text);
    return 2;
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
        } else if (arg == "--json") {
            o.json_lines = true;
        } else if (arg == "-h" || arg == "--help") {
            std::fputs(usage_text, stdout);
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
        } else if (arg == "--timeout") {
            char* end = nullptr;
            long const v = std::strtol(argv[++i], &end, 10);
            if (*argv[i] == '\0' || *end != '\0' || v < 1 || v > 50)
                return usage_error(std::string("--timeout takes whole seconds from 1 to 50, not ") + argv[i]);
            o.timeout_s = static_cast<int>(v);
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
    return 0;
}

// The example tool module: the installed copy, else the source tree's.
std::string default_stub() {
    std::string const installed = self_dir() + "/../share/ostrel-orvo/ostrel.py";
    if (access(installed.c_str(), R_OK) == 0)
        return installed;
    return OSTREL_SOURCE_DIR "/examples/ostrel.py";
}

// One running handler: its call id and what it printed so far.
struct Handler {
    pid_t pid = -1;
    std::string call_id;
    int out = -1;
    int err = -1;
    std::string out_text;
    std::string err_text;
};

// Starts `command` with the call as standard input. Empty on success.
std::string start_handler(std::string const& command, json const& call, Handler& h) {
    int const in = memfd_create("ostrel-tool-call", MFD_CLOEXEC);
    std::string const text = call.dump() + "\n";
    if (in < 0 || !ostrel::kernel::run_frame::put(text, in) || lseek(in, 0, SEEK_SET) != 0)
        return std::string("call input: ") + std::strerror(errno);
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return std::string("pipe: ") + std::strerror(errno);
    if (pipe2(err, O_CLOEXEC) != 0)
        return std::string("pipe: ") + std::strerror(errno);
    pid_t const pid = fork();
    if (pid == 0) {
        if (dup2(in, 0) < 0 || dup2(out[1], 1) < 0 || dup2(err[1], 2) < 0)
            _exit(127);
        std::signal(SIGPIPE, SIG_DFL);
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(in);
    close(out[1]);
    close(err[1]);
    if (pid < 0) {
        close(out[0]);
        close(err[0]);
        return std::string("fork: ") + std::strerror(errno);
    }
    h.pid = pid;
    h.call_id = call.value("call_id", "");
    h.out = out[0];
    h.err = err[0];
    return "";
}

json failure(std::string const& call_id, char const* error, std::string const& detail) {
    return {{"tool_result",
             {{"call_id", call_id}, {"ok", false}, {"error", error}, {"detail", valid_utf8(detail)}}}};
}

// The tool result for a handler that has finished.
json finish_handler(Handler& h) {
    int status = 0;
    while (waitpid(h.pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::string detail = h.err_text;
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r'))
        detail.pop_back();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return failure(h.call_id, "tool_failed", detail);
    json result = json::parse(h.out_text, nullptr, false);
    if (result.is_discarded())
        return failure(h.call_id, "tool_failed", "the handler's output is not JSON");
    return {{"tool_result", {{"call_id", h.call_id}, {"ok", true}, {"result", std::move(result)}}}};
}

// Reads what a handler's stream has; false once it is closed.
bool drain(int& fd, std::string& into) {
    char buf[16384];
    ssize_t const n = read(fd, buf, sizeof buf);
    if (n > 0) {
        into.append(buf, static_cast<std::size_t>(n));
        return true;
    }
    if (n < 0 && errno == EINTR)
        return true;
    close(fd);
    fd = -1;
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    Options o;
    if (int const rc = parse(argc, argv, o); rc != 0)
        return rc < 0 ? 0 : rc;

    json request = {{"argv", o.command}, {"timeout_s", o.timeout_s}};
    if (o.tools) {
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
    }

    Session session;
    std::string const error = o.connect.empty()
                                  ? spawn_runner(session, o.spawn.empty() ? default_runner() : o.spawn)
                                  : connect_runner(session, o.connect);
    if (!error.empty()) {
        std::fprintf(stderr, "ostrel-run-client: %s\n", error.c_str());
        return 125;
    }
    if (!send_frame(session.fd, request)) {
        std::fprintf(stderr, "ostrel-run-client: sending the request: %s\n", std::strerror(errno));
        return 125;
    }

    Reader reader(1 << 24);
    std::map<int, Handler> handlers;  // keyed by the handler's pid
    std::optional<json> result;
    std::optional<json> refusal;
    bool runner_open = true;
    std::vector<pollfd> fds;
    std::vector<std::pair<pid_t, bool>> owners;  // per poll entry: handler, its stdout or not

    auto on_frame = [&](json const& f) {
        if (o.json_lines) {
            std::printf("%s\n", f.dump().c_str());
            std::fflush(stdout);
        }
        if (f.contains("exit")) {
            result = f;
        } else if (f.contains("error")) {
            refusal = f;
        } else if (auto const s = f.find("stream"); s != f.end() && !o.json_lines) {
            auto const bytes = base64_decode(f.value("data", ""));
            if (bytes)
                ostrel::kernel::run_frame::put(*bytes, *s == "err" ? 2 : 1);
        } else if (auto const c = f.find("tool_call"); c != f.end()) {
            std::string const id = c->value("call_id", "");
            if (o.handler.empty()) {
                send_frame(session.fd, failure(id, "no_handler", "this client has no tool handler"));
                return;
            }
            Handler h;
            if (std::string const e = start_handler(o.handler, *c, h); !e.empty()) {
                send_frame(session.fd, failure(id, "tool_failed", e));
                return;
            }
            handlers.emplace(h.pid, std::move(h));
        }
    };

    while (runner_open) {
        fds.assign({{session.fd, POLLIN, 0}});
        owners.assign({{-1, false}});
        for (auto& [pid, h] : handlers) {
            fds.push_back({h.out, POLLIN, 0});
            fds.push_back({h.err, POLLIN, 0});
            owners.push_back({pid, true});
            owners.push_back({pid, false});
        }
        if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR)
            break;
        if (fds[0].revents != 0) {
            char buf[65536];
            ssize_t const n = read(session.fd, buf, sizeof buf);
            if (n > 0) {
                reader.feed(buf, static_cast<std::size_t>(n));
                while (auto f = reader.next())
                    on_frame(*f);
                if (!reader.error.empty()) {
                    std::fprintf(stderr, "ostrel-run-client: from the runner: %s\n", reader.error.c_str());
                    runner_open = false;
                }
            } else if (n == 0 || errno != EINTR) {
                runner_open = false;
            }
        }
        for (std::size_t i = 1; i < fds.size(); ++i) {
            auto const [pid, is_out] = owners[i];
            auto const it = handlers.find(pid);
            if (fds[i].revents == 0 || it == handlers.end())
                continue;
            Handler& h = it->second;
            drain(is_out ? h.out : h.err, is_out ? h.out_text : h.err_text);
            if (h.out < 0 && h.err < 0) {
                send_frame(session.fd, finish_handler(h));
                handlers.erase(it);
            }
        }
    }
    for (auto& [pid, h] : handlers) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        if (h.out >= 0)
            close(h.out);
        if (h.err >= 0)
            close(h.err);
    }
    session.wait();

    if (refusal && !result) {
        std::fprintf(stderr, "ostrel-run-client: refused: %s: %s\n", refusal->value("error", "").c_str(),
                     refusal->value("detail", "").c_str());
        return 2;
    }
    if (!result) {
        std::fprintf(stderr, "ostrel-run-client: the runner ended without a result\n");
        return 125;
    }
    if (result->contains("error"))
        std::fprintf(stderr, "ostrel-run-client: %s: %s\n", result->value("error", "").c_str(),
                     result->value("detail", "").c_str());
    if (result->value("timed_out", false))
        return 124;
    if (result->contains("protocol_error")) {
        std::fprintf(stderr, "ostrel-run-client: %s\n", result->value("protocol_error", "").c_str());
        return 125;
    }
    int const code = result->value("exit", -1);
    return code >= 0 && code <= 255 ? code : 125;
}
