// ostrel-run-exec: runs untrusted programs under bubblewrap and a seccomp
// allow list, either one command directly or one request per connection
// over the frame protocol.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "cli/report.h"
#include "frame/frame.h"
#include "policy/sandbox.h"
#include "policy/seccomp.h"
#include "run/end_signals.h"
#include "run/identity.h"
#include "run/run.h"
#include "run/sandbox_command.h"
#include "run/sandbox_process.h"

namespace {

using namespace ostrel::runner;

constexpr char usage_text[] =
    "usage: ostrel-run-exec [--describe] [--profile NAME] -- <command...>\n"
    "       ostrel-run-exec --socket-protocol [--delegated-cgroup] [--require-landlock]\n";

// One line on standard error; the caller returns 125 after it.
void fail(char const* what, int code) {
    std::fprintf(stderr, "ostrel-run-exec: %s: %s\n", what, std::strerror(std::abs(code)));
}

// The standard descriptors a parent left closed are opened on /dev/null, so
// that nothing the runner opens later takes their place.
void open_missing_std_fds() {
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF)
            open("/dev/null", O_RDWR);  // takes the lowest free number: fd
}

// What the parent may have set that must not reach a run: SIGCHLD ignored
// would make the kernel reap bubblewrap before the runner sees its status.
void reset_inherited_signals() {
    std::signal(SIGCHLD, SIG_DFL);
}

// Writes `text` to standard output; false (with errno) when it does not all
// get there.
bool print(std::string const& text) {
    return std::fputs(text.c_str(), stdout) >= 0 && std::fflush(stdout) == 0;
}

// Waits for the sandbox, or for a signal that ends it early.
int wait_for_sandbox(Sandbox& sandbox, int signals) {
    for (;;) {
        int const end = sandbox_end_fd(sandbox);
        pollfd fds[2] = {{end, POLLIN, 0}, {signals, POLLIN, 0}};
        poll(fds, 2, end < 0 ? 10 : -1);
        if (int const sig = take_end_signal(signals); sig != 0)
            return 128 + sig;
        if (wait_sandbox(sandbox, 0))
            return -1;
    }
}

// The command under the sandbox, with the runner's standard streams. The
// runner stays bubblewrap's parent, so that it can end the whole sandbox
// when bubblewrap ends or a signal comes, and returns bubblewrap's status.
int direct_run(FilterImage const& filter, std::vector<std::string> const& command) {
    std::string failure = drop_root();
    if (failure.empty())
        failure = become_subreaper();
    Fd signals;
    if (failure.empty())
        failure = open_end_signals(signals);
    StartPipes pipes;
    if (failure.empty())
        failure = open_start_pipes(pipes);
    std::vector<std::string> argv_out;
    Fd seccomp_fd;
    SandboxEntry const entry{enter_helper(), pipes.bwrap_w.get(), pipes.enter_w.get(), -1};
    if (failure.empty())
        failure = sandbox_command(filter, command, {}, argv_out, seccomp_fd, entry);
    std::vector<char*> const argv = c_strings(argv_out);
    Sandbox sandbox;
    SandboxStart const how{
        argv.data(), false, -1, -1, {seccomp_fd.get(), pipes.bwrap_w.get(), pipes.enter_w.get(), -1}};
    if (failure.empty())
        failure = start_sandbox(how, pipes, sandbox);
    if (!failure.empty()) {
        std::fprintf(stderr, "ostrel-run-exec: %s\n", failure.c_str());
        return 125;
    }
    seccomp_fd.reset();
    learn_init(sandbox, init_report_wait_ms);
    int const signalled = wait_for_sandbox(sandbox, signals.get());
    if (std::string const ended = end_sandbox(sandbox, 2000, killed_end_wait_ms); !ended.empty()) {
        std::fprintf(stderr, "ostrel-run-exec: %s\n", ended.c_str());
        return 125;
    }
    if (signalled > 0)
        return signalled;
    if (StartFailure const start = start_failure(sandbox, "", command.at(0)); start.status != 0) {
        if (!start.said_by_bwrap)  // bubblewrap's own went to standard error already
            std::fprintf(stderr, "ostrel-run-exec: %s\n", start.reason.c_str());
        return start.status;
    }
    int const status = exit_code(sandbox);
    return status < 0 ? 125 : status;
}

// The parsed command line.
struct CommandLine {
    std::string profile = "release";
    bool describe = false;
    bool socket_mode = false;
    bool delegated_cgroup = false;
    bool require_landlock = false;
    std::vector<std::string> command;  // after "--"
};

constexpr int go_on = -1;  // parsing's result when a mode is to run

// Parses argv; --print-units is carried out here, as nothing after it counts.
int parse(int argc, char** argv, CommandLine& cl) {
    for (int i = 1; i < argc;) {
        std::string const arg = argv[i];
        if (arg == "--") {
            cl.command.assign(argv + i + 1, argv + argc);
            break;
        }
        if (arg == "--describe") {
            cl.describe = true;
            ++i;
        } else if (arg == "--socket-protocol") {
            cl.socket_mode = true;
            ++i;
        } else if (arg == "--delegated-cgroup") {
            cl.delegated_cgroup = true;
            ++i;
        } else if (arg == "--require-landlock") {
            cl.require_landlock = true;
            ++i;
        } else if (arg == "--print-units") {
            if (!print(units_text())) {
                fail("writing the units", errno);
                return 125;
            }
            return 0;
        } else if (arg == "--profile" && i + 1 < argc) {
            cl.profile = argv[i + 1];
            i += 2;
        } else {
            std::fprintf(stderr, "ostrel-run-exec: unknown option %s\n", arg.c_str());
            return 2;
        }
    }
    if (cl.profile != "release") {
        std::fprintf(stderr, "ostrel-run-exec: profile %s: test profiles are not in this build\n",
                     cl.profile.c_str());
        return 2;
    }
    return go_on;
}

// Runs the one mode the command line asks for.
int dispatch(CommandLine const& cl, FilterImage const& filter) {
    if (cl.describe) {
        if (!print(describe_text(filter))) {
            fail("writing the report", errno);
            return 125;
        }
        return 0;
    }
    if (cl.socket_mode && !cl.command.empty())
        return refuse_socket_start("bad_request",
                                   "--socket-protocol takes the command from the request frame");
    if ((cl.delegated_cgroup || cl.require_landlock) && !cl.socket_mode) {
        std::fprintf(stderr, "ostrel-run-exec: %s goes with --socket-protocol\n",
                     cl.delegated_cgroup ? "--delegated-cgroup" : "--require-landlock");
        return 2;
    }
    if (cl.socket_mode)
        return socket_protocol(filter, cl.delegated_cgroup, cl.require_landlock);
    if (!cl.command.empty())
        return direct_run(filter, cl.command);
    std::fputs(usage_text, stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    open_missing_std_fds();
    reset_inherited_signals();
    CommandLine cl;
    if (int const status = parse(argc, argv, cl); status != go_on)
        return status;
    return dispatch(cl, embedded_filter());
}
