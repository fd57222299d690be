// Everything that goes to the orvo once a run has started: frames written
// as far as standard output takes them without waiting, the rest queued
// whole, dropped whole from the newest end when the orvo reads too slowly,
// and every wait for the orvo bounded and served with the ending signals.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>

namespace ostrel::runner {

class OrvoOut {
public:
    using Clock = std::chrono::steady_clock;

    // What a frame is, for the dropping rule: a result frame is never
    // dropped, and a dropped tool call is counted apart (the orvo never
    // saw it).
    enum class Kind { output, tool_call, result };

    // How a wait for the orvo ended.
    enum class Flushed { all, late, gone, signal };

    // Writes to `fd`, which must be non-blocking.
    explicit OrvoOut(int fd = 1) : fd_(fd) {}

    // Sends `frame` after what is queued; while nothing is, straight from
    // the frame, so that a reading orvo costs no copy.
    void send(std::string const& frame, Kind kind = Kind::output);

    // Drops the newest queued frame of which nothing is written yet, unless
    // it is a result: a frame is never cut. False when there is none.
    bool drop_newest();

    // Writes what is queued as far as the descriptor takes it now.
    void flush();

    // Writes what is queued, waiting for the descriptor until `until`.
    // Every wait also watches `signals`: an ending signal stops it at once,
    // its number in `signal`. A socket reports room only once a quarter of
    // its buffer is free, while a write succeeds as soon as any is: the
    // wait tries again every `retry_ms` as well.
    Flushed flush_until(Clock::time_point until, int signals, int& signal);

    std::size_t queued_bytes() const { return buffer_.size(); }
    bool empty() const { return buffer_.empty(); }
    bool gone() const { return gone_; }        // a write failed: the orvo is gone
    bool dropped() const { return dropped_; }  // a frame was dropped
    int dropped_calls() const { return dropped_calls_; }

    // The most one write takes: the socket then never holds more than this
    // beyond its buffer, nor a piece larger than this that the orvo must
    // read whole before the kernel frees its room.
    static constexpr std::size_t write_max = 32768;
    static constexpr int retry_ms = 100;

private:
    struct Queued {
        std::size_t size;
        Kind kind;
    };

    std::size_t write_now(char const* data, std::size_t n);

    int fd_;
    std::string buffer_;            // encoded frames the descriptor has not taken yet
    std::deque<Queued> queued_;     // the frames in `buffer_`, oldest first
    std::size_t head_written_ = 0;  // bytes of the oldest already written
    int dropped_calls_ = 0;
    bool dropped_ = false;
    bool gone_ = false;
};

}  // namespace ostrel::runner
