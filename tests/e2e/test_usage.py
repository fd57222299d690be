"""The resource report of a run, asked for with "usage": true."""
import os
import socket
import subprocess

import pytest

from orvo import SocketEnd, drive, frame, private_mounts, run

PY = "/usr/bin/python3"
# Burns 0.3 s of CPU, however long a busy machine takes to give it that;
# mostly in user mode, as the clock is read only now and then.
SPIN = "import time\nt = time.process_time()\nwhile time.process_time() - t < 0.3:\n    for _ in range(10000): pass"

KEYS = {"cpu_sys_ms", "cpu_user_ms", "ctx_involuntary", "ctx_voluntary", "max_rss_kib", "output_bytes", "wall_ms"}


def usage_of(argv, timeout_s=10):
    r = run(argv, timeout_s=timeout_s, usage=True)
    assert set(r.result["usage"]) - {"memory_peak_bytes"} == KEYS
    assert all(isinstance(v, int) for v in r.result["usage"].values())
    return r, r.result["usage"]


@pytest.mark.parametrize(
    "argv, check",
    [
        ([PY, "-c", SPIN], lambda r, u: u["cpu_user_ms"] + u["cpu_sys_ms"] >= 290 and u["cpu_user_ms"] >= 200),
        (["/bin/sleep", "0.3"], lambda r, u: u["wall_ms"] >= 300 and u["cpu_user_ms"] + u["cpu_sys_ms"] < 150),
        ([PY, "-c", "b = bytearray(64 << 20)\nb[::4096] = b'x' * (64 << 8)"], lambda r, u: u["max_rss_kib"] >= 65536),
        ([PY, "-c", "import sys; sys.stdout.write('x' * (2 << 20))"],
         lambda r, u: u["output_bytes"] == 2 << 20 and len(r.out) == 1 << 20 and r.result["truncated"]),
        ([PY, "-c", "import os\nif os.fork() == 0:\n" + "\n".join("    " + l for l in SPIN.splitlines()) +
          "\n    os._exit(0)\nos.wait()"], lambda r, u: u["cpu_user_ms"] + u["cpu_sys_ms"] >= 290 and u["cpu_user_ms"] >= 200),
        ([PY, "-c", "print('x'); import sys; sys.stderr.write('yy')"], lambda r, u: u["output_bytes"] == 4),
    ],
    ids=["cpu", "sleep", "memory", "output", "forked-child", "both-streams"],
)
def test_known_costs(argv, check):
    r, u = usage_of(argv)
    assert check(r, u), u


# Writes a line every 20 ms of CPU until the time limit kills it.
SPIN_UNTIL_KILLED = """
import os, time
while True:
    t = time.process_time()
    while time.process_time() - t < 0.02: pass
    os.write(1, b"%d\\n" % (time.process_time() * 1000))
"""


def test_report_after_a_time_out():
    r, u = usage_of([PY, "-c", SPIN_UNTIL_KILLED], timeout_s=2)
    assert r.result["timed_out"] and r.result["exit"] == 137
    assert 2000 <= u["wall_ms"] < 4000
    # What the program wrote up to the kill is counted.
    assert u["output_bytes"] == len(r.out) > 0, u


def test_without_the_key_nothing_changes():
    r = run(["/bin/echo", "hi"])
    assert r.raw.endswith(frame({"exit": 0, "timed_out": False, "truncated": False}))


@pytest.mark.parametrize("value", ["yes", 1, None, []])
def test_usage_must_be_a_boolean(value):
    r = run(["/bin/true"], usage=value)
    assert r.raw == frame({"detail": "usage: a boolean", "error": "bad_request"})


def test_memory_peak_from_the_cgroup():
    script = ("p=$(sed -n 's/^0:://p' /proc/self/cgroup) && mount -t tmpfs none /sys/fs/cgroup && "
              'mkdir -p "/sys/fs/cgroup$p" && echo 123456789 > "/sys/fs/cgroup$p/memory.peak"')
    ours, theirs = socket.socketpair()
    proc = subprocess.Popen(private_mounts(script), stdin=theirs, stdout=theirs)
    theirs.close()
    r = drive(proc, SocketEnd(ours), {"argv": ["/bin/true"], "timeout_s": 5, "usage": True})
    assert r.result["usage"]["memory_peak_bytes"] == 123456789
