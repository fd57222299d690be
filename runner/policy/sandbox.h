// bubblewrap's complete argument vector for one run.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace ostrel::runner {

inline constexpr char bwrap_path[] = "/usr/bin/bwrap";
inline constexpr char config_dir[] = "/etc/ostrel";

// bubblewrap refuses a command line of more arguments than this, its own
// options and the program's words together (argv[0] not counted).
inline constexpr std::size_t bwrap_max_args = 9000;

// Where the sandbox sees the entry helper, ostrel-run-enter: the program
// bubblewrap starts, which enters a Landlock domain and then executes the
// command.
inline constexpr char enter_path[] = "/run/ostrel-enter";

// How the sandbox reports its start: the entry helper's host path and the
// two descriptors bubblewrap inherits, for its JSON status and for the
// helper's report.
struct SandboxEntry {
    std::string helper;  // empty: bubblewrap starts the command itself
    int bwrap_report = -1;
    int enter_report = -1;
    // In a run with files, the socket on which the helper hands the
    // runner /work and waits for its go; -1 for none.
    int gate = -1;
};

// "/usr/bin/bwrap", the fixed options (config_dir masked when
// `mask_config_dir`), extra_args, "--seccomp" `seccomp_fd`, "--" and the
// command. With an entry helper, "--json-status-fd" and the helper mounted
// read-only at `enter_path` come before "--seccomp", and the helper with
// its report descriptor ("REPORT", or "REPORT,GATE" with a work gate)
// before the command: a run with files takes no more words than one
// without.
std::vector<std::string> bwrap_argv(std::vector<std::string> const& command,
                                    std::vector<std::string> const& extra_args, int seccomp_fd,
                                    bool mask_config_dir, SandboxEntry const& entry = {});

// bubblewrap's options that give the program `env` ("--setenv", name,
// value each), as the NUL-separated text that "--args FD" reads from a
// descriptor: the values never stand on a command line, where any local
// user could read them. Placed after the fixed options, the program sees
// them after the fixed three variables.
std::string setenv_args_file(std::vector<std::pair<std::string, std::string>> const& env);

// bubblewrap counts the options it reads with "--args" against its bound
// as it counts those of its command line: three for each variable.
inline constexpr std::size_t setenv_words = 3;

// How many words a command may have next to the options of `argv_out`, a
// vector from bwrap_argv for a command of `command_words` words, and the
// `file_words` options that "--args" adds to it.
std::size_t max_command_words(std::vector<std::string> const& argv_out, std::size_t command_words,
                              std::size_t file_words = 0);

// A null-terminated vector of the C strings of `words`, which must outlive it.
std::vector<char*> c_strings(std::vector<std::string>& words);

}  // namespace ostrel::runner
