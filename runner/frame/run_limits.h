// The limits a request may ask for, in one table: each key, its bounds,
// what holds it and where. The request check, the request's reader, the
// cgroup writer, --describe and ostrel-run-client all read this table.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace ostrel::kernel::run_frame {

// The keys of "limits", in the table's order: the order in which a run
// that cannot hold several names the first.
enum class Limit : std::size_t { memory_mb, tasks, cpu_ms, wall_ms, output_bytes };
inline constexpr std::size_t limit_count = 5;

struct LimitRow {
    Limit limit;
    char const* key;  // the member of "limits"
    std::int64_t low, high;
    // The cgroup v2 controller of the run's cgroup that holds it; null for
    // a limit the runner holds itself, which needs no cgroup.
    char const* controller;
    char const* where;   // where it is written or watched
    char const* option;  // ostrel-run-client's option
    char const* what;    // ostrel-run-client's help
};

// The bounds are tighter than the slot's own (its memory limit, 512 MiB
// under the units; 64 tasks; the longest run, 50 s), never looser.
inline constexpr std::array<LimitRow, limit_count> limit_table = {{
    {Limit::memory_mb, "memory_mb", 16, 512, "memory", "memory.max, and memory.swap.max 0", "--memory-mb",
     "the MiB of memory (and no swap) all the run's processes may hold together"},
    {Limit::tasks, "tasks", 1, 64, "pids", "pids.max", "--tasks",
     "the processes and threads the program may have at once beside itself"},
    {Limit::cpu_ms, "cpu_ms", 10, 50000, "cpu", "cpu.stat usage_usec, watched by the runner", "--cpu-ms",
     "the milliseconds of CPU (user and system) of all the run's processes together"},
    {Limit::wall_ms, "wall_ms", 10, 50000, nullptr, "the runner's clock, from the program's start",
     "--wall-ms", "a time limit in milliseconds; the run ends at the earlier of it and the timeout"},
    {Limit::output_bytes, "output_bytes", 1, 1048576, nullptr, "the runner's count of both output streams",
     "--output-bytes", "the bytes of output (both streams) past which the run is ended"},
}};

static_assert([] {
    for (std::size_t i = 0; i < limit_count; ++i)
        if (static_cast<std::size_t>(limit_table[i].limit) != i)
            return false;
    return true;
}());

constexpr LimitRow const& limit_spec(Limit limit) {
    return limit_table[static_cast<std::size_t>(limit)];
}

// A request's limits; 0 where it asks for none.
struct RunLimits {
    std::array<std::int64_t, limit_count> value{};

    std::int64_t operator[](Limit limit) const { return value[static_cast<std::size_t>(limit)]; }
    std::int64_t& operator[](Limit limit) { return value[static_cast<std::size_t>(limit)]; }
    // Whether it asks for one that a cgroup must hold.
    bool needs_cgroup() const {
        for (LimitRow const& row : limit_table)
            if (row.controller != nullptr && (*this)[row.limit] > 0)
                return true;
        return false;
    }
};

}  // namespace ostrel::kernel::run_frame
