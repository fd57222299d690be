#include "run/cgroup.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string_view>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "run/failure.h"

namespace ostrel::runner {
namespace {

constexpr char proc_self_cgroup[] = "/proc/self/cgroup";
constexpr char proc_self_mountinfo[] = "/proc/self/mountinfo";
// The cgroup a runner started as root by hand makes its runs' below, at
// the top of the v2 tree.
constexpr char hand_parent[] = "ostrel-run-exec";
// How long a runner waits for an earlier runner's leftover to empty
// before it leaves it for the next.
constexpr int leftover_grace_ms = 500;
// How long a runner tries for the lock of the directory it made.
constexpr int own_lock_wait_ms = 200;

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

// A mount point as mountinfo writes it: space, tab, newline and backslash
// as three octal digits after a backslash.
std::string unescaped(std::string_view field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        auto const octal = [&](std::size_t k) { return field[k] >= '0' && field[k] <= '7'; };
        if (field[i] == '\\' && i + 3 < field.size() && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
            out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                     (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

// A mount point that a later mount hid shows the files of what hides it:
// it counts where it still holds a cgroup's files.
bool reachable_cgroup(std::string const& path, bool) {
    return access((path + "/cgroup.procs").c_str(), F_OK) == 0;
}

// Whether the comma-separated `list` holds `word`.
bool listed(std::string_view list, std::string_view word) {
    for (std::size_t at = 0; at <= list.size();) {
        std::size_t const end = std::min(list.find(',', at), list.size());
        if (list.substr(at, end - at) == word)
            return true;
        at = end + 1;
    }
    return false;
}

// Whether the space-separated controller list `text` holds `name`.
bool has_controller(std::string const& text, std::string_view name) {
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t const end = std::min(text.find_first_of(" \n", at), text.size());
        if (std::string_view(text).substr(at, end - at) == name)
            return true;
        at = end + 1;
    }
    return false;
}

// Waits until `dir`'s cgroup.events says "populated 0", up to `until`.
// Empty when it does; otherwise why not.
std::string wait_empty(int dir, std::chrono::steady_clock::time_point until) {
    Fd const events(openat(dir, "cgroup.events", O_RDONLY | O_CLOEXEC));
    if (events.get() < 0)
        return errno == ENOENT || errno == ENODEV ? "the run's cgroup is gone"
                                                  : "the run's cgroup did not empty";
    for (;;) {
        // "populated 0": no process is left in it or below it. A change of
        // the file wakes poll with POLLPRI.
        char buf[256];
        ssize_t const n = pread(events.get(), buf, sizeof buf - 1, 0);
        if (n < 0)
            return errno == ENODEV || errno == ENOENT ? "the run's cgroup is gone"
                                                      : "the run's cgroup did not empty";
        buf[n] = '\0';
        if (value_of(buf, "populated") == 0)
            return "";
        auto const left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())
                .count();
        if (left <= 0)
            return "the run's cgroup did not empty";
        pollfd p{events.get(), POLLPRI, 0};
        if (poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR)
            return "the run's cgroup did not empty";
    }
}

// Whether `pid` is a live runner: one that may not have locked the
// directory it just made.
bool is_runner(pid_t pid) {
    std::string comm;
    return read_at(AT_FDCWD, ("/proc/" + std::to_string(pid) + "/comm").c_str(), comm) &&
           comm == "ostrel-run-exec\n";
}

// Kills and removes every "run.PID" below `parent` that no live runner
// holds: its lock is free, and PID is no runner or is this one (which has
// made nothing yet). A leftover that does not empty in time stays.
void remove_leftovers(int parent, std::string const& own) {
    int const listing = openat(parent, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0)
        return;
    DIR* const d = fdopendir(listing);  // owns `listing` from here on
    if (d == nullptr) {
        close(listing);
        return;
    }
    auto const until = std::chrono::steady_clock::now() + std::chrono::milliseconds(leftover_grace_ms);
    while (dirent const* e = readdir(d)) {
        std::string_view const name(e->d_name);
        if (name.substr(0, 4) != "run." || name.size() == 4)
            continue;
        char* stop = nullptr;
        long const pid = std::strtol(e->d_name + 4, &stop, 10);
        if (*stop != '\0' || pid <= 0)
            continue;
        // A live runner's directory is passed over before its lock is
        // tried: one that has just made it and not yet locked it would
        // find the lock taken.
        if (name != own && is_runner(static_cast<pid_t>(pid)))
            continue;
        Fd const dir(openat(parent, e->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dir.get() < 0 || flock(dir.get(), LOCK_EX | LOCK_NB) != 0)
            continue;
        write_at(dir.get(), "cgroup.kill", "1");
        if (wait_empty(dir.get(), until).empty())
            unlinkat(parent, e->d_name, AT_REMOVEDIR);
    }
    closedir(d);
}

// Takes the exclusive lock on the run's own new directory. Another runner
// scanning for leftovers may hold it for a moment (it took the directory
// for a leftover before this runner locked it): it lets go at once on
// finding the pid a runner's, so the lock is tried again, up to `wait_ms`.
bool lock_own(int dir, int wait_ms) {
    auto const until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
        if (flock(dir, LOCK_EX | LOCK_NB) == 0)
            return true;
        if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= until)
            return false;
        usleep(1000);
    }
}

// Passes the memory, pids and cpu controllers down from the cgroup `dir`
// where it has them and does not pass them yet; a failure only leaves that
// controller out. Every run makes a cgroup: each file is read once. With
// cpu, the run's cgroup and the runner's leaf share the parent's CPU by
// equal weights, so that a run that takes all it can (a fork bomb) leaves
// its runner the CPU to end it.
void pass_down(int dir) {
    static constexpr char const* passed[] = {"memory", "pids", "cpu"};
    std::string controllers, subtree;
    if (!read_at(dir, "cgroup.controllers", controllers) ||
        std::none_of(std::begin(passed), std::end(passed),
                     [&](char const* name) { return has_controller(controllers, name); }) ||
        !read_at(dir, "cgroup.subtree_control", subtree))
        return;
    for (char const* name : passed)
        if (has_controller(controllers, name) && !has_controller(subtree, name))
            write_at(dir, "cgroup.subtree_control", std::string("+") + name);
}

}  // namespace

CgroupMounts cgroup_mounts(std::string const& mountinfo,
                           bool (*reachable)(std::string const& path, bool v2)) {
    std::string text;
    CgroupMounts found;
    if (!read_at(AT_FDCWD, mountinfo.c_str(), text))
        return found;
    // "ID PARENT MAJ:MIN ROOT MOUNT_POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER_OPTIONS"
    std::string_view rest(text);
    bool v2_whole = false, v1_whole = false;
    while (!rest.empty()) {
        std::size_t const end = std::min(rest.find('\n'), rest.size());
        std::string_view const line = rest.substr(0, end);
        rest.remove_prefix(std::min(end + 1, rest.size()));
        std::size_t const dash = line.find(" - ");
        if (dash == line.npos)
            continue;
        std::vector<std::string_view> fields, after;
        for (auto [part, into] : {std::pair{line.substr(0, dash), &fields}, {line.substr(dash + 3), &after}})
            for (std::size_t at = 0; at < part.size();) {
                std::size_t const space = std::min(part.find(' ', at), part.size());
                if (space > at)
                    into->push_back(part.substr(at, space - at));
                at = space + 1;
            }
        if (fields.size() < 5 || after.size() < 3)
            continue;
        std::string const point = unescaped(fields[4]);
        // A mount of a subtree (root other than "/": systemd binds a unit's
        // writable cgroup over itself) shows cgroups below that root, so
        // the runner's cgroup path does not join onto it: a mount of the
        // whole tree wins over it, wherever it stands in the list.
        bool const whole = fields[3] == "/";
        if (after[0] == "cgroup2" && reachable(point, true)) {
            if (whole || !v2_whole)
                found.v2 = point;
            v2_whole = v2_whole || whole;
        } else if (after[0] == "cgroup" && listed(after[2], "memory") && reachable(point, false)) {
            if (whole || !v1_whole)
                found.v1_memory = point;
            v1_whole = v1_whole || whole;
        }
    }
    return found;
}

CgroupMounts cgroup_mounts() {
    // Read once per process: the runner mounts nothing, and making the
    // run's cgroup and counting its memory kills both ask.
    static CgroupMounts const found = cgroup_mounts(proc_self_mountinfo, reachable_cgroup);
    return found;
}

SharedCgroup shared_cgroup(std::string const& proc_cgroup, CgroupMounts const& mounts) {
    std::string list;
    if (!read_at(AT_FDCWD, proc_cgroup.c_str(), list))
        return {};
    if (std::string const v2 = v2_path(list);
        !v2.empty() && !mounts.v2.empty() && access((mounts.v2 + v2 + "/memory.events").c_str(), R_OK) == 0)
        return {mounts.v2 + v2, "memory.events", "v2"};
    if (std::string const v1 = memory_v1_path(list);
        !v1.empty() && !mounts.v1_memory.empty() &&
        access((mounts.v1_memory + v1 + "/memory.oom_control").c_str(), R_OK) == 0)
        return {mounts.v1_memory + v1, "memory.oom_control", "v1"};
    return {};
}

SharedCgroup shared_cgroup(std::string const& proc_cgroup, std::string const& cgroup_root) {
    return shared_cgroup(proc_cgroup, CgroupMounts{cgroup_root, cgroup_root + "/memory"});
}

SharedCgroup shared_cgroup() {
    return shared_cgroup(proc_self_cgroup, cgroup_mounts());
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

std::string make_run_cgroup(RunCgroup& cgroup, CgroupPlace place, std::string const& proc_cgroup,
                            CgroupMounts const& mounts) {
    std::string list;
    if (!read_at(AT_FDCWD, proc_cgroup.c_str(), list))
        return step_failed(proc_cgroup.c_str());
    // The kernel names the memory controller in a v1 hierarchy: it can
    // never reach the v2 tree.
    cgroup.hybrid = !memory_v1_path(list).empty();
    if (mounts.v2.empty())
        return "no cgroup v2 tree is mounted";
    std::string dir;
    Fd parent;
    if (place == CgroupPlace::delegated) {
        std::string const path = v2_path(list);
        if (path.empty())
            return proc_cgroup + ": no cgroup v2 entry";
        dir = mounts.v2 + path;
        parent = Fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (parent.get() < 0)
            return step_failed(dir.c_str());
        if (faccessat(parent.get(), "cgroup.procs", W_OK, 0) != 0)
            return dir + ": not a cgroup v2 directory the runner may change";
        if (mkdirat(parent.get(), "runner", 0755) != 0 && errno != EEXIST)
            return step_failed(("mkdir " + dir + "/runner").c_str());
        if (!write_at(parent.get(), "runner/cgroup.procs", "0"))
            return step_failed(("moving the runner to " + dir + "/runner").c_str());
    } else {
        // Only below its own cgroup, and only where that is the root of
        // the tree it sees (a host without a service manager, a container
        // with a cgroup namespace of its own): any other cgroup is someone
        // else's (a unit's, a session's), whose limits a run beside or
        // above it would escape.
        if (std::string const path = v2_path(list); path != "/")
            return "the runner's cgroup " + (path.empty() ? std::string("(none in v2)") : path) +
                   " is neither delegated to it (--delegated-cgroup) nor the root of the cgroup v2 tree";
        dir = mounts.v2 + "/" + hand_parent;
        if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
            return step_failed(("mkdir " + dir).c_str());
        parent = Fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (parent.get() < 0)
            return step_failed(dir.c_str());
    }
    pass_down(parent.get());
    cgroup.name = "run." + std::to_string(getpid());
    remove_leftovers(parent.get(), cgroup.name);
    char const* const name = cgroup.name.c_str();
    if (mkdirat(parent.get(), name, 0755) != 0)
        return step_failed(("mkdir " + dir + "/" + cgroup.name).c_str());
    cgroup.dir = Fd(openat(parent.get(), name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (cgroup.dir.get() >= 0 && lock_own(cgroup.dir.get(), own_lock_wait_ms)) {
        int const at = cgroup.dir.get();
        cgroup.procs = Fd(openat(at, "cgroup.procs", O_WRONLY | O_CLOEXEC));
        cgroup.kill = Fd(openat(at, "cgroup.kill", O_WRONLY | O_CLOEXEC));
        cgroup.memory_max = Fd(openat(at, "memory.max", O_WRONLY | O_CLOEXEC));
        cgroup.swap_max = Fd(openat(at, "memory.swap.max", O_WRONLY | O_CLOEXEC));
        cgroup.pids_max = Fd(openat(at, "pids.max", O_WRONLY | O_CLOEXEC));
        // cpu.stat is there without the controller too; cpu.max only with it.
        if (faccessat(at, "cpu.max", F_OK, 0) == 0)
            cgroup.cpu_stat = Fd(openat(at, "cpu.stat", O_RDONLY | O_CLOEXEC));
    }
    if (cgroup.procs.get() < 0) {
        std::string const failure = step_failed(("opening " + dir + "/" + cgroup.name).c_str());
        cgroup.dir.reset();
        cgroup.kill.reset();
        cgroup.memory_max.reset();
        cgroup.swap_max.reset();
        cgroup.pids_max.reset();
        cgroup.cpu_stat.reset();
        unlinkat(parent.get(), name, AT_REMOVEDIR);
        return failure;
    }
    cgroup.parent = std::move(parent);
    return "";
}

std::string make_run_cgroup(RunCgroup& cgroup, CgroupPlace place) {
    return make_run_cgroup(cgroup, place, proc_self_cgroup, cgroup_mounts());
}

bool may_be_born_in(RunCgroup const& cgroup) {
    return cgroup.active() && cgroup.parent.get() >= 0 &&
           faccessat(cgroup.parent.get(), "cgroup.procs", W_OK, AT_EACCESS) == 0;
}

std::string hold_limits(RunCgroup& cgroup, kernel::run_frame::RunLimits const& limits,
                        std::string const& no_cgroup) {
    using kernel::run_frame::Limit;
    for (kernel::run_frame::LimitRow const& row : kernel::run_frame::limit_table) {
        std::int64_t const value = limits[row.limit];
        if (value <= 0 || row.controller == nullptr)
            continue;
        std::string const head = std::string("limits: ") + row.key + ": ";
        if (!cgroup.active())
            return head + "the run has no cgroup of its own (" + no_cgroup + ")";
        Fd const& file = row.limit == Limit::memory_mb ? cgroup.memory_max
                         : row.limit == Limit::tasks   ? cgroup.pids_max
                                                       : cgroup.cpu_stat;
        if (file.get() < 0)
            return head + "no " + row.controller + " controller in the run's cgroup" +
                   (cgroup.hybrid ? " (hybrid layout)" : "");
        if (row.limit == Limit::cpu_ms) {
            if (run_cgroup_cpu_us(cgroup) < 0)
                return head + "cpu.stat: no usage_usec";
            continue;  // watched while the run goes
        }
        std::string const text =
            std::to_string(row.limit == Limit::memory_mb ? value << 20 : value + sandbox_tasks);
        if (pwrite(file.get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
            return head + step_failed(row.limit == Limit::tasks ? "pids.max" : "memory.max");
        // No swap beyond the memory: where the kernel accounts swap at all.
        if (row.limit == Limit::memory_mb && cgroup.swap_max.get() >= 0 &&
            pwrite(cgroup.swap_max.get(), "0", 1, 0) != 1)
            return head + step_failed("memory.swap.max");
    }
    return "";
}

long long run_cgroup_cpu_us(RunCgroup const& cgroup) {
    char text[1024];
    ssize_t const n = pread(cgroup.cpu_stat.get(), text, sizeof text - 1, 0);
    if (n <= 0)
        return -1;
    return value_of(std::string(text, static_cast<std::size_t>(n)), "usage_usec");
}

std::string controller_missing(char const* controller) {
    std::string const v2 = cgroup_mounts().v2;
    if (v2.empty())
        return "no cgroup v2 tree is mounted";
    std::string list, controllers;
    bool const hybrid = read_at(AT_FDCWD, proc_self_cgroup, list) && !memory_v1_path(list).empty();
    if (read_at(AT_FDCWD, (v2 + "/cgroup.controllers").c_str(), controllers) &&
        has_controller(controllers, controller))
        return "";
    return std::string("no ") + controller + " controller in the cgroup v2 tree" +
           (hybrid ? " (hybrid layout)" : "");
}

std::string end_run_cgroup(RunCgroup& cgroup, int grace_ms, int killed_wait_ms) {
    if (!cgroup.active() || cgroup.ended)
        return "";
    cgroup.end_tried = true;
    // cgroup.kill (kernel 5.14) kills every process of the cgroup and its
    // descendants, including those forked meanwhile, and the kernel then
    // needs its time to take them apart. Without it the pid namespace's end
    // has to do, and the wait below, the grace only, still confirms it.
    bool const killed = cgroup.kill.get() >= 0 && write(cgroup.kill.get(), "1", 1) == 1;
    int const wait_ms = killed ? std::max(grace_ms, killed_wait_ms) : grace_ms;
    std::string const failure =
        wait_empty(cgroup.dir.get(), std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms));
    cgroup.ended = failure.empty();
    return failure;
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
        end_run_cgroup(*this, 2000, 2000);
    procs.reset();
    kill.reset();
    memory_max.reset();
    swap_max.reset();
    pids_max.reset();
    cpu_stat.reset();
    dir.reset();  // and with it the lock
    unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR);
}

}  // namespace ostrel::runner
