// The fixed run limits and the option lists derived from them: the systemd
// properties that confine each slot's service, and bubblewrap's fixed options.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ostrel::kernel::run_profile {

struct Limits {
    std::string memory_max = "512M";
    std::int32_t tasks_max = 64;
    std::string cpu_quota = "100%";
    // Above the longest run: 5 s for the request, up to 9 s for files in,
    // 50 s of program, 2 s to end the sandbox, up to 9 s for files out and
    // 1 s for the result frame.
    std::int32_t runtime_max_sec = 90;
    std::string tmpfs_size = "268435456";  // bytes of the /work tmpfs
};

// 23 property lines, "Name=value", without line ends.
std::vector<std::string> unit_properties(Limits const& limits);

// bubblewrap's fixed options: 47, or 49 with "--tmpfs /etc/ostrel".
std::vector<std::string> bwrap_args(Limits const& limits, bool mask_config_dir);

}  // namespace ostrel::kernel::run_profile
