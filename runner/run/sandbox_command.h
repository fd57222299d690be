// bubblewrap's command line for one run, with the filter in a memory file.
#pragma once

#include <string>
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

// The entry helper on the host: beside the running runner (the package
// installs both in one directory).
std::string enter_helper();

}  // namespace ostrel::runner
