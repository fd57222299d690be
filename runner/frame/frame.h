// Length-prefixed JSON frames: a 4-byte big-endian payload length, then the
// compact JSON text of exactly one object. The same format runs on the orvo
// connection and on every tool connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "frame/run_limits.h"

namespace ostrel::kernel::run_frame {

using json = nlohmann::json;

// Frame limits: the largest payload of each kind of frame, and how deeply a
// frame's JSON may nest (the frame's own object is level 1). Copying and
// encoding a value recurse once per level, so the bound keeps the stack
// safe; no real request or tool value comes near it.
inline constexpr std::uint32_t request_limit = 65536;
inline constexpr std::uint32_t orvo_frame_limit = 262144;
inline constexpr std::uint32_t program_frame_limit = 65536;
inline constexpr int max_json_depth = 256;

// Cuts frames out of received bytes. Holds no descriptor, never waits.
// Once `error` is set the reader has failed for good: next() yields nothing
// and fed bytes are dropped.
struct Reader {
    explicit Reader(std::uint32_t limit_) : limit(limit_) {}

    std::uint32_t limit;  // largest payload accepted; the prefix is not counted
    std::string buffer;   // unconsumed bytes, starting at a frame boundary
    std::string error;    // empty while healthy

    void feed(char const* data, std::size_t n);
    void feed(std::string const& bytes) { feed(bytes.data(), bytes.size()); }

    // The next complete frame, or nothing. After nothing, `error` tells
    // whether more bytes are needed (empty) or the stream is broken.
    std::optional<json> next();
};

// Whether the JSON text nests arrays and objects deeper than `limit`
// levels. Looks only at brackets outside strings; says nothing of validity.
bool nests_deeper_than(char const* text, std::size_t n, int limit);

// One complete frame. Throws the JSON library's type_error for a string
// that is not valid UTF-8.
std::string encode(json const& value);

// The frame {"data": base64(data), "stream": stream}, byte for byte what
// encode() makes of it, written straight into one buffer: the output path
// sends one of these per chunk of program output. `stream` must need no
// JSON escaping.
std::string encode_stream_frame(char const* stream, char const* data, std::size_t n);

// The frame {"data": base64(data), key: name}, written the same way: `key`
// must sort after "data" and need no JSON escaping; `name` is written as
// given, so it must be escaped already (a file path is passed as the
// inside of its JSON string).
std::string encode_data_frame(char const* key, std::string_view name, char const* data, std::size_t n);

// RFC 4648 Base64, with padding and no line breaks.
std::string base64(std::string const& bytes);
std::string base64(char const* data, std::size_t n);

// Decodes standard Base64 (padded, no line breaks); nothing for malformed
// text.
std::optional<std::string> base64_decode(std::string_view text);

// Writes all of `bytes` to `fd`, a blocking descriptor; false when a write
// fails or writes nothing.
bool put(std::string const& bytes, int fd);

// Writes the refusal frame {"detail", "error"} to standard output.
void refuse(std::string const& error, std::string const& detail);

// Empty when the request may run, otherwise the "bad_request" detail.
std::string check_request(json const& request);

// The "limits" of a checked request (frame/run_limits.h).
RunLimits request_limits(json const& request);

// The variables of a checked request's "env" (frame/env.h), by name.
std::vector<std::pair<std::string, std::string>> request_env(json const& request);

// Request bounds.
inline constexpr int max_timeout_s = 50;
inline constexpr std::size_t max_stub_bytes = 49152;

}  // namespace ostrel::kernel::run_frame
