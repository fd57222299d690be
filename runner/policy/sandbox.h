// bubblewrap's complete argument vector for one run.
#pragma once

#include <string>
#include <vector>

#include "policy/seccomp.h"
#include "run/fd.h"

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

// The entry helper on the host: beside the running runner (the package
// installs both in one directory).
std::string enter_helper();

// How the sandbox reports its start: the helper's host path and the two
// descriptors bubblewrap inherits, its JSON status and the helper's report.
struct SandboxEntry {
    std::string helper;  // empty: the command is started directly
    int bwrap_report = -1;
    int enter_report = -1;
};

// Replaces argv_out with "/usr/bin/bwrap", the fixed options, extra_args,
// "--seccomp" with a memory file holding the exported filter (not
// close-on-exec, offset 0), "--" and the command. With an entry helper,
// "--json-status-fd", the helper mounted read-only at `enter_path` and the
// seccomp pair, then after "--" the helper and its report descriptor before
// the command. `seccomp_fd` owns the memory file. Returns 0, or a negative
// errno with `what` naming the failed step (the memory file is then
// closed).
int bwrap_argv(SeccompFilter const& filter, std::vector<std::string> const& command,
               std::vector<std::string>& argv_out, char const*& what,
               std::vector<std::string> const& extra_args, Fd& seccomp_fd, SandboxEntry const& entry = {});

// How many words a command may have next to the options of `argv_out`, a
// vector from bwrap_argv for a command of `command_words` words.
std::size_t max_command_words(std::vector<std::string> const& argv_out, std::size_t command_words);

// A null-terminated vector of the C strings of `words`, which must outlive it.
std::vector<char*> c_strings(std::vector<std::string>& words);

}  // namespace ostrel::runner
