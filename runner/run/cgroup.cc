#include "run/cgroup.h"

#include <cstdio>
#include <cstring>

namespace ostrel::runner {
namespace {

constexpr char proc_self_cgroup[] = "/proc/self/cgroup";
constexpr char cgroup_mount[] = "/sys/fs/cgroup";

// The path of the runner's cgroup in the hierarchy that `wanted` picks by
// its controller list, from /proc/self/cgroup lines "ID:controllers:/path";
// "" when there is none. The last matching line wins.
std::string cgroup_path(std::string const& proc_cgroup,
                        bool (*wanted)(std::string const& id, char* controllers)) {
    std::FILE* f = std::fopen(proc_cgroup.c_str(), "re");
    if (f == nullptr)
        return "";
    std::string path;
    char line[4096];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        char* controllers = std::strchr(line, ':');
        char* cgroup = controllers == nullptr ? nullptr : std::strchr(controllers + 1, ':');
        if (cgroup == nullptr)
            continue;
        *controllers++ = '\0';
        *cgroup++ = '\0';
        if (!wanted(line, controllers))
            continue;
        path = cgroup;
        while (!path.empty() && (path.back() == '\n' || path.back() == '\r'))
            path.pop_back();
    }
    std::fclose(f);
    return path;
}

// The directory of the runner's v2 cgroup below `cgroup_root`, or "".
std::string cgroup_dir(std::string const& proc_cgroup, std::string const& cgroup_root) {
    std::string const path = cgroup_path(proc_cgroup, [](std::string const& id, char* controllers) {
        return id == "0" && *controllers == '\0';
    });
    return path.empty() ? "" : cgroup_root + path;
}

// The directory of the runner's cgroup in the v1 hierarchy of the memory
// controller below `cgroup_root`, or "": a hybrid host keeps its
// controllers there and an empty v2 tree beside them.
std::string memory_v1_dir(std::string const& proc_cgroup, std::string const& cgroup_root) {
    std::string const path = cgroup_path(proc_cgroup, [](std::string const&, char* controllers) {
        bool memory = false;
        for (char* c = std::strtok(controllers, ","); c != nullptr; c = std::strtok(nullptr, ","))
            memory = memory || std::strcmp(c, "memory") == 0;
        return memory;
    });
    return path.empty() ? "" : cgroup_root + "/memory" + path;
}

// The "oom_kill" line of a file of "key value" lines, or -1.
long oom_kill_count(std::FILE* f) {
    long result = -1;
    char key[64];
    long value = 0;
    while (std::fscanf(f, "%63s %ld", key, &value) == 2) {
        if (std::strcmp(key, "oom_kill") == 0)
            result = value;
    }
    std::fclose(f);
    return result;
}

// One of the cgroup's files, open for reading, or null.
std::FILE* open_in_cgroup(std::string const& proc_cgroup, std::string const& cgroup_root, char const* name) {
    std::string const dir = cgroup_dir(proc_cgroup, cgroup_root);
    return dir.empty() ? nullptr : std::fopen((dir + "/" + name).c_str(), "re");
}

}  // namespace

long cgroup_oom_kills(std::string const& proc_cgroup, std::string const& cgroup_root) {
    if (std::FILE* f = open_in_cgroup(proc_cgroup, cgroup_root, "memory.events"))
        return oom_kill_count(f);
    // No v2 memory controller for the runner: the v1 one, where it has one.
    std::string const v1 = memory_v1_dir(proc_cgroup, cgroup_root);
    if (v1.empty())
        return -1;
    std::FILE* f = std::fopen((v1 + "/memory.oom_control").c_str(), "re");
    return f == nullptr ? -1 : oom_kill_count(f);
}

std::string cgroup_oom_source(std::string const& proc_cgroup, std::string const& cgroup_root) {
    if (std::FILE* f = open_in_cgroup(proc_cgroup, cgroup_root, "memory.events")) {
        std::fclose(f);
        return "v2";
    }
    std::string const v1 = memory_v1_dir(proc_cgroup, cgroup_root);
    if (std::FILE* f = v1.empty() ? nullptr : std::fopen((v1 + "/memory.oom_control").c_str(), "re")) {
        std::fclose(f);
        return "v1";
    }
    return "";
}

std::string cgroup_oom_source() {
    return cgroup_oom_source(proc_self_cgroup, cgroup_mount);
}

long cgroup_oom_kills() {
    return cgroup_oom_kills(proc_self_cgroup, cgroup_mount);
}

long long cgroup_memory_peak(std::string const& proc_cgroup, std::string const& cgroup_root) {
    std::FILE* f = open_in_cgroup(proc_cgroup, cgroup_root, "memory.peak");
    if (f == nullptr)
        return -1;
    long long value = -1;
    if (std::fscanf(f, "%lld", &value) != 1 || value < 0)
        value = -1;
    std::fclose(f);
    return value;
}

long long cgroup_memory_peak() {
    return cgroup_memory_peak(proc_self_cgroup, cgroup_mount);
}

}  // namespace ostrel::runner
