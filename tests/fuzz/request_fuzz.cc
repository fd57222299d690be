// Bytes from the orvo at request intake: cut into frames by a reader with
// the intake limit, fed in chunks whose sizes the input picks, then checked.
#include <cstddef>
#include <cstdint>
#include <string>

#include "frame/frame.h"

using namespace ostrel::kernel::run_frame;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    if (size == 0)
        return 0;
    std::size_t const chunk = data[0] % 64 + 1;
    Reader reader(65536);
    for (std::size_t i = 1; i < size; i += chunk) {
        std::size_t const n = i + chunk <= size ? chunk : size - i;
        reader.feed(reinterpret_cast<char const*>(data + i), n);
        while (auto frame = reader.next()) {
            std::string const detail = check_request(*frame);
            if (detail.empty() &&
                (!frame->at("argv").is_array() || !frame->at("timeout_s").is_number_integer()))
                __builtin_trap();
        }
        if (!reader.error.empty() && reader.buffer.size() > std::size_t{65536} + 4 + chunk)
            __builtin_trap();  // a failed reader must not keep growing
    }
    return 0;
}
