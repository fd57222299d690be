// The tool channel's host side: a private directory with a listening Unix
// socket, mounted read-only into the sandbox at /run/ostrel, a per-run
// nonce, and the tool module and tool command that the request supplies.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "run/fd.h"

namespace ostrel::runner {

// Everything of the tool directory; its destructor removes it all.
struct ToolSocket {
    ToolSocket() = default;
    ToolSocket(ToolSocket const&) = delete;
    ToolSocket& operator=(ToolSocket const&) = delete;
    ~ToolSocket();

    std::string dir;    // "/tmp/ostrel-tools-XXXXXX", empty until made
    std::string path;   // dir + "/tools.sock"
    std::string nonce;  // 64 lowercase hex digits
    Fd fd;              // listening, non-blocking, close-on-exec
};

inline constexpr char tool_mount[] = "/run/ostrel";

// Connections the listening socket queues before the runner accepts them.
inline constexpr int listen_backlog = 8;

// Empty on success, else the failure text. On failure `ts` keeps what was
// made, so that its destructor removes it.
std::string open_tool_socket(ToolSocket& ts);

// Opens the socket, writes "ostrel.py" and "bin/ostrel" when the request
// carries "stub_python", and fills the bubblewrap arguments for them.
// Empty on success, else the detail of a "helper_failed" refusal.
std::string set_up_tools(nlohmann::json const& request, ToolSocket& ts, std::vector<std::string>& extra_args);

// The text of "bin/ostrel": runner/run/ostrel-command.py, embedded by the
// build.
extern char const tool_command_text[];

}  // namespace ostrel::runner
