/*
 * Judges the "files_in" and "files_out" of a request and matches file names against patterns.
 * check_files hands each member to its own checker, and both bring every path down to check, which
 * walks it component by component and character by character. The first broken rule ends the work
 * and comes back as text; an empty string means acceptable. component_matches steps through names
 * with the same UTF-8 decoder, so ? and * move by whole characters. Nothing is kept between calls.
 */
#include "frame/file_rules.h"

#include <set>

namespace ostrel::kernel::run_frame {
namespace {

using json = nlohmann::json;

// The length of the UTF-8 sequence at the front of `s` (shortest form, no
// surrogates, at most U+10FFFF), or 0 when it is none; its code point in
// `cp`.
std::size_t utf8_char(std::string_view s, char32_t& cp) {
    auto const b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    // Reads s[0] unconditionally, so `s` must not be empty; the loops that call this stop before
    // the end of their text.
    unsigned char const c = b(0);
    std::size_t n = 0;
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    // 0xc0 and 0xc1 are left out because they could only begin an overlong form of a character
    // below 0x80.
    if (c >= 0xc2 && c <= 0xdf) {
        n = 2;
        cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
        n = 3;
        cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        n = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (s.size() < n)
        return 0;
    for (std::size_t i = 1; i < n; ++i) {
        if ((b(i) & 0xc0) != 0x80)
            return 0;
        // Each continuation byte adds 6 bits: C3 A9 starts with 3 and gives 3 << 6 | 0x29 = 0xE9.
        cp = cp << 6 | (b(i) & 0x3f);
    }
    // The first byte alone cannot rule these out: E0 80 80 has the right shape but decodes to 0,
    // an overlong form, and F4 90 80 80 lies past U+10FFFF.
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
        (cp >= 0xd800 && cp <= 0xdfff))
        return 0;
    return n;
}

bool control(char32_t cp) {
    // Covers the C1 controls U+0080 to U+009F as well as the ASCII ones and DEL.
    return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f);
}

// The rule of check_file_path, with * and ? allowed in components and a
// final "/" when `pattern`.
std::string check(std::string_view path, bool pattern) {
    if (path.size() > max_path_bytes)
        return "at most " + std::to_string(max_path_bytes) + " bytes";
    // Only one "/" is dropped, so "a//" still fails on an empty component. A lone "/" is kept and
    // fails the same way.
    if (pattern && path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    std::size_t depth = 0;
    std::size_t start = 0;
    for (;;) {
        // Without a further "/", find gives npos and min turns it into the end of the path. An
        // empty path, a leading "/" and a doubled "/" all yield an empty part, which is refused
        // below.
        std::size_t const end = std::min(path.find('/', start), path.size());
        std::string_view const part = path.substr(start, end - start);
        if (part.empty())
            return "a relative path of non-empty components";
        for (std::size_t i = 0; i < part.size();) {
            char32_t cp = 0;
            std::size_t const n = utf8_char(part.substr(i), cp);
            if (n == 0)
                return "names are UTF-8 text";
            if (control(cp))
                return "no control characters";
            if (cp == '[' || cp == ']' || cp == '\\' || (!pattern && (cp == '*' || cp == '?')))
                return pattern ? "no [ ] \\ in a name or pattern" : "no * ? [ ] \\ in a name";
            i += n;
        }
        if (part == "." || part == "..")
            return "no . or .. component";
        if (++depth > max_path_depth)
            return "at most " + std::to_string(max_path_depth) + " components";
        if (end == path.size())
            return "";
        start = end + 1;
    }
}

std::string quoted(std::string const& path) {
    return json(path).dump();
}

// A file's size: a byte count, or {"size": N} with "executable" optional.
bool size_member(json const& value) {
    if (value.is_number_unsigned())
        return true;
    if (!value.is_object())
        return false;
    auto const size = value.find("size");
    auto const executable = value.find("executable");
    // Counts the known members present, so that comparing with the object's size refuses any other
    // key: {"size": 5, "x": 1} has 1 known member out of 2. The parser stores -1 as signed and 5.0
    // as a float, so neither passes as a size.
    std::size_t const known = (size != value.end() ? 1 : 0) + (executable != value.end() ? 1 : 0);
    return size != value.end() && size->is_number_unsigned() && known == value.size() &&
           (executable == value.end() || executable->is_boolean());
}

std::string check_files_in(json const& files) {
    if (!files.is_object())
        return "files_in: an object from path to size in bytes";
    if (files.size() > max_files_in)
        return "files_in: at most " + std::to_string(max_files_in) + " files";
    std::uint64_t total = 0;
    for (auto const& [path, size] : files.items()) {
        if (std::string const rule = check_file_path(path); !rule.empty())
            return "files_in: " + quoted(path) + ": " + rule;
        if (!size_member(size))
            return "files_in: " + quoted(path) + ": a size in bytes, or {\"size\": N, \"executable\": true}";
        // size_member has already vouched for the types, so neither at nor get can throw here.
        std::uint64_t const n =
            size.is_object() ? size.at("size").get<std::uint64_t>() : size.get<std::uint64_t>();
        // `total` never exceeds max_bytes_in, so the subtraction cannot wrap, whereas total + n
        // could for a huge n. With 30 MiB counted, a file of 3 MiB is over the 2 MiB left.
        if (n > max_bytes_in - total)
            return "files_in: at most " + std::to_string(max_bytes_in) + " bytes in all";
        total += n;
        // A file cannot also be a directory of another: "a" and "a/b".
        for (std::size_t slash = path.find('/'); slash != std::string::npos;
             slash = path.find('/', slash + 1))
            if (files.contains(path.substr(0, slash)))
                return "files_in: " + quoted(path) + ": inside the file " + quoted(path.substr(0, slash));
    }
    return "";
}

std::string check_files_out(json const& files) {
    if (!files.is_array())
        return "files_out: an array of paths and patterns";
    if (files.size() > max_files_out)
        return "files_out: at most " + std::to_string(max_files_out) + " entries";
    std::set<std::string> seen;
    for (json const& p : files) {
        if (!p.is_string())
            return "files_out: paths are strings";
        std::string const& path = p.get_ref<std::string const&>();
        if (std::string const rule = check_file_pattern(path); !rule.empty())
            return "files_out: " + quoted(path) + ": " + rule;
        // Only identical text counts as a duplicate; "a*" and "a?" may stand together although
        // both match "ab".
        if (!seen.insert(path).second)
            return "files_out: " + quoted(path) + ": listed twice";
    }
    return "";
}

}  // namespace

std::string check_file_path(std::string_view path) {
    return check(path, false);
}

std::string check_file_pattern(std::string_view pattern) {
    return check(pattern, true);
}

bool is_pattern(std::string_view entry) {
    return entry.find_first_of("*?") != std::string_view::npos || (!entry.empty() && entry.back() == '/');
}

bool component_matches(std::string_view pattern, std::string_view name) {
    // As in a shell, "*" and "?" do not match ".x", while ".*" does.
    if (!name.empty() && name.front() == '.' && (pattern.empty() || pattern.front() != '.'))
        return false;
    // The classic backtracking match: on a mismatch, the last * takes one
    // more character. Linear in practice, quadratic at worst on 255 bytes.
    std::size_t p = 0, n = 0, star = std::string_view::npos, star_n = 0;
    auto next_char = [](std::string_view s, std::size_t at) {
        char32_t cp = 0;
        std::size_t const len = utf8_char(s.substr(at), cp);
        // A byte that is not valid UTF-8 counts as one character, so the match still moves forward
        // on such a name.
        return len == 0 ? 1 : len;
    };
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            // Remembers the * and where its run starts, at first empty. For "*.c" on "a.b.c" the
            // run grows to "a", fails at "b" against "c", then grows to "a.b", after which ".c"
            // fits.
            star = p++;
            star_n = n;
        } else if (p < pattern.size() && pattern[p] == '?') {
            ++p;
            n += next_char(name, n);
        } else if (p < pattern.size() && pattern[p] == name[n]) {
            ++p;
            ++n;
        } else if (star != std::string_view::npos) {
            // Only the latest * is ever retried: an earlier one taking more could not make a match
            // that this one cannot.
            p = star + 1;
            star_n += next_char(name, star_n);
            n = star_n;
        } else {
            return false;
        }
    }
    // The name is used up, and a trailing * may stand for nothing: "a*" matches "a".
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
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
