// The identity a run works under: root given up for good, and the runner
// made the reaper of every orphan below it.
#pragma once

#include <string>

#include <sys/types.h>

namespace ostrel::runner {

// The identity a runner started as root works under. 65534 is the
// conventional "nobody": no file on a Debian host belongs to it, so the
// sandbox, whose uid 0 maps to the runner's uid, never holds host root
// (the kernel lets global uid 0 write /proc/sys without any capability).
// The systemd units reach the same end with a dynamic user.
inline constexpr uid_t unprivileged_id = 65534;

// When any of the real, effective or saved uids is 0: no supplementary
// groups, then all three gids and all three uids `unprivileged_id`. Any
// other caller gives up its supplementary groups where it may. Either way
// none of the six ids may be 0 afterwards. Empty on success, else
// "dropping root: <step>: <error>" or what was found wrong.
std::string drop_root();

// Makes the runner the reaper of every orphan below it, so that a sandbox
// whose bubblewrap is gone still belongs to the runner. Empty, or the error.
std::string become_subreaper();

// The kernel's Landlock ABI as the entry helper will see it: at least 2
// when the helper enters a domain, 0 when it cannot (no Landlock, or only
// ABI 1, which the helper passes over).
int landlock_abi();

}  // namespace ostrel::runner
