// The end of a run: its outcome settled once from what the ended sandbox
// left, the files out and the result frame sent from it, and the journal
// line made from the same record.
#pragma once

#include "run/journal.h"
#include "run/run_state.h"

namespace ostrel::runner {

// Fills `run.outcome` from the run's state, once the sandbox was ended
// (or could not be): the program's status or why it never started, the
// memory verdict, the counts and the usage.
void settle(Run& run);

// The requested files, frame by frame, before the result frame. 0 once
// they went out; 3 when the orvo is gone or did not take them in time;
// 128 + the signal that came meanwhile.
int send_files_out(Run& run);

// Sends what is queued, then the result frame, as fast as the orvo takes
// them. Frames the floor rate would not carry in time are dropped from
// the tail, whole, as time passes, so an orvo at that rate loses none and a
// slower one still gets the result. The time is counted from `from`: the
// sandbox's end, or the end of the files out, which have their own time.
// 0 once the result is out; 3 when the orvo is gone or did not take it in
// time; 128 + the signal.
int send_result(Run& run, Clock::time_point from);

// The journal's record of a run that ended with exit status `status`.
RunRecord run_record(Run const& run, int status);

}  // namespace ostrel::runner
