// One --socket-protocol run: a request frame in, the sandboxed program's
// output and tool calls relayed, one result frame out.
#pragma once

#include <string>

#include "policy/seccomp.h"

namespace ostrel::runner {

// Serves one request on standard input and output. Returns the exit status:
// 0 after a result frame, 2 after a refusal (or no request), 3 when the
// orvo was lost during the run.
int socket_protocol(SeccompFilter const& filter);

// Writes all of `bytes` to `fd`; false when any write fails or writes nothing.
bool put(std::string const& bytes, int fd);

// Writes the refusal frame {"detail", "error"} to standard output.
void refuse(std::string const& error, std::string const& detail);

// Run constants.
inline constexpr std::uint32_t request_limit = 65536;
inline constexpr std::uint32_t orvo_frame_limit = 262144;
inline constexpr std::uint32_t program_frame_limit = 65536;
inline constexpr std::size_t read_chunk = 16384;
inline constexpr std::size_t output_cap = 1048576;
inline constexpr std::size_t send_buffer_cap = 524288;
inline constexpr std::size_t max_tool_conns = 8;

}  // namespace ostrel::runner
