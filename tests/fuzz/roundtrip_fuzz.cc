// encode then Reader gives the same object back; base64 has the exact
// length and decodes to the input.
#include <cstddef>
#include <cstdint>
#include <string>

#include "frame/frame.h"

using namespace ostrel::kernel::run_frame;

namespace {

// Collects six bits per character and emits a byte whenever eight are there, stopping at the first
// character outside the alphabet, such as "=". "TWE=" gives 18 bits: "M" after the second
// character, "a" after the third, and two left-over bits are dropped.
std::string unbase64(std::string const& text) {
    std::string out;
    std::uint32_t v = 0;
    int bits = 0;
    for (char c : text) {
        int d;
        if (c >= 'A' && c <= 'Z')
            d = c - 'A';
        else if (c >= 'a' && c <= 'z')
            d = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            d = c - '0' + 52;
        else if (c == '+')
            d = 62;
        else if (c == '/')
            d = 63;
        else
            break;
        // Bits already emitted shift out at the top of the unsigned value, which needs no masking.
        v = v << 6 | static_cast<std::uint32_t>(d);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>(v >> bits & 0xff));
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string const bytes(reinterpret_cast<char const*>(data), size);

    std::string const b64 = base64(bytes);
    // Whole groups of three, rounded up: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    if (b64.size() != (size + 2) / 3 * 4 || unbase64(b64) != bytes)
        __builtin_trap();

    // Nested past the bound (with the wrapping object below): the reader
    // refuses the frame before it parses anything.
    if (nests_deeper_than(bytes.data(), bytes.size(), max_json_depth - 1)) {
        std::string const payload = "{\"v\":" + bytes + "}";
        auto const n = static_cast<std::uint32_t>(payload.size());
        char const prefix[] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16 & 0xff),
                               static_cast<char>(n >> 8 & 0xff), static_cast<char>(n & 0xff)};
        // The limit equals the payload's size, so the refusal can't be blamed on length.
        Reader reader(n);
        reader.feed(prefix, 4);
        reader.feed(payload);
        if (reader.next() || reader.error.empty())
            __builtin_trap();
        return 0;
    }

    // With exceptions off, invalid JSON comes back as a discarded value, and such input ends here.
    json value = json::parse(bytes, nullptr, false);
    if (value.is_discarded())
        return 0;
    if (!value.is_object())
        value = json{{"v", std::move(value)}};
    std::string const frame = encode(value);
    Reader reader(static_cast<std::uint32_t>(frame.size()));
    // Feeding two halves tests that an incomplete frame yields nothing and is no loss: the 6 bytes
    // of an encoded "{}" split inside the 4-byte length prefix, longer frames inside the payload.
    std::size_t const half = frame.size() / 2;
    reader.feed(frame.data(), half);
    if (reader.next())
        __builtin_trap();
    reader.feed(frame.data() + half, frame.size() - half);
    auto const back = reader.next();
    if (!back || *back != value || !reader.error.empty() || !reader.buffer.empty())
        __builtin_trap();
    return 0;
}
