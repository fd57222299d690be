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
    std::int32_t runtime_max_sec = 60;
    std::string tmpfs_size = "268435456";  // bytes of the /work tmpfs
};

// 23 property lines, "Name=value", without line ends.
std::vector<std::string> unit_properties(Limits const& limits);

// bubblewrap's fixed options: 47, or 49 with "--tmpfs /etc/ostrel".
std::vector<std::string> bwrap_args(Limits const& limits, bool mask_config_dir);

}  // namespace ostrel::kernel::run_profile
