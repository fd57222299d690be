"""Load: four runners at a time, as the four slots would be, each doing many
runs. Nothing may be lost or left behind.

test_soak repeats a few mixed programs and watches the runner's memory;
test_combined_requests runs the seeded requests of tests/system/soak.py
(every request member, orvos that read fast, slowly, stall or hang up,
runners started as root and as uid 65534) and checks each run's
invariants. Each run that breaks one is printed with the command that
replays it.

OSTREL_SOAK_RUNS sets the runs per slot of test_soak, OSTREL_SOAK_SEEDS
the seeds of test_combined_requests, from OSTREL_SOAK_SEED on (a short
soak by default; `make soak` runs a long one from a new seed)."""
import glob
import os
import shutil
import sys
import tempfile
import threading
import time

from orvo import RUNNER, SOURCE, STUB, drive, spawn

sys.path.insert(0, os.path.join(SOURCE, "tests/system"))
sys.path.insert(0, os.path.join(SOURCE, "python"))
import soak  # noqa: E402

RUNS = int(os.environ.get("OSTREL_SOAK_RUNS", "20"))
SEEDS = int(os.environ.get("OSTREL_SOAK_SEEDS", "12"))
FIRST_SEED = int(os.environ.get("OSTREL_SOAK_SEED", "1"))
SLOTS = 4


def peak_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            return int(next(line for line in f if line.startswith("VmHWM")).split()[1])
    except (OSError, StopIteration):
        return 0


def one_run(slot, i):
    """One run of a program chosen by i; returns (problem or None, runner peak KiB)."""
    token = f"s{slot}r{i}"
    kind = i % 10
    if kind == 9:
        request = {"argv": ["/bin/sleep", "5"], "timeout_s": 1}
        expect = {"exit": 137, "timed_out": True, "truncated": False}
        out = b""
    elif kind % 3 == 0:
        request = {"argv": ["/usr/bin/python3", "-c", f"import ostrel; print(ostrel.call('echo', t='{token}')['t'])"],
                   "timeout_s": 20, "tools": True, "stub_python": STUB}
        expect = {"exit": 0, "timed_out": False, "truncated": False, "tool_calls": 1}
        out = f"{token}\n".encode()
    elif kind % 3 == 1:
        request = {"argv": ["/bin/sh", "-c", f"head -c 200000 /dev/zero | tr '\\0' x; echo {token}; exit {i % 7}"],
                   "timeout_s": 20}
        expect = {"exit": i % 7, "timed_out": False, "truncated": False}
        out = b"x" * 200000 + f"{token}\n".encode()
    else:
        request = {"argv": ["/bin/sh", "-c", f"echo {token} >&2"], "timeout_s": 20}
        expect = {"exit": 0, "timed_out": False, "truncated": False}
        out = b""

    peak = [0]
    proc, end = spawn()

    def sample(f, end):
        peak[0] = max(peak[0], peak_kib(proc.pid))

    def answer(call):
        return {"tool_result": {"call_id": call["call_id"], "ok": True, "result": call["args"]}}

    r = drive(proc, end, request, handler=answer, on_frame=sample)
    results = [f for f in r.frames if "exit" in f]
    if r.status != 0 or results != [expect] or r.frames[-1] != expect:
        return f"{token}: status {r.status}, result frames {results}", peak[0]
    if r.out != out or (kind % 3 == 2 and r.err != f"{token}\n".encode()):
        return f"{token}: output {r.out[-40:]!r} {r.err!r}", peak[0]
    return None, peak[0]


def test_soak():
    before = set(glob.glob("/tmp/ostrel-tools-*"))
    problems, peaks = [], [[] for _ in range(SLOTS)]

    def slot(n):
        for i in range(RUNS):
            problem, peak = one_run(n, i)
            peaks[n].append(peak)
            if problem:
                problems.append(problem)

    start = time.monotonic()
    threads = [threading.Thread(target=slot, args=(n,)) for n in range(SLOTS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.monotonic() - start

    assert problems == []
    assert set(glob.glob("/tmp/ostrel-tools-*")) <= before
    # No child of ours is left, zombie or running.
    children = []
    for pid in os.listdir("/proc"):
        if pid.isdigit():
            try:
                with open(f"/proc/{pid}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                if int(fields[1]) == os.getpid():
                    children.append((pid, fields[0]))
            except OSError:
                pass
    assert children == []
    # The runner's peak does not grow from run to run.
    flat = [p for slot_peaks in peaks for p in slot_peaks if p]
    quarter = max(1, len(flat) // 4)
    slack = 16384 if os.environ.get("OSTREL_SANITIZE") == "1" else 1024
    assert max(flat[-quarter:]) <= max(flat[:quarter]) + slack
    print(f"{SLOTS * RUNS} runs in {elapsed:.1f} s, runner peak {max(flat)} KiB")


def test_combined_requests():
    base = tempfile.mkdtemp(prefix="ostrel-soak-")
    try:
        targets = [soak.Hand(name, RUNNER, user, base)
                   for name, user in (("root", None), ("nobody", 65534), ("root2", None), ("nobody2", 65534))]
        start = time.monotonic()
        found = []
        stats = {}
        broken = soak.soak(list(range(FIRST_SEED, FIRST_SEED + SEEDS)), targets, report=found.append, stats=stats)
        print(f"{SEEDS} seeds from {FIRST_SEED} in {time.monotonic() - start:.0f} s ({stats}); "
              f"{len(found)} runs with known faults or notes" + "".join(f"\n{line}" for line in found))
    finally:
        shutil.rmtree(base, ignore_errors=True)
    assert not broken, "\n".join(f"seed {seed}: {'; '.join(problems)}\n    replay: {spec.replay()}"
                                  for seed, (spec, problems) in broken.items())
    # Each root runner removes the empty cgroups earlier runners left: at
    # most the last of each root runner here may still be there.
    left = [path for t in targets for path in t.made if os.path.exists(path)]
    assert len(left) <= sum(t.user is None for t in targets), left
