#include "run/cgroup.h"

#include <cstdio>
#include <cstring>

namespace ostrel::runner {
namespace {

constexpr char proc_self_cgroup[] = "/proc/self/cgroup";
constexpr char cgroup_mount[] = "/sys/fs/cgroup";

// The directory of the runner's v2 cgroup below `cgroup_root`, or "".
std::string cgroup_dir(std::string const& proc_cgroup, std::string const& cgroup_root) {
    std::FILE* f = std::fopen(proc_cgroup.c_str(), "re");
    if (f == nullptr)
        return "";
    std::string path;
    char line[4096];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::strlen(line) <= 2 || std::strncmp(line, "0::", 3) != 0)
            continue;
        path = line + 3;
        while (!path.empty() && (path.back() == '\n' || path.back() == '\r'))
            path.pop_back();
    }
    std::fclose(f);
    return path.empty() ? "" : cgroup_root + path;
}

// One of the cgroup's files, open for reading, or null.
std::FILE* open_in_cgroup(std::string const& proc_cgroup, std::string const& cgroup_root, char const* name) {
    std::string const dir = cgroup_dir(proc_cgroup, cgroup_root);
    return dir.empty() ? nullptr : std::fopen((dir + "/" + name).c_str(), "re");
}

}  // namespace

long cgroup_oom_kills(std::string const& proc_cgroup, std::string const& cgroup_root) {
    std::FILE* f = open_in_cgroup(proc_cgroup, cgroup_root, "memory.events");
    if (f == nullptr)
        return -1;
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
