#include "frame/frame.h"

#include <algorithm>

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
    json value = json::parse(buffer.begin() + 4, buffer.begin() + static_cast<std::ptrdiff_t>(total),
                             nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/false);
    buffer.erase(0, total);
    if (!value.is_object()) {
        error = "frame is not a JSON object";
        return std::nullopt;
    }
    return value;
}

std::string encode(json const& value) {
    std::string const text = value.dump(-1, ' ', false, json::error_handler_t::strict);
    auto const n = static_cast<std::uint32_t>(text.size());
    std::string out;
    out.reserve(std::size_t{n} + 4);
    out.push_back(static_cast<char>((n >> 24) & 0xff));
    out.push_back(static_cast<char>((n >> 16) & 0xff));
    out.push_back(static_cast<char>((n >> 8) & 0xff));
    out.push_back(static_cast<char>(n & 0xff));
    out += text;
    return out;
}

std::string base64(char const* data, std::size_t n) {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    auto const* in = reinterpret_cast<unsigned char const*>(data);
    std::string out((n + 2) / 3 * 4, '=');
    char* o = out.data();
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
        if (rest == 2)
            o[2] = alphabet[(v >> 6) & 63];
    }
    return out;
}

std::string base64(std::string const& bytes) { return base64(bytes.data(), bytes.size()); }

std::string check_request(json const& request) {
    auto const argv = request.find("argv");
    if (argv == request.end() || !argv->is_array() || argv->empty())
        return "argv: a non-empty array of strings";
    if (!std::all_of(argv->begin(), argv->end(), [](json const& a) { return a.is_string(); }))
        return "argv: strings only";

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
