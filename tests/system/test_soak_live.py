"""A short soak through the live slots: the seeded requests of soak.py (every
request member, orvos that read fast, slowly, stall or hang up, some runs
through ostrel_orvo) on the four slots at once, each run checked against
the protocol's invariants, its journal line and what it left (the slot's
instance, its cgroups and its /tmp gone). A broken run prints the command
that replays its seed in the guest (soak.py --identity slotN --seed S)."""
import os
import subprocess
import time
import warnings

import pytest

import soak

CGROUP = os.environ.get("OSTREL_CGROUP", "v2")
FIRST_SEED = 1
SEEDS = 48


class SoakSummary(UserWarning):
    pass


@pytest.mark.skipif(CGROUP != "v2", reason="the runs' limits are held by cgroup v2")
def test_combined_requests_through_the_live_slots():
    targets = [soak.Slot(n) for n in range(4)]
    for target in targets:  # each slot's first sandbox, one at a time
        subprocess.run(["ostrel-run-client", "--connect", target.path, "--", "/bin/true"], timeout=300)
    found, stats = [], {}
    start = time.monotonic()
    broken = soak.soak(list(range(FIRST_SEED, FIRST_SEED + SEEDS)), targets, report=found.append, stats=stats)
    summary = (f"{SEEDS} seeds from {FIRST_SEED} through the live slots in {time.monotonic() - start:.0f} s "
               f"({stats}); {len(found)} runs with known faults or notes" + "".join(f"\n{line}" for line in found))
    # The guest's pytest shows a passing test's warnings, not its output.
    warnings.warn(summary, SoakSummary)
    assert not broken, "\n".join(f"seed {seed}: {'; '.join(problems)}\n    replay: {spec.replay()}"
                                 for seed, (spec, problems) in broken.items())
    assert stats.get("files back", 0) > 0, "no run's files came back through a slot"
