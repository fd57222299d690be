// What the runner tells administrators: its policy and its systemd units.
#pragma once

#include <string>

#include "policy/seccomp.h"

namespace ostrel::runner {

inline constexpr char runner_path[] = "/usr/libexec/ostrel-orvo/ostrel-run-exec";
inline constexpr char documentation_url[] = "man:ostrel-run-exec(8)";
inline constexpr int slot_count = 4;

// The --describe report: one line of JSON with its line end.
std::string describe_text(FilterImage const& filter);

// The socket and service units of every slot, each after a "# NAME" line.
std::string units_text();

}  // namespace ostrel::runner
