// The one line a --socket-protocol run leaves on standard error, which the
// units send to the journal: how the run ended, and what ran, named only by
// its first word and the number of words. Nothing a user's program or data
// chose gets in but argv[0], escaped and cut short.
#pragma once

#include <cstddef>
#include <string>

namespace ostrel::runner {

// What the line reports. Numbers below 0 are written "-" (not known, or
// not applicable to this outcome).
struct RunRecord {
    char const* outcome = "orvo_gone";  // result, refused, orvo_gone, signal, not_ended
    int status = 0;                     // the runner's exit status
    int exit = -1;                      // the program's status, when it started
    bool program_started = false;       // `exit` means something
    bool start_error = false;           // the result frame has "start_error"
    bool timed_out = false;
    std::string killed;  // the verdict of what killed the program, empty for none
    bool truncated = false;
    bool protocol_error = false;
    long tool_calls = -1;  // with tools only
    long wall_ms = 0;      // from the connection to this line
    long long output_bytes = 0;
    long long files_in_bytes = 0;
    long long files_out_bytes = 0;
    int landlock = 0;             // the ABI of the entry helper's domain, 0 for none
    char const* cgroup = "none";  // own, shared (the runner's, for memory kills) or none
    char const* start = "-";      // where the run's first process was made: clone3-cgroup, clone3-joined,
                                  // vfork-joined, clone3 or vfork (no cgroup of its own), "-" before
    std::string error;            // the refusal's error code
    bool have_command = false;
    std::string argv0;
    std::size_t words = 0;
};

// argv[0] is cut at this many bytes before escaping.
inline constexpr std::size_t argv0_shown = 128;

// The line, newline included: "ostrel-run-exec: run key=value ...".
std::string run_line(RunRecord const& record);

// Writes the line to standard error with one write, so that the lines of
// slots sharing a journal stream never mix.
void write_run_line(RunRecord const& record);

}  // namespace ostrel::runner
