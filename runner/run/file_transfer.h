// Files into and out of a run's /work. The runner reaches /work through a
// descriptor that the sandbox's entry helper hands over on the work gate, a
// socket pair, before the program starts: it writes the declared files
// through it, and reads the requested ones through it once no process of
// the run is left, when the descriptor alone still keeps that tmpfs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "run/beneath.h"
#include "run/fd.h"

namespace ostrel::runner {

// One file of "files_in".
struct FileIn {
    std::string path;
    std::uint64_t size = 0;
    std::uint64_t received = 0;
    Fd fd;                    // open for writing while bytes are due
    bool executable = false;  // mode 0755, else 0644
};

// A run's files: what the request asked for, and what was moved.
struct Files {
    bool wanted = false;   // the request has "files_in" or "files_out"
    bool collect = false;  // it has "files_out"
    std::vector<FileIn> in;
    std::vector<std::string> out;  // paths and patterns, in the request's order
    std::string stdin_name;        // the file of files_in that is the program's standard input, or empty
    std::string early;             // bytes the orvo sent after the request (or the last file), read with it
    Fd gate;                       // the runner's end of the work gate
    Fd gate_child;                 // the sandbox's end, which the entry helper closes before the program
    Fd work;                       // the sandbox's /work, from the gate on
    Lookup lookup = Lookup::openat2;  // how paths below it are opened, chosen once per run
    std::uint64_t bytes_in = 0;       // written into /work
    std::uint64_t bytes_out = 0;      // sent to the orvo
    nlohmann::json report;            // the result's "files_out"
};

// How a run with files begins, before "started".
struct FilesIntake {
    enum class End { done, refused, orvo_gone, signal } end = End::done;
    std::string error;  // the refusal code, with `detail`
    std::string detail;
    int signal = 0;
};

using Clock = std::chrono::steady_clock;

// Takes "files_in" and "files_out" from a checked request.
void read_files_request(nlohmann::json const& request, Files& files);

// The bytes "files_in" declares, all files together.
std::uint64_t declared_bytes(Files const& files);

// The gate's socket pair. Empty, or the failure.
std::string open_gate(Files& files);

// With the sandbox started behind the gate: takes /work from it, then the
// declared files from standard input until `deadline`, every one complete
// or a refusal. Watches `signals` for an ending signal. Bytes read with
// the last file's frames are left in `early`, for the run to judge as it
// judges whatever the orvo sends later.
FilesIntake take_files(Files& files, int signals, Clock::time_point deadline);

// Lets the program start: sends the go, with the file named by "stdin"
// open for reading, which the entry helper makes the program's standard
// input. Empty, or why the gate is gone or that file cannot be opened.
std::string open_gate_for_program(Files& files);

// Sends every requested file /work holds as file frames through `send`,
// which must deliver a frame by the time given or return false; fills
// `report`. Entries go in the request's order, the matches of a pattern in
// byte order of their paths, each file once, at most 64 files and 32 MiB
// in all. Call only once no process of the run is left. False when the
// orvo did not take the frames in time.
bool collect_files(Files& files, std::function<bool(std::string const&, Clock::time_point)> const& send);

}  // namespace ostrel::runner
