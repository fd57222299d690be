// Files out: what the program left in /work, by name or by pattern,
// read once no process of the run is left and sent as file frames.
#include "run/file_transfer.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "frame/file_rules.h"
#include "frame/frame.h"

namespace ostrel::runner {
namespace {

using kernel::run_frame::json;

// Bytes of a file per frame out: 174764 characters of Base64, well inside
// the orvo's frame limit with the path beside them.
constexpr std::size_t out_chunk = 131072;

// The error a requested file gets instead of its bytes, or nothing; the
// byte bound is judged with the others, in Verdicts::take.
std::optional<std::string> refuse_out(Fd const& fd, struct stat const& st) {
    if (fd.get() < 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return "missing";
        if (errno == EACCES || errno == EPERM)
            return "unreadable";
        return "not a regular file";  // ELOOP for a link, ENXIO for a socket, EXDEV
    }
    if (!S_ISREG(st.st_mode))
        return "not a regular file";
    return std::nullopt;
}

// One file that will go out.
struct Out {
    std::string path;
    Fd fd;
    std::uint64_t size = 0;
};

// The files that will go, within the bounds: 64 files and 32 MiB. A file
// past them is named "over the limit", up to as many again; past that,
// `full`, and the pattern that found it says so instead.
struct Verdicts {
    json& report;
    std::vector<Out>& going;
    std::uint64_t budget = kernel::run_frame::max_bytes_out;
    std::size_t refused = 0;
    bool full = false;
    std::set<std::string> named;  // every path with a verdict so far

    bool has(std::string const& path) const { return named.contains(path); }

    // False once nothing more can be named.
    bool take(std::string const& path, Fd fd, std::uint64_t size) {
        named.insert(path);
        if (going.size() < kernel::run_frame::max_files_out && size <= budget) {
            budget -= size;
            going.push_back({path, std::move(fd), size});
            return true;
        }
        if (refused == kernel::run_frame::max_files_out) {
            full = true;
            return false;
        }
        ++refused;
        report[path] = {{"error", "over the limit"}};
        return true;
    }
};

// Directory entries the walks of one collection may read in all: enough for
// the largest legal result many times over, and a bound on the time a
// program's million empty files can take.
constexpr std::size_t max_walk_entries = 100000;

struct Walk {
    Lookup lookup = Lookup::openat2;
    std::size_t entries = 0;
};

// The names in the directory `dir`, with whether each is a directory (by
// lstat: a link is never one). False when the walk's bound was reached.
bool list_dir(int dir, Walk& walk, std::vector<std::pair<std::string, bool>>& names) {
    // A description of its own (the reads move its offset), which the
    // directory stream owns from here on.
    Fd const own = open_beneath(walk.lookup, dir, ".", O_RDONLY | O_DIRECTORY);
    int const fd = own.get() >= 0 ? fcntl(own.get(), F_DUPFD_CLOEXEC, 3) : -1;
    DIR* d = fd >= 0 ? fdopendir(fd) : nullptr;
    if (d == nullptr) {
        if (fd >= 0)
            close(fd);
        return true;
    }
    bool whole = true;
    while (dirent const* e = readdir(d)) {
        std::string_view const name = e->d_name;
        if (name == "." || name == "..")
            continue;
        if (++walk.entries > max_walk_entries) {
            whole = false;
            break;
        }
        bool is_dir = e->d_type == DT_DIR;
        if (e->d_type == DT_UNKNOWN) {
            struct stat st {};
            is_dir = fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        names.emplace_back(name, is_dir);
    }
    closedir(d);
    return whole;
}

// Adds to `out` the paths below `dir` (named `prefix`) that match the
// pattern components from `at` on; an empty last component matches every
// file at any depth. Names the rule could not name back (not UTF-8, a
// control character, a pattern character) and paths past its bounds are
// passed over: they could be neither sent nor reported. Never follows a
// link. False when the walk's bound was reached.
bool walk_below(int dir, std::string const& prefix, std::vector<std::string_view> const& parts,
                std::size_t at, Walk& walk, std::vector<std::string>& out) {
    std::string_view const part = parts[at];
    bool const last = at + 1 == parts.size();
    bool const everything = part.empty();
    auto const descend = [&](std::string const& name, std::size_t next) {
        Fd sub = open_beneath(walk.lookup, dir, name, O_RDONLY | O_DIRECTORY);
        return sub.get() < 0 || walk_below(sub.get(), prefix + name + "/", parts, next, walk, out);
    };
    if (!everything && !kernel::run_frame::is_pattern(part)) {
        std::string const name(part);
        if (last) {
            out.push_back(prefix + name);
            return true;
        }
        return descend(name, at + 1);
    }
    std::vector<std::pair<std::string, bool>> names;
    bool const whole = list_dir(dir, walk, names);
    for (auto const& [name, is_dir] : names) {
        std::string const path = prefix + name;
        if (!kernel::run_frame::check_file_path(path).empty())
            continue;
        if (everything) {
            if (!(is_dir ? descend(name, at) : (out.push_back(path), true)))
                return false;
        } else if (kernel::run_frame::component_matches(part, name)) {
            if (last && !is_dir)
                out.push_back(path);
            else if (!last && is_dir && !descend(name, at + 1))
                return false;
        }
    }
    return whole;
}

// The paths in /work that `pattern` names, unsorted. False when the walk's
// bound was reached before all were found.
bool expand(int work, std::string const& pattern, Walk& walk, std::vector<std::string>& out) {
    std::vector<std::string_view> parts;
    std::string_view rest = pattern;
    for (std::size_t slash; (slash = rest.find('/')) != std::string_view::npos; rest.remove_prefix(slash + 1))
        parts.push_back(rest.substr(0, slash));
    parts.push_back(rest);  // empty after a final "/": every file below
    return walk_below(work, "", parts, 0, walk, out);
}

}  // namespace

bool collect_files(Files& files, std::function<bool(std::string const&, Clock::time_point)> const& send) {
    files.report = json::object();
    // First every file's verdict and size, so that the time allowed
    // follows the bytes that will go.
    std::vector<Out> going;
    Verdicts verdicts{files.report, going, kernel::run_frame::max_bytes_out, 0, false, {}};
    Walk walk{files.lookup, 0};
    for (std::string const& entry : files.out) {
        if (!kernel::run_frame::is_pattern(entry)) {
            if (verdicts.has(entry))
                continue;  // found by a pattern before
            Fd fd = files.work.get() >= 0
                        ? open_beneath(files.lookup, files.work.get(), entry, O_RDONLY | O_NONBLOCK)
                        : Fd();
            struct stat st {};
            if (fd.get() >= 0 && fstat(fd.get(), &st) != 0)
                fd.reset();
            if (std::optional<std::string> const error = refuse_out(fd, st)) {
                verdicts.named.insert(entry);
                files.report[entry] = {{"error", *error}};
                continue;
            }
            // An entry asked for by its name is always named.
            if (!verdicts.take(entry, std::move(fd), static_cast<std::uint64_t>(st.st_size)))
                files.report[entry] = {{"error", "over the limit"}};
            continue;
        }
        std::vector<std::string> matches;
        bool const whole = files.work.get() >= 0 && expand(files.work.get(), entry, walk, matches);
        std::sort(matches.begin(), matches.end());
        bool any = false;
        for (std::string const& path : matches) {
            Fd fd = open_beneath(files.lookup, files.work.get(), path, O_RDONLY | O_NONBLOCK);
            struct stat st {};
            if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
                continue;  // under a pattern, what is not a regular file is passed over
            any = true;
            if (!verdicts.has(path) && !verdicts.take(path, std::move(fd), st.st_size))
                break;
        }
        if (!whole || verdicts.full)
            files.report[entry] = {{"error", "over the limit"}};
        else if (!any)
            files.report[entry] = {{"error", "missing"}};
    }
    auto const deadline = Clock::now() + std::chrono::milliseconds(kernel::run_frame::transfer_ms(
                                             kernel::run_frame::max_bytes_out - verdicts.budget));

    std::vector<char> buf(out_chunk);
    for (Out& o : going) {
        // The path as a JSON string's inside: the name rule leaves only '"'
        // to escape.
        std::string const quoted = json(o.path).dump();
        std::string_view const name(quoted.data() + 1, quoted.size() - 2);
        std::uint64_t sent = 0;
        bool failed_read = false;
        do {
            std::size_t const want =
                static_cast<std::size_t>(std::min<std::uint64_t>(out_chunk, o.size - sent));
            ssize_t n = 0;
            while (want > 0 && (n = read(o.fd.get(), buf.data(), want)) < 0 && errno == EINTR) {
            }
            if (n < 0) {
                failed_read = true;
                break;
            }
            // An empty file is one frame with empty data; a file that
            // ends early (it cannot, with nothing of the run left) ends
            // its frames there.
            if (n == 0 && sent > 0)
                break;
            if (!send(kernel::run_frame::encode_data_frame("file", name, buf.data(),
                                                           static_cast<std::size_t>(n)),
                      deadline))
                return false;
            sent += static_cast<std::uint64_t>(n);
            files.bytes_out += static_cast<std::uint64_t>(n);
            if (n == 0)
                break;
        } while (sent < o.size);
        files.report[o.path] = failed_read ? json{{"error", "unreadable"}} : json{{"size", sent}};
    }
    return true;
}

}  // namespace ostrel::runner
