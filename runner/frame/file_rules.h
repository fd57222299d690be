// The request members that carry files into and out of a run, "files_in"
// and "files_out": their name and pattern rules and their bounds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ostrel::kernel::run_frame {

// Bounds of a run's files, each way.
inline constexpr std::size_t max_files_in = 64;
inline constexpr std::size_t max_files_out = 64;  // entries of "files_out", and files sent back
inline constexpr std::uint64_t max_bytes_in = 32 * 1024 * 1024;   // all files in together
inline constexpr std::uint64_t max_bytes_out = 32 * 1024 * 1024;  // all files out together
inline constexpr std::size_t max_path_bytes = 255;
inline constexpr std::size_t max_path_depth = 16;

// How long a transfer of `bytes` may take: a fixed 5 s for the first frames
// plus the bytes at a floor of 8 MiB/s, in whole milliseconds.
inline constexpr std::uint64_t transfer_base_ms = 5000;
inline constexpr std::uint64_t transfer_floor_bytes_per_s = 8 * 1024 * 1024;
inline constexpr std::uint64_t transfer_ms(std::uint64_t bytes) {
    return transfer_base_ms + (bytes * 1000 + transfer_floor_bytes_per_s - 1) / transfer_floor_bytes_per_s;
}

// Empty when `path` may name a file below /work: a relative path of
// components of UTF-8 text without "/", control characters or any of the
// pattern characters * ? [ ] \, none of them "." or "..", within the bounds
// above. Otherwise the rule it breaks.
std::string check_file_path(std::string_view path);

// Empty when `pattern` may stand in "files_out": a path as above, where a
// component may hold * and ? as patterns, and which may end in "/" (every
// file below that directory). Otherwise the rule it breaks.
std::string check_file_pattern(std::string_view pattern);

// Whether a checked "files_out" entry is a pattern: it holds * or ?, or
// ends in "/".
bool is_pattern(std::string_view entry);

// Whether the name `name` (one component) matches the pattern component
// `pattern`: * any run of characters, ? one character (UTF-8), anything
// else itself; a leading "." only when the pattern starts with one.
bool component_matches(std::string_view pattern, std::string_view name);

// Empty when the request's "files_in" and "files_out" (both optional) are
// acceptable, otherwise the "bad_request" detail, naming the path (as a
// JSON string) and the rule.
std::string check_files(nlohmann::json const& request);

}  // namespace ostrel::kernel::run_frame
