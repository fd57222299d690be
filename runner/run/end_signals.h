// The signals that end a run: blocked, and read from a descriptor that the
// run's every wait polls.
#pragma once

#include <string>

#include "run/fd.h"

namespace ostrel::runner {

// Whether `sig` ends the run as SIGTERM does: every signal whose default
// action ends the process and that a process may catch, but SIGPIPE, which
// the protocol run ignores (a lost orvo shows as a failed write).
bool ends_the_run(int sig);

// Blocks every signal that ends the run and opens `signals`, a descriptor
// that reads them. Empty on success, else the failure text.
std::string open_end_signals(Fd& signals);

// The signal number waiting on `signals`, or 0 when none.
int take_end_signal(int signals);

}  // namespace ostrel::runner
