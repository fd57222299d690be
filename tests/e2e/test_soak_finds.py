"""What the seeded soak (tests/system/soak.py) found, one focused run each:
the smallest request, program and orvo that show the fault."""
import base64
import json
import os
import select
import socket
import subprocess
import time

import pytest

from orvo import RUNNER, cgroup2_mount, frame, private_mounts

PY = "/usr/bin/python3"


def slow_orvo(argv, request, rate, limit_s=60):
    """One run on a runner started by `argv`, read at `rate` bytes per
    second at most; returns (frames, the runner's status)."""
    ours, theirs = socket.socketpair()
    proc = subprocess.Popen(argv, stdin=theirs, stdout=theirs, stderr=subprocess.DEVNULL)
    theirs.close()
    ours.sendall(frame(request))
    raw, start = bytearray(), time.monotonic()
    while time.monotonic() - start < limit_s:
        select.select([ours], [], [], 1.0)
        # Never ahead of `rate` since the start.
        allowed = int(rate * (time.monotonic() - start)) - len(raw)
        if allowed < 4096:
            time.sleep((4096 - allowed) / rate)
            continue
        data = ours.recv(min(allowed, 65536))
        if not data:
            break
        raw += data
    ours.close()
    status = proc.wait(timeout=30)
    frames, at = [], 0
    while len(raw) - at >= 4:
        n = int.from_bytes(raw[at:at + 4], "big")
        if len(raw) - at < 4 + n:
            break
        frames.append(json.loads(bytes(raw[at + 4:at + 4 + n])))
        at += 4 + n
    return frames, status


def test_an_orvo_at_64_kib_s_gets_the_result_after_output_and_a_small_file_out():
    # 700 kB of standard error fill the runner's backlog at the run's end;
    # one small file out waits behind it, then the result.
    code = "import sys; open('a', 'w').write('a'); sys.stderr.write('e' * 700000)"
    frames, status = slow_orvo(private_mounts("true"), {"argv": [PY, "-c", code], "files_out": ["a"], "timeout_s": 40},
                               rate=65536)
    results = [f for f in frames if "exit" in f]
    assert status == 0 and len(results) == 1 and results[0]["files_out"] == {"a": {"size": 1}}, (status, [sorted(f) for f in frames[-3:]])
    assert sum(len(base64.b64decode(f["data"])) for f in frames if f.get("stream") == "err") == 700000


@pytest.mark.skipif(cgroup2_mount() is None, reason="no cgroup v2 tree")
def test_a_root_runner_by_hand_leaves_its_run_cgroup_empty_for_the_next_to_remove():
    # Having given up root, the runner may not remove the cgroup it made
    # (EACCES): the directory stays, empty, until the next root runner.
    def one_run():
        ours, theirs = socket.socketpair()
        proc = subprocess.Popen([RUNNER, "--socket-protocol"], stdin=theirs, stdout=theirs, stderr=subprocess.PIPE)
        theirs.close()
        ours.sendall(frame({"argv": ["/bin/sh", "-c", "sleep 60 & echo started"], "timeout_s": 5}))
        while ours.recv(65536):
            pass
        assert proc.wait(timeout=30) == 0
        assert b"cgroup=own" in proc.stderr.read()
        return os.path.join(cgroup2_mount(), "ostrel-run-exec", f"run.{proc.pid}")

    first = one_run()
    if os.path.exists(first):
        with open(os.path.join(first, "cgroup.events")) as f:
            assert "populated 0" in f.read()
    one_run()
    assert not os.path.exists(first)


# bubblewrap slowed down past a 1 s time limit: the limit counts the
# sandbox's start, as on a busy host or an emulated guest.
SLOW_BWRAP = ('d=$(mktemp -d) && chmod 755 $d && cp /usr/bin/bwrap $d/bwrap && '
              'printf "#!/bin/sh\\nsleep 3\\nexec $d/bwrap \\"\\$@\\"\\n" > $d/slow && chmod 755 $d/slow && '
              'mount --bind $d/slow /usr/bin/bwrap')


def test_a_time_limit_that_ends_the_sandbox_before_its_program_is_a_time_out():
    ours, theirs = socket.socketpair()
    proc = subprocess.Popen(private_mounts(SLOW_BWRAP), stdin=theirs, stdout=theirs, stderr=subprocess.PIPE)
    theirs.close()
    ours.sendall(frame({"argv": ["/bin/echo", "never"], "timeout_s": 1}))
    raw = b""
    while data := ours.recv(65536):
        raw += data
    assert proc.wait(timeout=30) == 0
    frames = [json.loads(raw[at + 4:at + 4 + int.from_bytes(raw[at:at + 4], "big")]) for at in frame_starts(raw)]
    # Not a sandbox that could not be set up (125 with a start_error).
    assert frames == [{"started": True}, {"exit": 137, "timed_out": True, "truncated": False}]
    assert b" exit=137 start_error=false timed_out=true " in proc.stderr.read()


def frame_starts(raw):
    at = 0
    while at < len(raw):
        yield at
        at += 4 + int.from_bytes(raw[at:at + 4], "big")

