// Bytes from the orvo at request intake: cut into frames by a reader with
// the intake limit, fed in chunks whose sizes the input picks, then checked.
// An accepted request's files must be within their bounds, by paths that
// cannot leave /work.
#include <cstddef>
#include <cstdint>
#include <string>

#include "frame/file_rules.h"
#include "frame/frame.h"
#include "run/file_transfer.h"

using namespace ostrel::kernel::run_frame;

namespace {

// Whether `path` stays below the directory it is resolved in, judged
// apart from the request check: relative, no empty, "." or ".." part.
bool stays_below(std::string const& path) {
    std::string const wrapped = "/" + path + "/";
    return !path.empty() && path.front() != '/' && wrapped.find("//") == std::string::npos &&
           wrapped.find("/./") == std::string::npos && wrapped.find("/../") == std::string::npos;
}

void check_files_taken(json const& request) {
    ostrel::runner::Files files;
    ostrel::runner::read_files_request(request, files);
    if (files.in.size() > max_files_in || files.out.size() > max_files_out ||
        ostrel::runner::declared_bytes(files) > max_bytes_in)
        __builtin_trap();
    for (auto const& f : files.in)
        if (!stays_below(f.path))
            __builtin_trap();
    for (auto const& path : files.out)
        if (!stays_below(path))
            __builtin_trap();
}

}  // namespace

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
            if (detail.empty())
                check_files_taken(*frame);
        }
        if (!reader.error.empty() && reader.buffer.size() > std::size_t{65536} + 4 + chunk)
            __builtin_trap();  // a failed reader must not keep growing
    }
    return 0;
}
