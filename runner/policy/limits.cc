/*
 * Turns one Limits value into two option lists: the systemd properties around a slot's service and
 * the bubblewrap arguments for the sandbox. The functions keep no state and read different fields:
 * memory, tasks, CPU and run time go to the unit, the tmpfs size to bubblewrap.
 */
#include "policy/limits.h"

namespace ostrel::kernel::run_profile {

std::vector<std::string> unit_properties(Limits const& l) {
    // A leading "-" on a path makes systemd ignore it where it does not exist.
    return {
        "DynamicUser=yes",
        "MemoryMax=" + l.memory_max,
        "MemorySwapMax=0",
        "TasksMax=" + std::to_string(l.tasks_max),
        "CPUQuota=" + l.cpu_quota,
        "RuntimeMaxSec=" + std::to_string(l.runtime_max_sec),
        "PrivateNetwork=yes",
        "IPAddressDeny=any",
        "NoNewPrivileges=yes",
        "ProtectSystem=strict",
        "ProtectHome=yes",
        "PrivateTmp=yes",
        "PrivateDevices=yes",
        "ProtectKernelModules=yes",
        "ProtectControlGroups=yes",
        "ProtectClock=yes",
        "RestrictSUIDSGID=yes",
        "LockPersonality=yes",
        "CapabilityBoundingSet=",
        "AmbientCapabilities=",
        "InaccessiblePaths=-/etc/ostrel -/var/lib/ostrel -/data/ostrel",
        "KillMode=control-group",
        "OOMPolicy=continue",
        "Slice=ostrel.slice",
        "Delegate=yes",
        "ReadWritePaths=-/sys/fs/cgroup/ostrel.slice",
    };
}

// --disable-userns requires an explicit --unshare-user, and --clearenv must precede the --setenv
// triples or it would wipe them.
std::vector<std::string> bwrap_args(Limits const& l, bool mask_config_dir) {
    // clang-format off
    std::vector<std::string> args = {
        "--unshare-all", "--unshare-user", "--disable-userns", "--die-with-parent", "--new-session",
        "--cap-drop", "ALL",
        "--clearenv",
        "--setenv", "PATH", "/usr/bin:/bin",
        "--setenv", "HOME", "/work",
        "--setenv", "LANG", "C.UTF-8",
        "--ro-bind", "/usr", "/usr",
        "--symlink", "usr/lib", "/lib",
        "--symlink", "usr/lib64", "/lib64",
        "--symlink", "usr/bin", "/bin",
        "--symlink", "usr/sbin", "/sbin",
        "--ro-bind", "/etc", "/etc",
    };
    // bubblewrap mounts in argument order, so this tmpfs must follow the bind of /etc, which would
    // otherwise cover it.
    if (mask_config_dir)
        args.insert(args.end(), {"--tmpfs", "/etc/ostrel"});
    // --size applies to the next --tmpfs alone: /work gets 268435456 bytes (256 MiB) by default,
    // /tmp no explicit size.
    args.insert(args.end(), {
        "--proc", "/proc",
        "--dev", "/dev",
        "--size", l.tmpfs_size,
        "--tmpfs", "/work",
        "--tmpfs", "/tmp",
        "--chdir", "/work",
    });
    // clang-format on
    return args;
}

}  // namespace ostrel::kernel::run_profile
