// bubblewrap's command line for one run, with the filter in a memory file.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "policy/sandbox.h"
#include "policy/seccomp.h"
#include "run/fd.h"

namespace ostrel::runner {

// Fills argv_out with bwrap_argv for `command` and extra_args, the
// configuration directory masked when anything is at config_dir, and the
// filter's program in a memory file that `seccomp_fd` owns (not
// close-on-exec, offset 0), with `entry` between bubblewrap and the
// command. Empty on success, else the failure text (the memory file is
// then closed).
std::string sandbox_command(FilterImage const& filter, std::vector<std::string> const& command,
                            std::vector<std::string> const& extra_args, std::vector<std::string>& argv_out,
                            Fd& seccomp_fd, SandboxEntry const& entry = {});

// With `env`, a memory file that `env_fd` owns (not close-on-exec, offset
// 0) holding the options that set it, and "--args" with its number
// appended to `extra_args`: bubblewrap reads them from there and closes it.
// Nothing for an empty `env`. Empty on success, else the failure text.
std::string env_args(std::vector<std::pair<std::string, std::string>> const& env,
                     std::vector<std::string>& extra_args, Fd& env_fd);

// The entry helper on the host: beside the running runner (the package
// installs both in one directory).
std::string enter_helper();

}  // namespace ostrel::runner
