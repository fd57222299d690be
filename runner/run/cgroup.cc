#include "run/cgroup.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "run/failure.h"

namespace ostrel::runner {
namespace {

constexpr char proc_self_cgroup[] = "/proc/self/cgroup";
constexpr char cgroup_mount[] = "/sys/fs/cgroup";

// The path of the runner's cgroup in the hierarchy that `wanted` picks by
// its controller list, from /proc/self/cgroup lines "ID:controllers:/path"
// in `list`; "" when there is none. The last matching line wins.
std::string cgroup_path(std::string_view list,
                        bool (*wanted)(std::string_view id, std::string_view controllers)) {
    std::string_view path;
    while (!list.empty()) {
        std::size_t const end = std::min(list.find('\n'), list.size());
        std::string_view line = list.substr(0, end);
        list.remove_prefix(std::min(end + 1, list.size()));
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        std::size_t const first = line.find(':');
        std::size_t const second = first == line.npos ? line.npos : line.find(':', first + 1);
        if (second != line.npos && wanted(line.substr(0, first), line.substr(first + 1, second - first - 1)))
            path = line.substr(second + 1);
    }
    return std::string(path);
}

std::string v2_path(std::string_view list) {
    return cgroup_path(list, [](std::string_view id, std::string_view controllers) {
        return id == "0" && controllers.empty();
    });
}

// The runner's cgroup in the v1 hierarchy of the memory controller: a
// hybrid host keeps its controllers there and an empty v2 tree beside them.
std::string memory_v1_path(std::string_view list) {
    return cgroup_path(list, [](std::string_view, std::string_view controllers) {
        for (std::size_t at = 0; at <= controllers.size();) {
            std::size_t const end = std::min(controllers.find(',', at), controllers.size());
            if (controllers.substr(at, end - at) == "memory")
                return true;
            at = end + 1;
        }
        return false;
    });
}

// A cgroup file is small: its first 64 KiB, whole for every file read here.
bool read_at(int dir, char const* name, std::string& text) {
    Fd const fd(openat(dir, name, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return false;
    text.clear();
    char buf[4096];
    for (ssize_t n; text.size() < 65536 && (n = read(fd.get(), buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<std::size_t>(n));
    return true;
}

bool write_at(int dir, char const* name, std::string_view text) {
    Fd const fd(openat(dir, name, O_WRONLY | O_CLOEXEC));
    return fd.get() >= 0 && write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// The value of `key` in "key value" lines (the last line of that key), or
// -1 when it is missing or not a count.
long long value_of(std::string const& text, std::string_view key) {
    long long value = -1;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t const end = std::min(text.find('\n', at), text.size());
        std::string_view const line(text.data() + at, end - at);
        if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == ' ') {
            std::string const number(line.substr(key.size() + 1));
            char* stop = nullptr;
            value = std::strtoll(number.c_str(), &stop, 10);
            if (stop == number.c_str() || *stop != '\0' || value < 0)
                value = -1;
        }
        at = end + 1;
    }
    return value;
}

// A file that holds one count, as memory.peak does; -1 for anything else
// ("max", nothing, a negative number).
long long count_in(std::string const& text) {
    char* stop = nullptr;
    long long const value = std::strtoll(text.c_str(), &stop, 10);
    return stop != text.c_str() && (*stop == '\n' || *stop == '\0') && value >= 0 ? value : -1;
}

}  // namespace

SharedCgroup shared_cgroup(std::string const& proc_cgroup, std::string const& cgroup_root) {
    std::string list;
    if (!read_at(AT_FDCWD, proc_cgroup.c_str(), list))
        return {};
    if (std::string const v2 = v2_path(list);
        !v2.empty() && access((cgroup_root + v2 + "/memory.events").c_str(), R_OK) == 0)
        return {cgroup_root + v2, "memory.events", "v2"};
    if (std::string const v1 = memory_v1_path(list);
        !v1.empty() && access((cgroup_root + "/memory" + v1 + "/memory.oom_control").c_str(), R_OK) == 0)
        return {cgroup_root + "/memory" + v1, "memory.oom_control", "v1"};
    return {};
}

SharedCgroup shared_cgroup() {
    return shared_cgroup(proc_self_cgroup, cgroup_mount);
}

long oom_kills_in(SharedCgroup const& cgroup) {
    std::string text;
    if (cgroup.dir.empty() || !read_at(AT_FDCWD, (cgroup.dir + "/" + cgroup.file).c_str(), text))
        return -1;
    return static_cast<long>(value_of(text, "oom_kill"));
}

bool alone_in(SharedCgroup const& cgroup, pid_t self) {
    std::string text;
    if (cgroup.dir.empty() || !read_at(AT_FDCWD, (cgroup.dir + "/cgroup.procs").c_str(), text))
        return false;
    return text == std::to_string(self) + "\n";
}

std::string make_run_cgroup(RunCgroup& cgroup, std::string const& proc_cgroup,
                            std::string const& cgroup_root) {
    std::string list;
    if (!read_at(AT_FDCWD, proc_cgroup.c_str(), list))
        return step_failed(proc_cgroup.c_str());
    std::string const path = v2_path(list);
    if (path.empty())
        return proc_cgroup + ": no cgroup v2 entry";
    std::string const dir = cgroup_root + path;
    Fd parent(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent.get() < 0)
        return step_failed(dir.c_str());
    if (faccessat(parent.get(), "cgroup.procs", W_OK, 0) != 0)
        return dir + ": not a cgroup v2 directory the runner may change";
    if (mkdirat(parent.get(), "runner", 0755) != 0 && errno != EEXIST)
        return step_failed(("mkdir " + dir + "/runner").c_str());
    if (!write_at(parent.get(), "runner/cgroup.procs", "0"))
        return step_failed(("moving the runner to " + dir + "/runner").c_str());
    std::string controllers;
    if (read_at(parent.get(), "cgroup.controllers", controllers) &&
        (" " + controllers).find(" memory") != std::string::npos &&
        !write_at(parent.get(), "cgroup.subtree_control", "+memory"))
        return step_failed(("passing the memory controller down in " + dir).c_str());
    // A "run" left by a runner before this one is removed if it is empty,
    // and refused if it is not: what is in it is not this run's.
    if (mkdirat(parent.get(), "run", 0755) != 0 &&
        (errno != EEXIST || unlinkat(parent.get(), "run", AT_REMOVEDIR) != 0 ||
         mkdirat(parent.get(), "run", 0755) != 0))
        return step_failed(("mkdir " + dir + "/run").c_str());
    cgroup.dir = Fd(openat(parent.get(), "run", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    cgroup.procs = Fd(openat(parent.get(), "run/cgroup.procs", O_WRONLY | O_CLOEXEC));
    cgroup.kill = Fd(openat(parent.get(), "run/cgroup.kill", O_WRONLY | O_CLOEXEC));
    if (cgroup.dir.get() < 0 || cgroup.procs.get() < 0) {
        std::string const failure = step_failed(("opening " + dir + "/run").c_str());
        cgroup.dir.reset();
        cgroup.procs.reset();
        cgroup.kill.reset();
        unlinkat(parent.get(), "run", AT_REMOVEDIR);
        return failure;
    }
    cgroup.parent = std::move(parent);
    return "";
}

std::string make_run_cgroup(RunCgroup& cgroup) {
    return make_run_cgroup(cgroup, proc_self_cgroup, cgroup_mount);
}

bool end_run_cgroup(RunCgroup& cgroup, int grace_ms) {
    if (!cgroup.active() || cgroup.ended)
        return true;
    cgroup.end_tried = true;
    // cgroup.kill (kernel 5.14) kills every process of the cgroup and its
    // descendants, including those forked meanwhile. Without it the pid
    // namespace's end has to do, and the wait below still confirms it.
    if (cgroup.kill.get() >= 0)
        (void)!write(cgroup.kill.get(), "1", 1);
    Fd const events(openat(cgroup.dir.get(), "cgroup.events", O_RDONLY | O_CLOEXEC));
    if (events.get() < 0)
        return false;
    auto const until = std::chrono::steady_clock::now() + std::chrono::milliseconds(grace_ms);
    for (;;) {
        // "populated 0": no process is left in it or below it. A change of
        // the file wakes poll with POLLPRI.
        char buf[256];
        ssize_t const n = pread(events.get(), buf, sizeof buf - 1, 0);
        if (n < 0)
            return false;
        buf[n] = '\0';
        if (value_of(buf, "populated") == 0)
            return cgroup.ended = true;
        auto const left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())
                .count();
        if (left <= 0)
            return false;
        pollfd p{events.get(), POLLPRI, 0};
        if (poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR)
            return false;
    }
}

CgroupCounts run_cgroup_counts(RunCgroup const& cgroup) {
    CgroupCounts counts;
    std::string text;
    if (read_at(cgroup.dir.get(), "cpu.stat", text)) {
        counts.cpu_user_us = value_of(text, "user_usec");
        counts.cpu_system_us = value_of(text, "system_usec");
    }
    if (read_at(cgroup.dir.get(), "memory.peak", text))
        counts.memory_peak = count_in(text);
    if (read_at(cgroup.dir.get(), "memory.events", text))
        counts.oom_kills = static_cast<long>(value_of(text, "oom_kill"));
    return counts;
}

RunCgroup::~RunCgroup() {
    if (!active())
        return;
    if (!end_tried)
        end_run_cgroup(*this, 2000);
    dir.reset();
    procs.reset();
    kill.reset();
    unlinkat(parent.get(), "run", AT_REMOVEDIR);
}

}  // namespace ostrel::runner
