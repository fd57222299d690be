"""The end of a run reaches the orvo promptly: the result frame's grace runs
from the run's end, not its deadline; SIGTERM is served while the result
waits; an orvo reading at 64 KiB/s always gets the result, and a slower
one gets whole frames, the newest dropped, and "truncated"."""
import base64
import json
import os
import select
import signal
import socket
import struct
import time

import pytest

from orvo import any_process_with, frame, spawn

FLOOR = 65536  # bytes a second an orvo must read to be sure of its result
BACKLOG = 262144 + 65536  # the most that waits for the orvo at the run's end, generously


def whole_frames(data):
    """Parses a byte stream that must be whole frames and nothing else."""
    frames = []
    while data:
        assert len(data) >= 4, f"{len(data)} stray bytes after {len(frames)} frames"
        (n,) = struct.unpack(">I", data[:4])
        assert len(data) >= 4 + n, f"frame {len(frames)} cut: {len(data) - 4} of {n} bytes"
        frames.append(json.loads(data[4 : 4 + n]))
        data = data[4 + n :]
    return frames


def read_at(end, rate, limit=60):
    """Reads what the runner sends at a steady `rate` bytes a second, until
    it closes; the bytes and when the last came."""
    start = time.monotonic()
    data = bytearray()
    while True:
        assert time.monotonic() - start < limit, "the runner did not close"
        ahead = len(data) / rate - (time.monotonic() - start)
        if ahead > 0:
            time.sleep(ahead)  # keeping to the rate, not waiting for an event
        ready, _, _ = select.select([end], [], [], 1)
        if not ready:
            continue
        chunk = os.read(end.fileno(), max(1, rate // 16))
        if not chunk:
            return bytes(data), time.monotonic() - start
        data += chunk


# A program that writes numbered lines as fast as it can until it is killed.
FLOOD = ["/usr/bin/python3", "-c",
         "import sys\ni = 0\nwhile True:\n    sys.stdout.write('%09d\\n' % i); i += 1"]


def numbered_prefix(out):
    lines = out.split(b"\n")
    complete = lines[:-1]
    assert complete == [b"%09d" % i for i in range(len(complete))], "a gap or a cut in the output"
    return len(complete)


def test_orvo_at_the_floor_rate_gets_the_result():
    timeout_s = 3
    proc, end = spawn()
    end.send(frame({"argv": FLOOD, "timeout_s": timeout_s}))
    data, took = read_at(end, FLOOR * 5 // 4)  # a little above the floor: this test is slowed too
    frames = whole_frames(data)
    assert proc.wait(timeout=5) == 0
    result = frames[-1]
    assert result["timed_out"] is True and result["exit"] == 137, result
    numbered_prefix(b"".join(base64.b64decode(f["data"]) for f in frames if "data" in f))
    # Taking everything at the floor rate takes what the socket held plus the backlog.
    assert took < timeout_s + 2 + (BACKLOG + 300000) / FLOOR


def test_slower_orvo_gets_whole_frames_then_the_result_truncated():
    # Through pipes the runner's progress follows the reader page by page.
    timeout_s = 2
    proc, end = spawn(pipes=True)
    end.send(frame({"argv": FLOOD, "timeout_s": timeout_s}))
    data, took = read_at(end, FLOOR // 2)
    frames = whole_frames(data)
    assert proc.wait(timeout=5) == 0
    result = frames[-1]
    assert result == {"exit": 137, "timed_out": True, "truncated": True}
    # Dropped from the tail: what came is the output's beginning, without gaps.
    numbered_prefix(b"".join(base64.b64decode(f["data"]) for f in frames if "data" in f))
    assert took < timeout_s + 2 + BACKLOG / FLOOR + 3


def program_that_ends_early(word):
    """Fills the orvo's socket and much of the runner's backlog (Base64 makes
    frames a third larger than the output), then exits."""
    code = "import sys, time; sys.stdout.write('y' * 300000); sys.stdout.flush(); time.sleep(0.5)"
    return {"argv": ["/usr/bin/python3", "-c", code, word], "timeout_s": 40}


def start_early_run(word):
    """Starts the run; returns once its program has come and gone."""
    proc, end = spawn()
    end.send(frame(program_that_ends_early(word)))
    assert end.sock.recv(20, socket.MSG_WAITALL) == frame({"started": True})
    deadline = time.monotonic() + 20
    while not any_process_with(word):
        assert time.monotonic() < deadline, "the program did not start"
        time.sleep(0.02)
    while any_process_with(word):
        assert time.monotonic() < deadline, "the program did not end"
        time.sleep(0.02)
    return proc, end, time.monotonic()


def test_result_grace_counts_from_the_end_of_an_early_run():
    proc, end, ended = start_early_run(f"early-{time.monotonic_ns()}")
    # The orvo reads nothing: the runner gives up long before the deadline.
    status = proc.wait(timeout=20)
    assert status == 3
    assert time.monotonic() - ended < 2 + BACKLOG / FLOOR + 3
    end.close()


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT, signal.SIGHUP])
def test_signal_is_served_while_the_result_waits(sig):
    proc, end, _ = start_early_run(f"waiting-{time.monotonic_ns()}")
    sent = time.monotonic()
    proc.send_signal(sig)
    assert proc.wait(timeout=10) == 128 + sig
    assert time.monotonic() - sent < 1.5
    end.close()
