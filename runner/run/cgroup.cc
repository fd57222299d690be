#include "run/cgroup.h"

#include <cstdio>
#include <cstring>

namespace ostrel::runner {

long cgroup_oom_kills(std::string const& proc_cgroup, std::string const& cgroup_root) {
    std::FILE* f = std::fopen(proc_cgroup.c_str(), "r");
    if (f == nullptr)
        return -1;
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
    if (path.empty())
        return -1;

    f = std::fopen((cgroup_root + path + "/memory.events").c_str(), "r");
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
    return cgroup_oom_kills("/proc/self/cgroup", "/sys/fs/cgroup");
}

}  // namespace ostrel::runner
