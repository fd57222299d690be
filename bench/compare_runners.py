#!/usr/bin/python3
"""Two builds of the runner side by side: protocol runs of the same program
with each, interleaved (A, B, A, B ...), started the same way (start_as),
as root or as uid 65534. Per start: the wall time of the whole run, and the
CPU and page faults of the runner's own process (read once it has exited,
before it is reaped, so without bubblewrap and the program).

    bench/compare_runners.py DIR_A DIR_B [--rounds N] [--uid 65534] [-- PROGRAM ARG...]

Each DIR holds an ostrel-run-exec and its ostrel-run-enter."""
import argparse
import os
import socket
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "../tests/e2e"))
from orvo import frame  # noqa: E402

p = argparse.ArgumentParser()
p.add_argument("a")
p.add_argument("b")
p.add_argument("--rounds", type=int, default=100)
p.add_argument("--uid", default="-", help="the identity to start the runner as (- for this one)")
p.add_argument("--start-as", default=os.path.join(HERE, "../build/bin/start_as"))
p.add_argument("program", nargs="*", default=["/bin/true"])
args = p.parse_args()


def one(directory):
    ours, theirs = socket.socketpair()
    start = time.perf_counter()
    proc = subprocess.Popen([args.start_as, args.uid, os.path.join(directory, "ostrel-run-exec"), "--socket-protocol"],
                            stdin=theirs, stdout=theirs, stderr=subprocess.DEVNULL)
    theirs.close()
    ours.sendall(frame({"argv": args.program, "timeout_s": 10}))
    data = bytearray()
    while chunk := ours.recv(1 << 20):
        data += chunk
    ours.close()
    os.waitid(os.P_PID, proc.pid, os.WEXITED | os.WNOWAIT)
    with open(f"/proc/{proc.pid}/schedstat") as f:
        cpu = int(f.read().split()[0]) / 1e9
    with open(f"/proc/{proc.pid}/stat") as f:
        faults = int(f.read().rsplit(")", 1)[1].split()[7])
    assert proc.wait() == 0 and b'{"exit":0,' in data[-60:], bytes(data[-200:])
    return time.perf_counter() - start, cpu, faults


def quartiles(xs):
    q = statistics.quantiles(xs, n=4)
    return f"{q[0]:.3g}..{q[2]:.3g}"


print(f"load average at the start: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
got = {"A": [], "B": []}
for _ in range(args.rounds):
    for name, d in (("A", args.a), ("B", args.b)):
        got[name].append(one(d))
print(f"load average at the end: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
print(f"{'':<3} {'wall ms':>8} {'spread':<14} {'CPU ms':>7} {'spread':<14} {'faults':>6}")
for name in ("A", "B"):
    wall = [w * 1e3 for w, _, _ in got[name]]
    cpu = [c * 1e3 for _, c, _ in got[name]]
    faults = [f for _, _, f in got[name]]
    print(f"{name:<3} {statistics.median(wall):>8.2f} {quartiles(wall):<14} {statistics.median(cpu):>7.3f} "
          f"{quartiles(cpu):<14} {statistics.median(faults):>6.0f}")
pairs = [(b[1] - a[1]) * 1e3 for a, b in zip(got["A"], got["B"])]
walls = [(b[0] - a[0]) * 1e3 for a, b in zip(got["A"], got["B"])]
print(f"B - A, paired: CPU {statistics.median(pairs):+.3f} ms ({quartiles(pairs)}), "
      f"wall {statistics.median(walls):+.2f} ms ({quartiles(walls)})")
