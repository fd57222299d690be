/*
 * Builds the run's one journal line and writes it to standard error. The record's fields go in a
 * fixed order as key=value pairs, with a dash or "none" where there is nothing to tell. Only
 * argv[0] is escaped; the other texts go in as they stand, so whoever fills the record keeps
 * spaces and newlines out of them.
 */
#include "run/journal.h"

#include <unistd.h>

namespace ostrel::runner {
namespace {

// The percent sign is not plain, so one in the name becomes "%25" and cannot pass for an escape.
bool plain(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '/' || c == '+' || c == ':' || c == '@' || c == ',' || c == '-';
}

// Percent-escapes every byte but a few plain ones: no space, "=", quote,
// control character or invalid UTF-8 reaches the journal. A lone "-"
// would read as "no command", so it is escaped too.
std::string escaped(std::string const& text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text.substr(0, argv0_shown)) {
        if (plain(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // The high half comes first: a space, 0x20, gives 2 and 0, so "%20". The unsigned type
            // keeps bytes from 0x80 up from giving a negative index.
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out == "-" ? "%2D" : out;
}

std::string number(long long n) {
    return n < 0 ? "-" : std::to_string(n);
}

char const* flag(bool b) {
    return b ? "true" : "false";
}

}  // namespace

std::string run_line(RunRecord const& r) {
    std::string line = "ostrel-run-exec: run outcome=";
    line += r.outcome;
    line += " status=" + std::to_string(r.status);
    line += " exit=" + (r.program_started ? std::to_string(r.exit) : std::string("-"));
    line += std::string(" start_error=") + flag(r.start_error);
    line += std::string(" timed_out=") + flag(r.timed_out);
    line += std::string(" killed=") + (r.killed.empty() ? "none" : r.killed);
    line += std::string(" truncated=") + flag(r.truncated);
    line += std::string(" protocol_error=") + flag(r.protocol_error);
    line += " tool_calls=" + number(r.tool_calls);
    line += " wall_ms=" + number(r.wall_ms);
    line += " output_bytes=" + number(r.output_bytes);
    line += " files_in_bytes=" + number(r.files_in_bytes);
    line += " files_out_bytes=" + number(r.files_out_bytes);
    line += " landlock=" + (r.landlock > 0 ? std::to_string(r.landlock) : std::string("none"));
    line += std::string(" cgroup=") + r.cgroup;
    line += std::string(" start=") + r.start;
    line += " error=" + (r.error.empty() ? std::string("-") : r.error);
    line += " argv0=" + (r.have_command ? escaped(r.argv0) : std::string("-"));
    line += " words=" + (r.have_command ? std::to_string(r.words) : std::string("-"));
    line += '\n';
    return line;
}

void write_run_line(RunRecord const& record) {
    std::string const line = run_line(record);
    // A short or failed write is let go: writing the rest separately could land amid another
    // slot's line.
    ssize_t const ignored = write(2, line.data(), line.size());
    (void)ignored;
}

}  // namespace ostrel::runner
