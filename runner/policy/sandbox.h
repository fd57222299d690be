// bubblewrap's complete argument vector for one run.
#pragma once

#include <string>
#include <vector>

#include "policy/seccomp.h"

namespace ostrel::runner {

inline constexpr char bwrap_path[] = "/usr/bin/bwrap";
inline constexpr char config_dir[] = "/etc/ostrel";

// Replaces argv_out with "/usr/bin/bwrap", the fixed options, extra_args,
// "--seccomp" with a memory file holding the exported filter (not
// close-on-exec, offset 0), "--" and the command. Returns 0, or a negative
// errno with `what` naming the failed step.
int bwrap_argv(SeccompFilter const& filter, std::vector<std::string> const& command,
               std::vector<std::string>& argv_out, char const*& what,
               std::vector<std::string> const& extra_args);

// The filter's descriptor in a vector from bwrap_argv, or -1.
int seccomp_fd_of(std::vector<std::string> const& argv);

// Closes every descriptor above 2 except `keep`, so that bubblewrap, which
// passes on all it inherits, hands the program only its standard streams.
void close_all_but_std_and(int keep);

}  // namespace ostrel::runner
