"""Bad input, faults and vanishing peers: the runner neither crashes, hangs,
leaks nor lets the program out."""
import glob
import json
import os
import struct
import textwrap
import time

import pytest

from orvo import RAW, STUB, drive, frame, no_process_with, run, spawn


@pytest.fixture
def leftovers():
    """Fails the test when a tool directory or a process of its runs stays behind."""
    before = set(glob.glob("/tmp/ostrel-tools-*"))
    marker = f"{os.getpid() % 1000}.{time.monotonic_ns() % 10**9}"
    yield marker
    assert set(glob.glob("/tmp/ostrel-tools-*")) <= before
    assert no_process_with(marker)


@pytest.mark.parametrize("tools", [False, True])
def test_orvo_vanishing_mid_output(leftovers, tools):
    proc, end = spawn()

    def vanish(f, end):
        if f.get("stream") == "out":
            end.close()
            raise EOFError

    request = {"argv": ["/bin/sh", "-c", f"while :; do echo {leftovers}; done"], "timeout_s": 30}
    if tools:
        request["tools"] = True
    with pytest.raises(EOFError):
        drive(proc, end, request, on_frame=vanish)
    assert proc.wait(timeout=10) == 3


def test_orvo_vanishing_with_tool_calls_open(leftovers):
    proc, end = spawn()

    def vanish(f, end):
        if "tool_call" in f:
            end.close()
            raise EOFError

    code = f"import ostrel, time; ostrel.call('t', marker='{leftovers}'); time.sleep(30)"
    with pytest.raises(EOFError):
        drive(proc, end, {"argv": ["/usr/bin/python3", "-c", code, leftovers], "timeout_s": 40, "tools": True,
                          "stub_python": STUB}, handler=None, on_frame=vanish)
    assert proc.wait(timeout=10) == 3


def test_orvo_vanishing_before_the_request(leftovers):
    proc, end = spawn()
    end.send(frame({"argv": ["x"]})[:7])
    end.close()
    assert proc.wait(timeout=10) == 2


@pytest.mark.parametrize(
    "script, timeout_s, result",
    [
        ("sleep 1; exit 3", 5, {"exit": 3, "timed_out": False, "truncated": False}),
        ("sleep 30", 1, {"exit": 137, "timed_out": True, "truncated": False}),
    ],
)
def test_program_closing_its_output_early_is_still_waited_for(leftovers, script, timeout_s, result):
    r = run(["/bin/sh", "-c", f"echo start; exec >&- 2>&-; {script}", leftovers], timeout_s=timeout_s)
    assert r.out == b"start\n"
    assert r.result == result
    assert 0.9 < r.elapsed < timeout_s + 1.5


def test_many_connections_and_half_frames_leave_the_channel_working(leftovers):
    code = RAW + textwrap.dedent(
        """
        main = conn(); print(hello(main))
        for i in range(300):
            c = conn()
            if i % 3 == 0:
                c.sendall(b"\\x00\\x00")                      # half a prefix
            elif i % 3 == 1:
                c.sendall(struct.pack(">I", 100) + b'{"hel')  # half a frame
            c.close()
        # A hello of exactly 65536 bytes is taken.
        pad = 65536 - len(json.dumps({"hello": {"nonce": NONCE, "pad": ""}}))
        send(main, {"hello": {"nonce": NONCE, "pad": "x" * pad}})
        print(recv(main, 5))
        send(main, {"tool_call": {"call_id": "last", "tool": "t", "args": {}}})
        print(recv(main, 5)["tool_result"]["ok"])
        """
    )
    r = run(["/usr/bin/python3", "-c", code, leftovers], tools=True, timeout_s=30)
    assert r.out.decode().splitlines() == ["{'hello': 'ok'}", "{'hello': 'ok'}", "True"]
    assert r.result == {"exit": 0, "timed_out": False, "truncated": False, "tool_calls": 1}


def test_garbage_from_the_program_ends_the_run_with_its_error(leftovers):
    code = RAW + "c = conn(); c.sendall(struct.pack('>I', 4) + b'\\xff\\xfe{}'); time.sleep(30)"
    r = run(["/usr/bin/python3", "-c", code, leftovers], tools=True, timeout_s=30)
    assert r.result["protocol_error"] == "tool_protocol: frame is not a JSON object"
    assert r.elapsed < 10


def test_orvo_frame_at_the_limit_is_delivered(leftovers):
    sent = {}

    def big(call):
        text = json.dumps({"tool_result": {"call_id": call["call_id"], "ok": True, "result": ""}},
                          separators=(",", ":"))
        sent["size"] = 262144 - len(text)
        payload = text.replace('"result":""', '"result":"' + "r" * sent["size"] + '"').encode()
        assert len(payload) == 262144
        return struct.pack(">I", len(payload)) + payload

    code = "import ostrel; print(len(ostrel.call('t')))"
    r = run(["/usr/bin/python3", "-c", code, leftovers], tools=True, stub=STUB, handler=big)
    assert r.out == f"{sent['size']}\n".encode()
    assert "protocol_error" not in r.result
