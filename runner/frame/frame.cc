#include "frame/frame.h"

#include "frame/files.h"

#include <algorithm>
#include <cerrno>

#include <unistd.h>

namespace ostrel::kernel::run_frame {

void Reader::feed(char const* data, std::size_t n) {
    if (error.empty())
        buffer.append(data, n);
}

std::optional<json> Reader::next() {
    if (!error.empty() || buffer.size() < 4)
        return std::nullopt;
    auto const* p = reinterpret_cast<unsigned char const*>(buffer.data());
    std::uint32_t const len = std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 |
                              std::uint32_t{p[2]} << 8 | std::uint32_t{p[3]};
    if (len > limit) {
        error = "frame of " + std::to_string(len) + " bytes exceeds " + std::to_string(limit);
        return std::nullopt;
    }
    std::size_t const total = std::size_t{len} + 4;
    if (buffer.size() < total)
        return std::nullopt;
    if (nests_deeper_than(buffer.data() + 4, len, max_json_depth)) {
        error = "frame nests deeper than " + std::to_string(max_json_depth) + " levels";
        return std::nullopt;
    }
    json value = json::parse(buffer.begin() + 4, buffer.begin() + static_cast<std::ptrdiff_t>(total), nullptr,
                             /*allow_exceptions=*/false, /*ignore_comments=*/false);
    buffer.erase(0, total);
    if (!value.is_object()) {
        error = "frame is not a JSON object";
        return std::nullopt;
    }
    return value;
}

bool nests_deeper_than(char const* text, std::size_t n, int limit) {
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < n; ++i) {
        char const c = text[i];
        if (in_string) {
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

std::string encode_stream_frame(char const* stream, char const* data, std::size_t n) {
    static constexpr char head[] = "{\"data\":\"";
    static constexpr char middle[] = "\",\"stream\":\"";
    static constexpr char tail[] = "\"}";
    std::size_t const name = std::char_traits<char>::length(stream);
    std::size_t const text = base64_size(n);
    std::size_t const payload = sizeof head - 1 + text + sizeof middle - 1 + name + sizeof tail - 1;
    std::string out(payload + 4, '\0');
    char* o = out.data();
    put_length(o, payload);
    o = std::copy_n(head, sizeof head - 1, o + 4);
    base64_into(o, data, n);
    o = std::copy_n(middle, sizeof middle - 1, o + text);
    o = std::copy_n(stream, name, o);
    std::copy_n(tail, sizeof tail - 1, o);
    return out;
}

std::string base64(std::string const& bytes) {
    return base64(bytes.data(), bytes.size());
}

std::optional<std::string> base64_decode(std::string const& text) {
    if (text.size() % 4 != 0)
        return std::nullopt;
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z')
            return c - 'A';
        if (c >= 'a' && c <= 'z')
            return c - 'a' + 26;
        if (c >= '0' && c <= '9')
            return c - '0' + 52;
        if (c == '+')
            return 62;
        if (c == '/')
            return 63;
        return -1;
    };
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        bool const last = i + 4 == text.size();
        int const pad = last ? (text[i + 3] == '=') + (text[i + 2] == '=') : 0;
        std::uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            int const d = k >= 4 - pad ? 0 : value(text[i + static_cast<std::size_t>(k)]);
            if (d < 0)
                return std::nullopt;
            v = v << 6 | static_cast<std::uint32_t>(d);
        }
        out.push_back(static_cast<char>(v >> 16));
        if (pad < 2)
            out.push_back(static_cast<char>(v >> 8 & 0xff));
        if (pad < 1)
            out.push_back(static_cast<char>(v & 0xff));
    }
    return out;
}

std::string check_request(json const& request) {
    auto const argv = request.find("argv");
    if (argv == request.end() || !argv->is_array() || argv->empty())
        return "argv: a non-empty array of strings";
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

    if (std::string detail = check_files(request); !detail.empty())
        return detail;

    auto const stub = request.find("stub_python");
    if (stub == request.end())
        return "";
    if (!stub->is_string())
        return "stub_python: a string";
    if (stub->get_ref<std::string const&>().size() > max_stub_bytes)
        return "stub_python: at most " + std::to_string(max_stub_bytes) + " bytes";
    if (tools == request.end() || !tools->get<bool>())
        return "stub_python: needs tools";
    return "";
}

}  // namespace ostrel::kernel::run_frame
