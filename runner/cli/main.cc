// ostrel-run-exec: runs untrusted programs under bubblewrap and a seccomp
// allow list, either one command directly or one request per connection
// over the frame protocol.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "cli/report.h"
#include "policy/sandbox.h"
#include "policy/seccomp.h"
#include "run/run.h"

namespace {

using namespace ostrel::runner;

constexpr char usage_text[] =
    "usage: ostrel-run-exec [--describe] [--profile NAME] -- <command...>\n"
    "       ostrel-run-exec --socket-protocol\n";

// One line on standard error; the caller returns 125 after it.
void fail(char const* what, int code) {
    std::fprintf(stderr, "ostrel-run-exec: %s: %s\n", what, std::strerror(std::abs(code)));
}

int direct_run(SeccompFilter const& filter, std::vector<std::string> const& command) {
    std::vector<std::string> argv_out;
    char const* what = "";
    if (int const rc = bwrap_argv(filter, command, argv_out, what, {}); rc < 0) {
        fail(what, rc);
        return 125;
    }
    std::vector<char*> c_argv;
    for (auto& a : argv_out)
        c_argv.push_back(a.data());
    c_argv.push_back(nullptr);
    // bubblewrap passes every inherited descriptor on to the program.
    close_all_but_std_and(seccomp_fd_of(argv_out));
    execv(c_argv[0], c_argv.data());
    fail("exec bwrap", errno);
    return 125;
}

}  // namespace

int main(int argc, char** argv) {
    std::string profile = "release";
    bool describe = false;
    bool socket_mode = false;
    int first_command = argc;

    for (int i = 1; i < argc;) {
        std::string const arg = argv[i];
        if (arg == "--") {
            first_command = i + 1;
            break;
        }
        if (arg == "--describe") {
            describe = true;
            ++i;
        } else if (arg == "--socket-protocol") {
            socket_mode = true;
            ++i;
        } else if (arg == "--print-units") {
            std::fputs(units_text().c_str(), stdout);
            return 0;
        } else if (arg == "--profile" && i + 1 < argc) {
            profile = argv[i + 1];
            i += 2;
        } else {
            std::fprintf(stderr, "ostrel-run-exec: unknown option %s\n", arg.c_str());
            return 2;
        }
    }

    if (profile != "release") {
        std::fprintf(stderr, "ostrel-run-exec: profile %s: test profiles are not in this build\n",
                     profile.c_str());
        return 2;
    }

    SeccompFilter filter;  // released on every return
    if (int const rc = build_seccomp_filter(filter); rc < 0) {
        if (socket_mode) {
            refuse("helper_failed", std::string("building the seccomp filter: ") + std::strerror(-rc));
            return 2;
        }
        fail("building the seccomp filter", rc);
        return 125;
    }

    bool const has_command = first_command < argc;
    if (describe) {
        print_describe(filter);
        return 0;
    }
    if (socket_mode && has_command) {
        refuse("bad_request", "--socket-protocol takes the command from the request frame");
        return 2;
    }
    if (socket_mode)
        return socket_protocol(filter);
    if (has_command)
        return direct_run(filter, std::vector<std::string>(argv + first_command, argv + argc));
    std::fputs(usage_text, stderr);
    return 2;
}
