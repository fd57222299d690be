/*
 * Sends frames in order and keeps what the descriptor does not take. The waiting bytes lie in one
 * string, beside a queue of each frame's full size and kind. The string's length equals the sum of
 * those sizes less what the oldest has already sent; sending, flushing and dropping all keep that
 * balance.
 */
#include "run/orvo_out.h"

#include <algorithm>
#include <cerrno>

#include <poll.h>
#include <unistd.h>

#include "run/end_signals.h"

namespace ostrel::runner {

std::size_t OrvoOut::write_now(char const* data, std::size_t n) {
    std::size_t done = 0;
    while (done < n && !gone_) {
        ssize_t const r = write(fd_, data + done, std::min(n - done, write_max));
        if (r > 0)
            done += static_cast<std::size_t>(r);
        else if (r < 0 && errno == EINTR)
            continue;
        else if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        else
            gone_ = true;
    }
    return done;
}

void OrvoOut::flush() {
    std::size_t const n = write_now(buffer_.data(), buffer_.size());
    buffer_.erase(0, n);
    head_written_ += n;
    // With frames of 10 and 20 bytes and 4 already sent, a write of 9 makes 13: the first is
    // popped and 3 count toward the second.
    while (!queued_.empty() && head_written_ >= queued_.front().size) {
        head_written_ -= queued_.front().size;
        queued_.pop_front();
    }
}

void OrvoOut::send(std::string const& frame, Kind kind) {
    std::size_t const sent = buffer_.empty() ? write_now(frame.data(), frame.size()) : 0;
    if (sent == frame.size())
        return;
    if (queued_.empty())
        head_written_ = sent;
    buffer_.append(frame, sent);
    queued_.push_back({frame.size(), kind});
}

bool OrvoOut::drop_newest() {
    // Only the oldest frame can be partly written, so a newer one can be cut off the buffer's end
    // whole.
    if (queued_.empty() || (queued_.size() == 1 && head_written_ > 0) || queued_.back().kind == Kind::result)
        return false;
    Queued const last = queued_.back();
    buffer_.resize(buffer_.size() - last.size);
    queued_.pop_back();
    dropped_ = true;
    if (last.kind == Kind::tool_call)
        ++dropped_calls_;
    return true;
}

OrvoOut::Flushed OrvoOut::flush_until(Clock::time_point until, int signals, int& signal) {
    // The flush comes before the time check, so even a deadline already past gets one try.
    for (flush(); !buffer_.empty() && !gone_; flush()) {
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0)
            return Flushed::late;
        pollfd p[2] = {{fd_, POLLOUT, 0}, {signals, POLLIN, 0}};
        int const r = poll(p, 2, static_cast<int>(std::min<long long>(left, retry_ms)));
        if (r < 0 && errno != EINTR)
            return Flushed::late;
        if (r > 0 && p[1].revents != 0)
            if ((signal = take_end_signal(signals)) != 0)
                return Flushed::signal;
    }
    return gone_ ? Flushed::gone : Flushed::all;
}

}  // namespace ostrel::runner
