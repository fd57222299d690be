// The seccomp allow list of the sandboxed program. The build turns it into
// a BPF program with libseccomp (seccomp_build.h) and embeds the program and
// the report's lists in the runner, which never loads it itself: bubblewrap
// installs it for the sandbox.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace ostrel::runner {

inline constexpr int denied_errno = 131;  // ENOTRECOVERABLE
inline constexpr unsigned clone_namespace_mask = 0x7e020080;

std::vector<std::string> const& allow_list();  // 356 names
std::vector<std::string> const& deny_list();   // 64 names, listed but not installed

// The filter as the build made it.
struct FilterImage {
    std::span<unsigned char const> program;    // whole BPF instructions, as seccomp_export_bpf wrote them
    std::span<char const* const> allowed;      // unconditional rules, then the three labels
    std::span<char const* const> not_on_arch;  // allow-table names the native arch lacks
    bool clone3_enosys = false;
    std::uint32_t arch_token = 0;  // libseccomp's token of the architecture the program is for
};

// The runner's filter, made by embed_filter when the runner was built, for
// the architecture it was built for.
FilterImage const& embedded_filter();

}  // namespace ostrel::runner
