#include "frame/file_rules.h"

#include <algorithm>
#include <set>
#include <string_view>

namespace ostrel::kernel::run_frame {
namespace {

using json = nlohmann::json;

bool path_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

// A path that breaks the rule is shown as a JSON string: it may hold any
// character, a line end included.
std::string check_files_in(json const& files) {
    if (!files.is_object())
        return "files_in: an object from path to size in bytes";
    if (files.size() > max_files_in)
        return "files_in: at most " + std::to_string(max_files_in) + " files";
    std::uint64_t total = 0;
    for (auto const& [path, size] : files.items()) {
        if (std::string const rule = check_file_path(path); !rule.empty())
            return "files_in: " + json(path).dump() + ": " + rule;
        if (!size.is_number_unsigned())
            return "files_in: " + path + ": a size in bytes";
        std::uint64_t const n = size.get<std::uint64_t>();
        if (n > max_bytes_in - total)
            return "files_in: at most " + std::to_string(max_bytes_in) + " bytes in all";
        total += n;
        // A file cannot also be a directory of another: "a" and "a/b".
        for (std::size_t slash = path.find('/'); slash != std::string::npos;
             slash = path.find('/', slash + 1))
            if (files.contains(path.substr(0, slash)))
                return "files_in: " + path + ": inside the file " + path.substr(0, slash);
    }
    return "";
}

std::string check_files_out(json const& files) {
    if (!files.is_array())
        return "files_out: an array of paths";
    if (files.size() > max_files_out)
        return "files_out: at most " + std::to_string(max_files_out) + " files";
    std::set<std::string> seen;
    for (json const& p : files) {
        if (!p.is_string())
            return "files_out: paths are strings";
        std::string const& path = p.get_ref<std::string const&>();
        if (std::string const rule = check_file_path(path); !rule.empty())
            return "files_out: " + json(path).dump() + ": " + rule;
        if (!seen.insert(path).second)
            return "files_out: " + path + ": listed twice";
    }
    return "";
}

}  // namespace

std::string check_file_path(std::string const& path) {
    if (path.size() > max_path_bytes)
        return "at most " + std::to_string(max_path_bytes) + " bytes";
    std::size_t depth = 0;
    std::size_t start = 0;
    for (;;) {
        std::size_t const end = std::min(path.find('/', start), path.size());
        std::string_view const part(path.data() + start, end - start);
        if (part.empty() || !std::all_of(part.begin(), part.end(), path_char))
            return "a relative path of components made of [A-Za-z0-9._-]";
        if (part == "." || part == "..")
            return "no . or .. component";
        if (++depth > max_path_depth)
            return "at most " + std::to_string(max_path_depth) + " components";
        if (end == path.size())
            return "";
        start = end + 1;
    }
}

std::string check_files(json const& request) {
    if (auto const in = request.find("files_in"); in != request.end())
        if (std::string detail = check_files_in(*in); !detail.empty())
            return detail;
    if (auto const out = request.find("files_out"); out != request.end())
        return check_files_out(*out);
    return "";
}

}  // namespace ostrel::kernel::run_frame
