"""Tool calls end to end: a Python program in the real sandbox, the runner's
relay, and this orvo answering."""
import glob
import json
import os
import re
import signal
import subprocess
import textwrap
import time

import pytest

from orvo import RAW, RUNNER, STUB, drive, frame, processes_with, run, spawn

@pytest.fixture(autouse=True)
def no_tool_directory_left():
    before = set(glob.glob("/tmp/ostrel-tools-*"))
    yield
    assert set(glob.glob("/tmp/ostrel-tools-*")) <= before


def py(code, **kw):
    return run(["/usr/bin/python3", "-c", RAW + textwrap.dedent(code)], tools=True, stub=STUB, **kw)


def test_program_calls_a_tool_through_the_module():
    r = py(
        """
        import ostrel
        print(ostrel.call("add", a=1, b=[2, "é"]))
        print(ostrel.call("add", a=3))
        """
    )
    assert r.result == {"exit": 0, "timed_out": False, "truncated": False, "tool_calls": 2}
    first = r.tool_calls[0]
    assert list(first) == ["args", "call_id", "tool"]
    assert first["tool"] == "add" and first["args"] == {"a": 1, "b": [2, "é"]}
    assert re.fullmatch(r"[A-Za-z0-9._-]{1,64}", first["call_id"])
    assert r.tool_calls[1]["call_id"] != first["call_id"]
    # As the runner relays it: one member, keys sorted, raw UTF-8.
    expected = b'{"tool_call":{"args":{"a":1,"b":[2,"\xc3\xa9"]},"call_id":"%s","tool":"add"}}' % first["call_id"].encode()
    assert expected in r.raw
    assert r.out.decode().splitlines() == [
        "{'args': {'a': 1, 'b': [2, 'é']}, 'tool': 'add'}",
        "{'args': {'a': 3}, 'tool': 'add'}",
    ]


def test_environment_and_read_only_tool_directory():
    r = py(
        """
        print(len(NONCE), set(NONCE) <= set("0123456789abcdef"))
        print(os.environ["PYTHONPATH"], os.environ["PATH"])
        print(sorted(os.listdir("/run/ostrel")))
        try:
            open("/run/ostrel/x", "w")
        except OSError as e:
            print(e.errno)
        """
    )
    assert r.out.decode().splitlines() == [
        "64 True",
        "/run/ostrel /run/ostrel/bin:/usr/bin:/bin",
        "['bin', 'ostrel.py', 'tools.sock']",
        "30",
    ]


def test_tools_without_stub_has_only_the_socket():
    r = run(["/bin/sh", "-c", 'ls /run/ostrel; echo "$PATH"; echo "${PYTHONPATH-unset}"'], tools=True)
    assert r.out.decode().splitlines() == ["tools.sock", "/usr/bin:/bin", "unset"]
    assert r.result["tool_calls"] == 0


def failing_handler(call):
    if call["tool"] == "deny":
        return {"tool_result": {"call_id": call["call_id"], "ok": False, "error": "not_allowed", "detail": "no"}}
    return {"tool_result": {"call_id": call["call_id"], "ok": True, "result": call["args"]}}


@pytest.mark.parametrize(
    "args, status, out, err",
    [
        (["echo", "x=1", "y=a=b", "z="], 0, '{"x": "1", "y": "a=b", "z": ""}\n', ""),
        (["echo", "x=1", "x=2"], 0, '{"x": "2"}\n', ""),
        (["echo", ' {"n": 1, "l": [1]}'], 0, '{"l": [1], "n": 1}\n', ""),
        (["echo"], 0, "{}\n", ""),
        (["echo", "{oops"], 2, "", None),
        (["echo", "[1]"], 2, "", '{"error": "bad_argument", "detail": "expected key=value, got \'[1]\'"}\n'),
        (["echo", "a=1", "b"], 2, "", '{"error": "bad_argument", "detail": "expected key=value, got \'b\'"}\n'),
        (["echo", "=x"], 2, "", '{"error": "bad_argument", "detail": "expected key=value, got \'=x\'"}\n'),
        (["deny"], 3, "", '{"error": "not_allowed", "detail": "no"}\n'),
    ],
)
def test_tool_command(args, status, out, err):
    script = 'ostrel "$@"; echo "status $?"'
    r = run(["/bin/sh", "-c", script, "sh"] + args, tools=True, stub=STUB, handler=failing_handler)
    assert r.out.decode() == out + f"status {status}\n"
    if err is None:
        assert json.loads(r.err)["error"] == "bad_json"
    else:
        assert r.err.decode() == err


USAGE = (
    "usage: ostrel <tool> [key=value ...]      or      ostrel <tool> '{\"key\": value, ...}'\n"
    "\n"
    "Calls one Ostrel tool of this run and prints its result as JSON on stdout (exit 0).\n"
    "key=value arguments are STRINGS only; for a number, a list or an object use the JSON form.\n"
    'A refusal or failure prints {"error": ..., "detail": ...} as JSON on stderr and exits 3 - also\n'
    "when the tool channel is gone (error channel_unavailable or channel_closed), with distinct error\n"
    'codes so a program can tell "not allowed" from "the bridge is gone". Usage errors exit 2.\n'
)


def test_tool_command_usage_and_lost_channel():
    r = run(
        ["/bin/sh", "-c", "ostrel --help; echo $?; ostrel 2>&1; echo $?; OSTREL_TOOL_NONCE= ostrel t; echo $?"],
        tools=True,
        stub=STUB,
    )
    lines = r.out.decode()
    assert lines == USAGE + "0\n" + USAGE + "2\n" + "3\n"
    assert json.loads(r.err)["error"] == "channel_unavailable"


def test_results_go_to_the_connection_that_called():
    held = []

    def late(call):  # answer both calls, in the reverse order, once both arrived
        held.append(call)
        if len(held) < 2:
            return None
        return frame(failing_handler(held[1])) + frame(failing_handler(held[0]))

    r = py(
        """
        a, b = conn(), conn()
        hello(a); hello(b)
        send(a, {"tool_call": {"call_id": "A", "tool": "t", "args": {"who": "a"}}})
        send(b, {"tool_call": {"call_id": "B", "tool": "t", "args": {"who": "b"}}})
        print(recv(b, 5)["tool_result"]["result"], recv(a, 5)["tool_result"]["result"])
        """,
        handler=late,
    )
    assert r.out == b"{'who': 'b'} {'who': 'a'}\n"
    assert r.result["tool_calls"] == 2


def test_wrong_nonce_closes_only_that_connection():
    r = py(
        """
        good, bad = conn(), conn()
        print(hello(good), hello(bad, "0" * 64))
        send(good, {"tool_call": {"call_id": "x", "tool": "t", "args": {}}})
        print(recv(good, 5)["tool_result"]["ok"])
        """
    )
    assert r.out.decode().splitlines() == ["{'hello': 'ok'} None", "True"]


def test_ninth_connection_waits_for_a_free_place():
    r = py(
        """
        conns = [conn() for _ in range(8)]
        print([hello(c) == {"hello": "ok"} for c in conns].count(True))
        ninth = conn()
        send(ninth, {"hello": {"nonce": NONCE}})
        print(recv(ninth, 1.0))
        conns[3].close()
        print(recv(ninth, 5))
        """
    )
    assert r.out.decode().splitlines() == ["8", "timeout", "{'hello': 'ok'}"]


def test_connection_from_another_uid_is_closed_silently():
    outcome = {}

    def intrude(f, end):
        if f.get("stream") != "out" or outcome:
            return
        (d,) = [p for p in glob.glob("/tmp/ostrel-tools-*") if p not in before]
        os.chmod(d, 0o755)
        os.chmod(d + "/tools.sock", 0o777)
        code = (
            "import os, socket; os.setgid(65533); os.setuid(65533); s = socket.socket(socket.AF_UNIX);"
            f"s.connect('{d}/tools.sock'); s.settimeout(5); print(repr(s.recv(100)))"
        )
        done = subprocess.run(["/usr/bin/python3", "-c", code], capture_output=True, timeout=10)
        outcome["out"] = done.stdout + done.stderr
        (program,) = processes_with(word, "python3")
        os.kill(program, signal.SIGUSR1)  # the program's turn

    word = f"intruded-{time.monotonic_ns()}"
    before = set(glob.glob("/tmp/ostrel-tools-*"))
    r = py(
        f"""
        import signal
        signal.pthread_sigmask(signal.SIG_BLOCK, {{signal.SIGUSR1}})
        print("ready", flush=True)
        signal.sigtimedwait({{signal.SIGUSR1}}, 20)  # {word}
        c = conn()
        print(hello(c))
        """,
        on_frame=intrude,
    )
    assert outcome["out"] == b"b''\n", outcome
    assert r.out.decode().splitlines() == ["ready", "{'hello': 'ok'}"]


def test_program_that_never_reads_its_results_ends_the_run():
    # Calls keep coming, each answered with a quarter of a MiB: a handful
    # of answers fills what the runner holds for a connection, however slow
    # the runner (a refusal for too many open calls is an answer too).
    def big(call):
        return {"tool_result": {"call_id": call["call_id"], "ok": True, "result": "r" * 250000}}

    r = py(
        """
        c = conn(); hello(c)
        i = 0
        try:
            while True:
                send(c, {"tool_call": {"call_id": "c%d" % i, "tool": "t", "args": {}}})
                i += 1
                time.sleep(0.01)
        except OSError:  # the runner closed it: wait for the end
            time.sleep(60)
        """,
        handler=big,
        timeout_s=50,
    )
    assert r.result["protocol_error"] == "tool_protocol: the program does not read its tool results"
    assert r.result["exit"] == 137 and r.result["timed_out"] is False

@pytest.mark.parametrize(
    "reply, error",
    [
        ({"bogus": 1}, "tool_protocol: after the request the orvo may send only tool_result frames"),
        (b"\x00\x00\x00\x02[]", "tool_protocol: frame is not a JSON object"),
        (b"\x00\x04\x00\x01", "tool_protocol: frame of 262145 bytes exceeds 262144"),
    ],
)
def test_bad_orvo_frame_ends_the_run_with_a_result(reply, error):
    r = py(
        """
        import ostrel
        ostrel.call("t")
        time.sleep(30)
        """,
        handler=lambda call: reply,
    )
    assert r.status == 0
    assert r.result["protocol_error"] == error
    assert r.result["exit"] == 137 and r.result["tool_calls"] == 1


def test_program_frame_over_the_limit_ends_the_run():
    r = py(
        """
        c = conn(); hello(c)
        c.sendall(struct.pack(">I", 65537))
        time.sleep(30)
        """
    )
    assert r.result["protocol_error"] == "tool_protocol: frame of 65537 bytes exceeds 65536"


def test_orvo_gone_with_a_call_open():
    proc, end = spawn()

    def vanish(f, end):
        if "tool_call" in f:
            end.close_write()

    request = {"argv": ["/usr/bin/python3", "-c", "import ostrel; ostrel.call('t')"], "timeout_s": 20, "tools": True, "stub_python": STUB}
    r = drive(proc, end, request, handler=None, on_frame=vanish)
    assert r.status == 3
    assert "exit" not in r.frames[-1]


def test_tool_directory_removed_after_a_refusal(tmp_path):
    # The runner's /tmp is a 32 KiB tmpfs: the directory and socket fit, a
    # 49152-byte module does not, so the set-up fails half way.
    small = tmp_path / "tmp"
    small.mkdir()
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=32k", "none", str(small)], check=True)
    try:
        # The build tree may itself lie below /tmp: reach the runner through
        # a second mount before /tmp is covered.
        bin_dir = os.path.dirname(RUNNER)
        script = (f'mount --bind "{bin_dir}" /usr/local/src && mount --bind "{small}" /tmp && '
                  "exec /usr/local/src/ostrel-run-exec --socket-protocol")
        proc, end = spawn(["unshare", "-m", "--propagation", "private", "/bin/sh", "-c", script])
        r = drive(proc, end, {"argv": ["/bin/true"], "timeout_s": 5, "tools": True, "stub_python": "x" * 49152})
        assert r.status == 2
        assert r.frames == [{"detail": "tool stub: could not write ostrel.py", "error": "helper_failed"}]
        assert os.listdir(small) == []
    finally:
        subprocess.run(["umount", str(small)], check=True)
