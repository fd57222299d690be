// One --socket-protocol run: a request frame in, the sandboxed program's
// output and tool calls relayed, one result frame out.
#pragma once

#include <cstddef>
#include <string>

#include "policy/seccomp.h"

namespace ostrel::runner {

// Serves one request on standard input and output. Returns the exit status:
// 0 after a result frame, 2 after a refusal (or no request), 3 when the
// orvo was lost during the run, 128 + the signal when SIGTERM, SIGINT or
// SIGHUP ended it. With `delegated_cgroup` the cgroup the runner started in
// is its own to divide (systemd's Delegate=yes), and the run gets a cgroup
// of its own below it.
// With `require_landlock` every run is refused where the entry helper could
// enter no Landlock domain.
int socket_protocol(FilterImage const& filter, bool delegated_cgroup, bool require_landlock);

// A --socket-protocol start refused before any run: sends the refusal frame,
// writes the run's journal line, and returns 2.
int refuse_socket_start(char const* error, std::string const& detail);

// Run constants.
inline constexpr std::size_t read_chunk = 16384;
inline constexpr std::size_t output_cap = 1048576;
// The end of standard error that reaches the orvo past the cap: a
// program's last words (a traceback after pages of output).
inline constexpr std::size_t err_tail_cap = 65536;
inline constexpr std::size_t max_tool_conns = 8;

}  // namespace ostrel::runner
