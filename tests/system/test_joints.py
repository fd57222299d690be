"""Where limits meet a run's end, under the live units and under systemd-run
as root: a program that ended by itself is never reported killed, whatever
the memory limit killed of its run, and one the limit killed still is."""
import json
import socket
import struct
import subprocess

import pytest

from conftest import SLOTS

RUNNER = "/usr/libexec/ostrel-orvo/ostrel-run-exec"

# The program forks a child that takes 200 MiB, past any limit below, waits
# for it and exits 0, printing the signal that ended the child.
CHILD_KILLED = ("import os\npid = os.fork()\nif pid == 0:\n"
                "    b = bytearray(200 << 20); b[::4096] = b'y' * (200 << 8)\n    os._exit(0)\n"
                "_, status = os.waitpid(pid, 0)\nprint(os.WTERMSIG(status) if os.WIFSIGNALED(status) else 'exited')")
# The program itself takes the 200 MiB.
ITSELF_KILLED = "b = bytearray(200 << 20); b[::4096] = b'y' * (200 << 8); print('held')"


def frame(obj):
    data = json.dumps(obj).encode()
    return struct.pack(">I", len(data)) + data


def frames(data):
    out = []
    while data:
        (n,) = struct.unpack(">I", data[:4])
        out.append(json.loads(data[4 : 4 + n]))
        data = data[4 + n :]
    return out


def request(code, memory_mb=None):
    r = {"argv": ["/usr/bin/python3", "-c", code], "timeout_s": 40}
    if memory_mb:
        r["limits"] = {"memory_mb": memory_mb}
    return r


def through_slot(req):
    with socket.socket(socket.AF_UNIX) as s:
        s.settimeout(120)
        s.connect(SLOTS[2])
        s.sendall(frame(req))
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    return frames(data)


def through_systemd_run(req, *props, delegated=False):
    """The runner started as root by hand in a transient service of its own,
    its standard input and output the pipes systemd-run hands it."""
    argv = ["systemd-run", "--quiet", "--pipe", "--wait", "--collect", "-p", "OOMPolicy=continue",
            "-p", "MemorySwapMax=0", *props, RUNNER, "--socket-protocol"]
    if delegated:
        argv.append("--delegated-cgroup")
    # The orvo's side stays open until the result: its end would end the run.
    p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        p.stdin.write(frame(req))
        p.stdin.flush()
        data = p.stdout.read()
    finally:
        p.stdin.close()
        p.wait(timeout=180)
    return frames(data)


def output(fs):
    import base64

    return b"".join(base64.b64decode(f["data"]) for f in fs if f.get("stream") == "out")


# Where the run goes, and whether the run's own cgroup counts its memory
# kills (then the result says how many).
WAYS = {
    "slot": (lambda req: through_slot(req), 64, True),
    "systemd-run": (lambda req: through_systemd_run(req, "-p", "MemoryMax=96M"), None, False),
    "systemd-run-delegated": (lambda req: through_systemd_run(req, "-p", "Delegate=yes", "-p", "MemoryMax=256M",
                                                              delegated=True), 64, True),
}


@pytest.mark.parametrize("way", WAYS)
def test_a_program_that_exits_after_its_child_was_killed_is_not_killed(way):
    go, memory_mb, counted = WAYS[way]
    fs = go(request(CHILD_KILLED, memory_mb))
    result = fs[-1]
    assert output(fs) == b"9\n", fs
    assert result["exit"] == 0 and "killed" not in result, result
    if counted:
        assert result["memory_kills"] >= 1, result


@pytest.mark.parametrize("way", WAYS)
def test_a_program_the_memory_limit_killed_is_still_killed(way):
    go, memory_mb, counted = WAYS[way]
    fs = go(request(ITSELF_KILLED, memory_mb))
    result = fs[-1]
    assert output(fs) == b"", fs
    assert (result["exit"], result.get("killed")) == (137, "memory_limit"), result
    if counted:
        assert result["memory_kills"] >= 1, result
