// The loop of a run: the program's output and tool connections, the
// orvo's input and output, and the ending signals, in one poll.
#pragma once

#include "run/run_state.h"

namespace ostrel::runner {

// Serves the sandbox until its output ends, the deadline passes, the orvo
// is gone, a signal comes or the tool traffic fails. No step waits longer
// than the time left.
void serve(Run& run);

// With cpu_ms: reads the run's CPU time when its check is due and, past
// the limit, marks the run killed at "cpu_limit" (true). Returns how long
// the caller may wait before the next check, at most `wait_ms`.
bool cpu_limit_passed(Run& run, int& wait_ms);

// Sends what the cap held back of the end of standard error, at most its
// last err_tail_cap bytes, as stream frames after the rest of the output.
void send_err_tail(Run& run);

}  // namespace ostrel::runner
