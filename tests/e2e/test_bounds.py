"""Every input bounded and every limit kept, whatever the orvo and the
program do: a stalled orvo, frames nested to the stack's end, argv words
the sandbox cannot take, answers larger than a socket buffer."""
import glob
import json
import os
import select
import struct
import subprocess
import time

import pytest

from orvo import RAW, RUNNER, STUB, WAITS, WRITE, any_process_with, asleep_in, drive, frame, processes_with, run, spawn

DEPTH = 256  # the deepest a frame may nest


def nested(depth):
    """A JSON value whose arrays nest `depth` levels."""
    return "[" * depth + "]" * depth


def raw_frame(text):
    data = text.encode()
    return struct.pack(">I", len(data)) + data


@pytest.fixture
def no_tool_directory_left():
    before = set(glob.glob("/tmp/ostrel-tools-*"))
    yield
    assert set(glob.glob("/tmp/ostrel-tools-*")) <= before


def test_time_limit_holds_while_the_orvo_reads_nothing():
    word = f"stalled-{time.monotonic_ns()}"
    proc, end = spawn()
    request = {"argv": ["/bin/sh", "-c", f"yes {word}", word], "timeout_s": 2}
    end.send(frame(request))
    start = time.monotonic()
    # The orvo reads nothing: the runner must kill the program at its
    # deadline, not wait in a write for the orvo.
    while not any_process_with(word):
        assert time.monotonic() - start < 2, "the program did not start before its deadline"
        time.sleep(0.05)
    while any_process_with(word) and time.monotonic() - start < 4:
        time.sleep(0.05)
    gone_after = time.monotonic() - start
    assert gone_after < 3.0, f"program still there {gone_after:.1f} s after the start"
    # The result frame then has two seconds and the time the frames before
    # it take at 64 KiB/s (at most a 256 KiB backlog and one frame), and
    # cannot go out.
    assert proc.wait(timeout=15) == 3
    assert time.monotonic() - start < 2 + 2 + (262144 + 65536) / 65536 + 2
    end.close()


def test_slow_orvo_gets_whole_frames_in_order():
    word = f"backlog-{time.monotonic_ns()}"
    proc, end = spawn()
    code = "import sys; sys.stdout.write('x' * 700000)"
    end.send(frame({"argv": ["/usr/bin/python3", "-c", code, word], "timeout_s": 20}))
    # Nothing is read until the backlog is full: the runner then stops
    # taking output and waits for the orvo, while the program waits in a
    # write to its full pipe. Seen together, neither is a passing moment:
    # a full pipe wakes a runner that still takes output.
    deadline = time.monotonic() + 15
    while True:
        assert time.monotonic() < deadline, "the runner never held output back"
        writing = any(asleep_in(pid, {WRITE}) for pid in processes_with(word, "python3"))
        if writing and asleep_in(proc.pid, WAITS):
            break
        time.sleep(0.01)
    data = b""
    while True:
        ready, _, _ = select.select([end], [], [], 20)
        assert ready
        chunk = end.recv()
        if not chunk:
            break
        data += chunk
        time.sleep(0.005)
    assert proc.wait(timeout=10) == 0
    frames = []
    while data:
        (n,) = struct.unpack(">I", data[:4])
        frames.append(json.loads(data[4 : 4 + n]))
        data = data[4 + n :]
    import base64

    out = b"".join(base64.b64decode(f["data"]) for f in frames if "data" in f)
    assert frames[0] == {"started": True} and out == b"x" * 700000
    assert frames[-1] == {"exit": 0, "timed_out": False, "truncated": False}


@pytest.mark.parametrize(
    "depth, refused",
    [(DEPTH, False), (DEPTH + 1, True), (30000, True)],
)
def test_request_nesting_bound(depth, refused):
    text = '{"argv":["/bin/echo","ok"],"timeout_s":5,"x":' + nested(depth - 1) + "}"
    proc, end = spawn()
    r = drive(proc, end, raw_frame(text))
    if refused:
        assert r.raw == frame({"detail": f"frame nests deeper than {DEPTH} levels", "error": "bad_request"})
        assert r.status == 2
    else:
        assert r.out == b"ok\n" and r.result["exit"] == 0


@pytest.mark.parametrize("depth", [DEPTH, DEPTH + 1, 100000])
def test_tool_result_nesting_bound(no_tool_directory_left, depth):
    def deep(call):
        # {"tool_result":{"call_id":..,"ok":true,"result":[[...]]}}: three levels before the value
        value = nested(depth - 2)
        return raw_frame('{"tool_result":{"call_id":"%s","ok":true,"result":%s}}' % (call["call_id"], value))

    # When the runner ends the run it closes the connection first: the
    # program then waits for its end, so that its status is the kill's.
    code = "import ostrel, time\ntry:\n    ostrel.call('t'); print('got')\nexcept Exception:\n    time.sleep(60)"
    r = run(["/usr/bin/python3", "-c", code], tools=True, stub=STUB, handler=deep, timeout_s=20)
    if depth <= DEPTH:
        assert r.out == b"got\n" and "protocol_error" not in r.result, r.err
    else:
        assert r.result["protocol_error"] == f"tool_protocol: frame nests deeper than {DEPTH} levels"
        assert r.result["exit"] == 137


def test_program_frame_nesting_bound(no_tool_directory_left):
    code = RAW + f"""
c = conn(); hello(c)
p = b'{{"tool_call":{{"call_id":"a","tool":"t","args":{{"x":' + b"[" * 30000 + b"]" * 30000 + b'}}}}}}'
c.sendall(struct.pack(">I", len(p)) + p)
time.sleep(10)
"""
    r = run(["/usr/bin/python3", "-c", code], tools=True, timeout_s=20)
    assert r.result["protocol_error"] == f"tool_protocol: frame nests deeper than {DEPTH} levels"


def test_nul_in_an_argv_word_is_refused():
    r = run(["/bin/echo", "fine", "/bin/echo\x00/../../sbin/reboot"])
    assert r.raw == frame({"detail": "argv: word 2 holds a NUL byte", "error": "bad_request"})
    assert r.status == 2


def max_words(tools=False, stub=False):
    """What the sandbox's command line leaves for the program's words:
    bubblewrap takes 9000 arguments after its own name."""
    # fixed, --json-status-fd N, --ro-bind HELPER PATH, --seccomp N, --, then HELPER FD
    options = 47 + (2 if os.path.lexists("/etc/ostrel") else 0) + 2 + 3 + 2 + 1 + 2
    if tools:
        options += 6 + (6 if stub else 0)
    return 9000 - options


@pytest.mark.parametrize("tools, stub, files", [(False, False, False), (True, False, False), (True, True, False),
                                                (False, False, True), (True, True, True)],
                         ids=["plain", "tools", "module", "files", "module-files"])
def test_argv_longer_than_the_sandbox_takes_is_refused(tools, stub, files):
    # A run with files takes no more of bubblewrap's arguments than one without.
    most = max_words(tools, stub)
    count = ["/bin/sh", "-c", 'echo "$#"', "sh"]
    extra = {"files_in": {"x": 0}, "files_out": ["x"]} if files else {}

    def words(n):
        proc, end = spawn()
        request = {"argv": count + ["a"] * (n - len(count)), "timeout_s": 10, **extra}
        if tools:
            request["tools"] = True
        if stub:
            request["stub_python"] = STUB
        return drive(proc, end, request)

    ok = words(most)
    assert ok.out == f"{most - len(count)}\n".encode(), ok.err
    r = words(most + 1)
    assert r.raw == frame({"detail": f"argv: at most {most} words", "error": "bad_request"})
    assert r.status == 2


def test_large_legal_answers_wait_for_a_program_that_reads_later(no_tool_directory_left):
    size = 250000

    def big(call):
        return {"tool_result": {"call_id": call["call_id"], "ok": True, "result": "r" * size}}

    code = RAW + """
c = conn(); hello(c)
for i in range(3):
    send(c, {"tool_call": {"call_id": "c%d" % i, "tool": "t", "args": {}}})
time.sleep(2)  # not reading while all three answers arrive
c.settimeout(None)
def exactly(n):
    data = b""
    while len(data) < n:
        data += c.recv(n - len(data))
    return data
def answer():
    return json.loads(exactly(struct.unpack(">I", exactly(4))[0]))
print([len(answer()["tool_result"]["result"]) for _ in range(3)])
"""
    r = run(["/usr/bin/python3", "-c", code], tools=True, handler=big, timeout_s=20)
    assert "protocol_error" not in r.result, r.result
    assert r.out == f"[{size}, {size}, {size}]\n".encode()


@pytest.mark.parametrize("option", ["--describe", "--print-units"])
def test_report_that_cannot_be_written_is_a_failure(option):
    with open("/dev/full", "w") as full:
        done = subprocess.run([RUNNER, option], stdout=full, stderr=subprocess.PIPE, timeout=10)
    assert done.returncode == 125
    what = "writing the report" if option == "--describe" else "writing the units"
    assert done.stderr == f"ostrel-run-exec: {what}: No space left on device\n".encode()
