// The seccomp allow list of the sandboxed program. Built once per process,
// never loaded into the runner itself: bubblewrap installs the exported
// program for the sandbox.
#pragma once

#include <string>
#include <vector>

#include <seccomp.h>

namespace ostrel::runner {

inline constexpr int denied_errno = 131;  // ENOTRECOVERABLE
inline constexpr unsigned clone_namespace_mask = 0x7e020080;

// Owns its libseccomp context; the context is released with the record.
struct SeccompFilter {
    SeccompFilter() = default;
    SeccompFilter(SeccompFilter const&) = delete;
    SeccompFilter& operator=(SeccompFilter const&) = delete;
    ~SeccompFilter() { seccomp_release(ctx); }

    scmp_filter_ctx ctx = nullptr;
    std::vector<std::string> allowed;      // unconditional rules, then the two labels
    std::vector<std::string> not_on_arch;  // allow-table names the native arch lacks
    bool clone3_enosys = false;
};

// 0, or a negative errno from libseccomp (-ENOMEM when no context could be
// made). Names gathered before a failure stay in the record.
int build_seccomp_filter(SeccompFilter& filter);

std::vector<std::string> const& allow_list();  // 356 names
std::vector<std::string> const& deny_list();   // 64 names, listed but not installed

}  // namespace ostrel::runner
