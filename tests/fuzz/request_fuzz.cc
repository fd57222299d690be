// Bytes from the orvo at request intake: cut into frames by a reader with
// the intake limit, fed in chunks whose sizes the input picks, then checked.
// An accepted request's files must be within their bounds, by paths that
// cannot leave /work, of UTF-8 names without control or pattern characters
// (files_out: patterns only of * and ?), and a pattern must match a name as
// a plain recursive matcher says.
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
bool stays_below(std::string path) {
    if (path.size() > 1 && path.back() == '/')
        path.pop_back();  // a pattern's directory
    std::string const wrapped = "/" + path + "/";
    return !path.empty() && path.front() != '/' && wrapped.find("//") == std::string::npos &&
           wrapped.find("/./") == std::string::npos && wrapped.find("/../") == std::string::npos;
}

// Whether `name` holds a byte the rules keep out of every path: a control
// character (C0, DEL; C1 as UTF-8) or [ ] \, or * ? where no pattern may be.
bool holds_forbidden(std::string const& name, bool pattern) {
    for (std::size_t i = 0; i < name.size(); ++i) {
        auto const c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c == 0x7f || c == '[' || c == ']' || c == '\\' ||
            (!pattern && (c == '*' || c == '?')))
            return true;
        if (c == 0xc2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) <= 0x9f)
            return true;
    }
    return false;
}

// The matcher's meaning, by plain recursion over bytes of ASCII names.
bool oracle(std::string_view p, std::string_view n) {
    if (p.empty())
        return n.empty();
    if (p[0] == '*')
        return oracle(p.substr(1), n) || (!n.empty() && oracle(p, n.substr(1)));
    if (n.empty())
        return false;
    return (p[0] == '?' || p[0] == n[0]) && oracle(p.substr(1), n.substr(1));
}

bool ascii(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    return true;
}

void check_files_taken(json const& request) {
    ostrel::runner::Files files;
    ostrel::runner::read_files_request(request, files);
    if (files.in.size() > max_files_in || files.out.size() > max_files_out ||
        ostrel::runner::declared_bytes(files) > max_bytes_in)
        __builtin_trap();
    for (auto const& f : files.in)
        if (!stays_below(f.path) || holds_forbidden(f.path, false) || !check_file_path(f.path).empty())
            __builtin_trap();
    for (auto const& path : files.out) {
        if (!stays_below(path) || holds_forbidden(path, true))
            __builtin_trap();
        (void)json(path).dump();  // valid UTF-8, or this throws
        // Each pattern against each name in the request, short enough for
        // the oracle.
        for (auto const& f : files.in) {
            std::string_view const name = std::string_view(f.path).substr(f.path.rfind('/') + 1);
            std::string_view const pattern = std::string_view(path).substr(0, 24);
            bool const got = component_matches(pattern, name);
            if (pattern.find('/') == std::string_view::npos && name.size() <= 24 && ascii(pattern) &&
                ascii(name) &&
                got != (oracle(pattern, name) &&
                        (name.empty() || name[0] != '.' || (!pattern.empty() && pattern[0] == '.'))))
                __builtin_trap();
        }
    }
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
