// One --socket-protocol run: a request frame in, the sandboxed program's
// output and tool calls relayed, one result frame out.
#pragma once

#include <cstddef>

#include "policy/seccomp.h"

namespace ostrel::runner {

// Serves one request on standard input and output. Returns the exit status:
// 0 after a result frame, 2 after a refusal (or no request), 3 when the
// orvo was lost during the run, 128 + the signal when SIGTERM, SIGINT or
// SIGHUP ended it.
int socket_protocol(FilterImage const& filter);

// Run constants.
inline constexpr std::size_t read_chunk = 16384;
inline constexpr std::size_t output_cap = 1048576;
inline constexpr std::size_t max_tool_conns = 8;

}  // namespace ostrel::runner
