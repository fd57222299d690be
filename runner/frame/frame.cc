/*
 * Cuts a byte stream into JSON frames, checks a run request and builds the frames that go back.
 * Bytes enter through Reader::feed and leave Reader::next as objects, until an error stops the
 * reader for good. check_request judges such an object member by member, leaving "env" and the
 * files to their own rules, and request_limits reads the limits from a request that has passed.
 * The encoders put a 4-byte big-endian length before the text, the same form the reader takes
 * apart, and put writes bytes to a descriptor.
 */
#include "frame/frame.h"

#include "frame/env.h"
#include "frame/file_rules.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>

#include <unistd.h>

namespace ostrel::kernel::run_frame {

// After an error new bytes are dropped, so the buffer cannot grow behind a reader that yields no
// more frames.
void Reader::feed(char const* data, std::size_t n) {
    if (error.empty())
        buffer.append(data, n);
}

// Takes at most one frame, so a buffer holding several needs repeated calls. No value means either
// that more bytes are needed or that `error` is set; only `error` tells the two apart.
std::optional<json> Reader::next() {
    if (!error.empty() || buffer.size() < 4)
        return std::nullopt;
    auto const* p = reinterpret_cast<unsigned char const*>(buffer.data());
    // Read through unsigned char, since a signed char would spread its sign bit over the higher
    // bytes. 00 00 01 02 gives 258.
    std::uint32_t const len = std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 |
                              std::uint32_t{p[2]} << 8 | std::uint32_t{p[3]};
    // Judged from the header alone, so an oversized frame is refused before its body is gathered.
    if (len > limit) {
        error = "frame of " + std::to_string(len) + " bytes exceeds " + std::to_string(limit);
        return std::nullopt;
    }
    std::size_t const total = std::size_t{len} + 4;
    // Nothing has been consumed yet; the next call reads the same header again.
    if (buffer.size() < total)
        return std::nullopt;
    // Measured on the raw text, so that no deeply nested value is ever built.
    if (nests_deeper_than(buffer.data() + 4, len, max_json_depth)) {
        error = "frame nests deeper than " + std::to_string(max_json_depth) + " levels";
        return std::nullopt;
    }
    // With exceptions off, malformed text gives a discarded value, which is no object either, so
    // the test below catches both cases.
    json value = json::parse(buffer.begin() + 4, buffer.begin() + static_cast<std::ptrdiff_t>(total), nullptr,
                             /*allow_exceptions=*/false, /*ignore_comments=*/false);
    buffer.erase(0, total);
    if (!value.is_object()) {
        error = "frame is not a JSON object";
        return std::nullopt;
    }
    return value;
}

// Counts open brackets outside strings and leaves the validity of the JSON to the parser. With a
// limit of 2, "[[],[]]" passes and "[[[" is caught at its third bracket.
bool nests_deeper_than(char const* text, std::size_t n, int limit) {
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < n; ++i) {
        char const c = text[i];
        if (in_string) {
            // Skips the escaped character, so that \" does not end the string.
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit)
                return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

// write may take only part of the bytes, so the loop goes on from where it stopped. An interrupted
// call is repeated; any other failure gives false, with part of the bytes perhaps already written.
bool put(std::string const& bytes, int fd) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        ssize_t const r = write(fd, bytes.data() + written, bytes.size() - written);
        if (r > 0)
            written += static_cast<std::size_t>(r);
        else if (r < 0 && errno == EINTR)
            continue;
        else
            return false;
    }
    return true;
}

// The result of put is dropped, so a failed write to standard output goes unreported here.
void refuse(std::string const& error, std::string const& detail) {
    put(encode({{"error", error}, {"detail", detail}}), 1);
}

namespace {

// Writes the Base64 text of `n` bytes at `out`, which has room for it.
void base64_into(char* out, char const* data, std::size_t n) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    auto const* in = reinterpret_cast<unsigned char const*>(data);
    char* o = out;
    std::size_t i = 0;
    for (; i + 3 <= n; i += 3, o += 4) {
        std::uint32_t const v = std::uint32_t{in[i]} << 16 | std::uint32_t{in[i + 1]} << 8 | in[i + 2];
        o[0] = alphabet[v >> 18];
        o[1] = alphabet[(v >> 12) & 63];
        o[2] = alphabet[(v >> 6) & 63];
        o[3] = alphabet[v & 63];
    }
    if (std::size_t const rest = n - i; rest > 0) {
        // One or two bytes are left; the missing ones count as zero bits and "=" fills the group.
        // The single byte 0x4D gives "TQ==".
        std::uint32_t v = std::uint32_t{in[i]} << 16;
        if (rest == 2)
            v |= std::uint32_t{in[i + 1]} << 8;
        o[0] = alphabet[v >> 18];
        o[1] = alphabet[(v >> 12) & 63];
        o[2] = rest == 2 ? alphabet[(v >> 6) & 63] : '=';
        o[3] = '=';
    }
}

std::size_t base64_size(std::size_t n) {
    // Rounds up to whole groups: 0 bytes need 0 characters, 3 need 4, and 4 need 8.
    return (n + 2) / 3 * 4;
}

void put_length(char* out, std::size_t len) {
    auto const n = static_cast<std::uint32_t>(len);
    out[0] = static_cast<char>((n >> 24) & 0xff);
    out[1] = static_cast<char>((n >> 16) & 0xff);
    out[2] = static_cast<char>((n >> 8) & 0xff);
    out[3] = static_cast<char>(n & 0xff);
}

}  // namespace

std::string encode(json const& value) {
    // Non-ASCII text stays as UTF-8, and the length counts its bytes. In strict mode dump throws
    // on a string that is not valid UTF-8.
    std::string const text = value.dump(-1, ' ', false, json::error_handler_t::strict);
    std::string out(4, '\0');
    out.reserve(text.size() + 4);
    put_length(out.data(), text.size());
    out += text;
    return out;
}

std::string base64(char const* data, std::size_t n) {
    std::string out(base64_size(n), '\0');
    base64_into(out.data(), data, n);
    return out;
}

// Builds the frame in one allocation, with the Base64 written straight into place. `key` and
// `name` are copied without JSON escaping, so they must be text that needs none.
std::string encode_data_frame(char const* key, std::string_view name, char const* data, std::size_t n) {
    static constexpr char head[] = "{\"data\":\"";
    static constexpr char tail[] = "\"}";
    std::size_t const key_len = std::char_traits<char>::length(key);
    std::size_t const text = base64_size(n);
    // ","<key>":"
    std::size_t const middle = 3 + key_len + 3;
    // Must equal exactly what the copies below write. For 5 bytes with key "stream" and name
    // "stdout" it is 9 + 8 + 12 + 6 + 2 = 37, and the frame is 41 bytes long; each sizeof - 1
    // leaves out the literal's NUL.
    std::size_t const payload = sizeof head - 1 + text + middle + name.size() + sizeof tail - 1;
    std::string out(payload + 4, '\0');
    char* o = out.data();
    put_length(o, payload);
    o = std::copy_n(head, sizeof head - 1, o + 4);
    base64_into(o, data, n);
    o += text;
    o = std::copy_n("\",\"", 3, o);
    o = std::copy_n(key, key_len, o);
    o = std::copy_n("\":\"", 3, o);
    o = std::copy_n(name.data(), name.size(), o);
    std::copy_n(tail, sizeof tail - 1, o);
    return out;
}

std::string encode_stream_frame(char const* stream, char const* data, std::size_t n) {
    return encode_data_frame("stream", stream, data, n);
}

std::string base64(std::string const& bytes) {
    return base64(bytes.data(), bytes.size());
}

// Accepts only whole groups of four: white space or missing padding gives no value, while empty
// text gives an empty string.
std::optional<std::string> base64_decode(std::string_view text) {
    // Each character's 6 bits, or 64 for a character outside the alphabet.
    static constexpr auto values = [] {
        std::array<std::uint8_t, 256> v{};
        v.fill(64);
        constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (std::uint8_t i = 0; i < 64; ++i)
            v[static_cast<unsigned char>(alphabet[i])] = i;
        return v;
    }();
    if (text.size() % 4 != 0)
        return std::nullopt;
    std::size_t const pad =
        text.empty() ? 0 : (text.back() == '=') + (text.size() > 1 && text[text.size() - 2] == '=');
    // A "=" in third place followed by another character, as in "ab=c", is not padding.
    if (pad == 1 && text.back() != '=')
        return std::nullopt;
    // Each group gives 3 bytes, less one for each "=": "TQ==" makes 3 - 2 = 1 byte.
    std::string out(text.size() / 4 * 3 - pad, '\0');
    auto const* in = reinterpret_cast<unsigned char const*>(text.data());
    char* o = out.data();
    std::size_t const groups = text.size() / 4;
    for (std::size_t g = 0; g < groups; ++g, in += 4) {
        bool const last = g + 1 == groups;
        std::uint32_t const a = values[in[0]], b = values[in[1]];
        // Only the padding of the last group reads as zero bits. A "=" anywhere else keeps the
        // table's 64 and is refused below.
        std::uint32_t const c = last && pad >= 2 ? 0 : values[in[2]];
        std::uint32_t const d = last && pad >= 1 ? 0 : values[in[3]];
        // Valid values stay below 64, so a single test of that bit covers all four characters.
        if ((a | b | c | d) & 64)
            return std::nullopt;
        std::uint32_t const v = a << 18 | b << 12 | c << 6 | d;
        *o++ = static_cast<char>(v >> 16);
        if (!last || pad < 2)
            *o++ = static_cast<char>(v >> 8 & 0xff);
        if (!last || pad < 1)
            *o++ = static_cast<char>(v & 0xff);
    }
    return out;
}

namespace {

// "limits": an object of the table's keys, each a JSON integer in its
// range (64.0 and true are not integers).
std::string check_limits(json const& request) {
    auto const limits = request.find("limits");
    if (limits == request.end())
        return "";
    if (!limits->is_object()) {
        // Lists the keys from the table, so the message follows it when rows change; the address
        // comparison finds the last row, giving "a, b and c".
        std::string keys;
        for (LimitRow const& row : limit_table)
            keys += std::string(keys.empty() ? "" : &row == &limit_table.back() ? " and " : ", ") + row.key;
        return "limits: an object of " + keys;
    }
    for (auto const& [key, value] : limits->items()) {
        LimitRow const* row = nullptr;
        for (LimitRow const& s : limit_table)
            if (key == s.key)
                row = &s;
        // The key may be any text, so it is shown as a JSON string; the replace handler keeps dump
        // from throwing on invalid UTF-8.
        if (row == nullptr)
            return "limits: unknown key " + json(key).dump(-1, ' ', false, json::error_handler_t::replace);
        // An unsigned value past INT64_MAX turns negative here, and is refused.
        if (!value.is_number_integer() || value.get<std::int64_t>() < row->low ||
            value.get<std::int64_t>() > row->high)
            return std::string("limits: ") + row->key + ": an integer " + std::to_string(row->low) + ".." +
                   std::to_string(row->high);
    }
    return "";
}

// "stdin": the name of one of the request's "files_in".
std::string check_stdin(json const& request) {
    auto const name = request.find("stdin");
    if (name == request.end())
        return "";
    auto const files = request.find("files_in");
    // The type tests come first because get_ref throws on anything but a string. Without
    // "files_in" no name can be right.
    if (name->is_string() && files != request.end() && files->is_object() &&
        files->contains(name->get_ref<std::string const&>()))
        return "";
    return "stdin: a name from files_in";
}

}  // namespace

// Expects a request that check_request has accepted, since value throws on a wrong type. A key
// left out of a given "limits" is stored as 0.
RunLimits request_limits(json const& request) {
    RunLimits limits;
    auto const given = request.find("limits");
    if (given != request.end())
        for (LimitRow const& row : limit_table)
            limits[row.limit] = given->value(row.key, std::int64_t{0});
    return limits;
}

// Returns the first broken rule, or an empty string when the request is acceptable. Members it
// does not know are ignored, unlike unknown keys inside "limits".
std::string check_request(json const& request) {
    auto const argv = request.find("argv");
    if (argv == request.end() || !argv->is_array() || argv->empty())
        return "argv: a non-empty array of strings";
    // Must come before the NUL search, whose get_ref throws on a word that is not a string.
    if (!std::all_of(argv->begin(), argv->end(), [](json const& a) { return a.is_string(); }))
        return "argv: strings only";
    // A word becomes a C string: a NUL would cut it short unseen.
    for (std::size_t i = 0; i < argv->size(); ++i)
        if ((*argv)[i].get_ref<std::string const&>().find('\0') != std::string::npos)
            return "argv: word " + std::to_string(i) + " holds a NUL byte";

    auto const timeout = request.find("timeout_s");
    if (timeout == request.end() || !timeout->is_number_integer())
        return "timeout_s: an integer";
    // An unsigned value past INT64_MAX turns negative here, and is refused.
    auto const seconds = timeout->get<std::int64_t>();
    if (seconds < 1 || seconds > max_timeout_s)
        return "timeout_s: 1.." + std::to_string(max_timeout_s);

    auto const tools = request.find("tools");
    if (tools != request.end() && !tools->is_boolean())
        return "tools: a boolean";

    auto const usage = request.find("usage");
    if (usage != request.end() && !usage->is_boolean())
        return "usage: a boolean";

    if (std::string detail = check_env(request); !detail.empty())
        return detail;
    if (std::string detail = check_limits(request); !detail.empty())
        return detail;

    // Checked before "stdin", so that a malformed "files_in" is reported as such and not as a
    // wrong "stdin" name.
    if (std::string detail = check_files(request); !detail.empty())
        return detail;
    if (std::string detail = check_stdin(request); !detail.empty())
        return detail;

    auto const stub = request.find("stub_python");
    if (stub == request.end())
        return "";
    if (!stub->is_string())
        return "stub_python: a string";
    if (stub->get_ref<std::string const&>().size() > max_stub_bytes)
        return "stub_python: at most " + std::to_string(max_stub_bytes) + " bytes";
    // get<bool> cannot throw, because "tools" was found to be a boolean above. A stub is refused
    // both when "tools" is missing and when it is false.
    if (tools == request.end() || !tools->get<bool>())
        return "stub_python: needs tools";
    return "";
}

}  // namespace ostrel::kernel::run_frame
