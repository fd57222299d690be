"""The end of a run reaches the orvo promptly: the result frame's grace runs
from the run's end, not its deadline; an ending signal is served while the
result or the files out wait for the orvo; an orvo reading at 64 KiB/s
always gets the result, and a slower one gets whole frames, the newest
dropped, and "truncated"."""
import base64
import fcntl
import json
import os
import select
import signal
import socket
import struct
import subprocess
import termios
import time

import pytest

from orvo import WAITS, any_process_with, asleep_in, frame, spawn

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


# 128 files under d/, of names long enough that the result, which names
# the 64 past the bound "over the limit", is some 34 KB: more than the room
# an orvo reading at 256 KiB/s leaves in its socket. The 64 that go, 832 KiB,
# take it over three seconds: within their own 5 s plus 832 KiB at 8 MiB/s,
# and longer than the wait the result is given, which counts from their end.
NAME = "d/" + "n" * 240 + "%03d"
MANY_FILES = ("import os\nos.mkdir('d')\n"
              f"for i in range(128): open({NAME!r} % i, 'wb').write(os.urandom(13312) if i < 64 else b'')")


def floor_rows():
    """What the run sends before its result, the rate the orvo reads at,
    and how long taking it all may last at most."""
    output = ({"argv": FLOOD, "timeout_s": 3}, FLOOR * 5 // 4,  # a little above the floor: this test is slowed too
              3 + 2 + (BACKLOG + 300000) / FLOOR)  # what the socket held plus the backlog
    files_out = ({"argv": ["/usr/bin/python3", "-c", MANY_FILES], "files_out": ["d/"], "timeout_s": 10}, 4 * FLOOR,
                 5.1 + 2 + 34000 / FLOOR + 3)
    return {"output": output, "files_out": files_out}


@pytest.mark.parametrize("row", ["output", "files_out"])
def test_orvo_at_the_floor_rate_gets_the_result(row):
    request, rate, most = floor_rows()[row]
    proc, end = spawn()
    end.send(frame(request))
    data, took = read_at(end, rate)
    frames = whole_frames(data)
    assert proc.wait(timeout=5) == 0
    result = frames[-1]
    if row == "output":
        assert result["timed_out"] is True and result["exit"] == 137, result
        numbered_prefix(b"".join(base64.b64decode(f["data"]) for f in frames if "data" in f))
    else:
        assert result["exit"] == 0 and result["truncated"] is False, result
        sizes = [v for v in result["files_out"].values()]
        assert sizes.count({"size": 13312}) == 64 and sizes.count({"error": "over the limit"}) == 64
        assert sum(len(base64.b64decode(f["data"])) for f in frames if "file" in f) == 64 * 13312
    assert took < most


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


def waiting_for_the_result(word):
    proc, end, _ = start_early_run(word)
    return proc, end


# 30 MB in three files, within the 64 files and 32 MiB that may go out: the
# runner gives them 5 s plus their bytes at 8 MiB/s, 8.6 s, to go, a wait long
# enough to come in the middle of.
FILES_OUT = ["f0", "f1", "f2"]
WRITE_FILES = "import sys\nfor name in sys.argv[2:]:\n    open(name, 'wb').write(b'x' * 10**7)"


def waiting_for_files_out(word):
    """Starts a run whose program leaves FILES_OUT in /work; returns once
    the runner is held sending them to an orvo that reads nothing after
    started."""
    proc, end = spawn()
    end.send(frame({"argv": ["/usr/bin/python3", "-c", WRITE_FILES, word, *FILES_OUT], "files_out": FILES_OUT,
                    "timeout_s": 40}))
    assert end.sock.recv(20, socket.MSG_WAITALL) == frame({"started": True})
    # The program writes no output, so the bytes that come after started are
    # the files': they go once every process of the run has ended. Unread
    # bytes and the runner asleep in poll: it waits for the orvo to take them.
    deadline = time.monotonic() + 20
    while not (unread(end) > 0 and asleep_in(proc.pid, WAITS)):
        assert time.monotonic() < deadline, "the runner never waited to send the files"
        assert proc.poll() is None, "the runner ended"
        time.sleep(0.02)
    return proc, end


def unread(end):
    """The bytes the runner sent that are not read yet."""
    return struct.unpack("i", fcntl.ioctl(end.fileno(), termios.FIONREAD, b"\0" * 4))[0]


# What the runner waits to send, and how long the signal comes after it
# began to wait: the result's wait begins as the program ends, the files'
# once they have filled the connection.
WAITING = {"result": (waiting_for_the_result, 0), "files_out": (waiting_for_files_out, 3)}


@pytest.mark.parametrize("waiting, sig", [("result", signal.SIGTERM), ("result", signal.SIGINT),
                                          ("result", signal.SIGHUP), ("files_out", signal.SIGTERM)],
                         ids=lambda v: getattr(v, "name", v))
def test_signal_is_served_while_the_result_waits(waiting, sig):
    start, later = WAITING[waiting]
    proc, end = start(f"waiting-{time.monotonic_ns()}")
    if later:
        with pytest.raises(subprocess.TimeoutExpired):
            proc.wait(timeout=later)  # still waiting for the orvo
    sent = time.monotonic()
    proc.send_signal(sig)
    assert proc.wait(timeout=10) == 128 + sig
    assert time.monotonic() - sent < 1.5
    end.close()
