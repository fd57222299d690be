"""The orvo-side library ostrel_orvo against the real runner: spawned, and
behind sockets as systemd's socket activation serves them."""
import asyncio
import base64
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

import pytest

from orvo import RUNNER, SOURCE, STUB
from slots import slot

sys.path.insert(0, os.path.join(SOURCE, "python"))
import ostrel_orvo  # noqa: E402
from ostrel_orvo import OrvoError, Pool, RunFailed, RunnerLost, RunRefused, SlotBusy, ToolError  # noqa: E402

PY = "/usr/bin/python3"


def run(argv, timeout_s=10, **kw):
    return ostrel_orvo.run(argv, timeout_s, runner=RUNNER, **kw)


def test_output_streams_in_order():
    seen = []
    code = "import sys, time\nfor i in range(3):\n    print(i, flush=True); sys.stderr.write(f'e{i}\\n'); sys.stderr.flush(); time.sleep(0.05)"
    r = run([PY, "-c", code], on_output=lambda stream, data: seen.append((stream, data)))
    assert seen == [("out", b"0\n"), ("err", b"e0\n"), ("out", b"1\n"), ("err", b"e1\n"), ("out", b"2\n"), ("err", b"e2\n")]
    assert (r.stdout, r.stderr) == (b"", b"")  # taken by the callback


@pytest.mark.parametrize(
    "argv, timeout_s, fields",
    [
        (["/bin/sh", "-c", "echo hi; echo oh >&2; exit 3"], 10,
         dict(exit=3, timed_out=False, truncated=False, stdout=b"hi\n", stderr=b"oh\n", tool_calls=0, ok=False)),
        (["/bin/sleep", "5"], 1, dict(exit=137, timed_out=True, ok=False)),
        (["/bin/sleep", "5"], 0.2, dict(returncode=137, timed_out=True)),  # rounded up to 1 s
        ([PY, "-c", "import sys; sys.stdout.write('x' * 1048577)"], 10, dict(exit=0, truncated=True)),
        (["/bin/true"], 10, dict(exit=0, ok=True, killed=None, protocol_error=None, usage=None)),
    ],
    ids=["exit-and-streams", "time-out", "fraction", "truncated", "plain"],
)
def test_result_fields(argv, timeout_s, fields):
    r = run(argv, timeout_s)
    assert {k: getattr(r, k) for k in fields} == fields
    assert 0 < r.elapsed < timeout_s + 5


def test_usage_is_a_typed_record():
    r = run([PY, "-c", "print('x' * 9)"], usage=True)
    assert isinstance(r.usage, ostrel_orvo.Usage)
    assert r.usage.output_bytes == 10 and r.usage.wall_ms > 0
    assert isinstance(r.usage.cpu_lower_bound, bool)  # a runner started by hand as root has a cgroup of the run's own where it may make one
    for bad in ({"wall_ms": "1"}, {"cpu_lower_bound": 1}, []):
        with pytest.raises(ostrel_orvo.FrameError):
            ostrel_orvo.Usage.from_frame(bad)
    own = {k: v for k, v in vars(r.usage).items() if v is not None}
    assert ostrel_orvo.Usage.from_frame({**own, "cpu_lower_bound": False}).cpu_lower_bound is False


TOOLS_PROGRAM = """
import ostrel
for tool, args in [("add", {"a": 2, "b": 3}), ("later", {"x": "y"}), ("picky", {}), ("broken", {}), ("nope", {})]:
    try:
        print(tool, "ok", ostrel.call(tool, **args))
    except ostrel.OstrelToolError as e:
        print(tool, "error", e.error, e.detail)
"""


def test_tools_sync_async_errors_and_unknown():
    async def later(x):
        await asyncio.sleep(0.01)
        return {"echo": x}

    def picky():
        raise ToolError("not_allowed", "picky says no")

    def broken():
        raise RuntimeError("boom")

    tools = {"add": lambda a, b: a + b, "later": later, "picky": picky, "broken": broken}
    r = run([PY, "-c", TOOLS_PROGRAM], tools=tools, tool_module=STUB)
    assert r.stdout.decode().splitlines() == [
        "add ok 5",
        "later ok {'echo': 'y'}",
        "picky error not_allowed picky says no",
        "broken error tool_failed RuntimeError: boom",
        "nope error no_handler no tool named 'nope'",
    ], r.stderr
    assert r.tool_calls == 5


HOSTILE_CALLS = """
import ostrel, sys
calls = [("nan", {}), ("raise_long", {"key": "k" * 60000}), ("deep", {}), ("long_detail", {}), ("bad_str", {}),
         ("exits", {}), ("a_set", {}), ("read", {"path": "x", "root": "/"}), ("read", {"path": "x", "mode": 1}),
         ("read", {}), ("read", {"path": "x"}), ("anything", {"root": "/", "z": 1}), ("anything", {"x": 2})]
for tool, args in calls:
    try:
        print(tool, "ok", repr(ostrel.call(tool, **args))[:40])
    except ostrel.OstrelToolError as e:
        n = len(str(e.detail).encode())
        print(tool, e.error, n if n > 1000 else "short", str(e.detail)[:30])
"""


class BadStr(Exception):
    def __str__(self):
        raise RuntimeError("no text for you")


def test_every_call_gets_one_answer_within_bounds():
    """Whatever a tool returns or raises, and whatever arguments a program
    sends, the call is answered and the run goes on."""
    deep = []
    for _ in range(100000):
        deep = [deep]

    def raise_long(key):
        raise KeyError(key)

    def bad_str():
        raise BadStr()

    def long_detail():
        raise ToolError("too_long", "d" * 100000)

    def read(path, root="/srv"):
        return f"{root}/{path}"

    def anything(x, root="/srv", **rest):
        return [x, root, sorted(rest)]

    tools = {"nan": lambda: float("nan"), "raise_long": raise_long, "deep": lambda: deep, "long_detail": long_detail,
             "bad_str": bad_str, "exits": lambda: sys.exit(3), "a_set": lambda: {1}, "read": read,
             "anything": anything}
    r = run([PY, "-c", HOSTILE_CALLS], 20, tools=tools, tool_module=STUB)
    assert r.ok and r.protocol_error is None, (r.stderr, r.protocol_error)
    assert r.stdout.decode().splitlines() == [
        "nan tool_failed short the result cannot be sent: Out",
        "raise_long tool_failed 4096 KeyError: 'kkkkkkkkkkkkkkkkkkk",
        "deep tool_failed short the result cannot be sent: it ",
        "long_detail too_long 4096 dddddddddddddddddddddddddddddd",
        "bad_str tool_failed short BadStr: <unprintable BadStr>",
        "exits tool_failed short SystemExit: 3",
        "a_set tool_failed short the result cannot be sent: Obj",
        "read bad_args short unexpected argument 'root'",
        "read bad_args short unexpected argument 'mode'",
        "read bad_args short missing argument 'path'",
        "read ok '/srv/x'",
        "anything bad_args short unexpected argument 'root'",
        "anything ok [2, '/srv', []]",
    ]


STUCK_CALLS = """
import sys, threading, ostrel
def call():
    with ostrel.Channel() as c:
        print(c.call(sys.argv[1]), flush=True)
threads = [threading.Thread(target=call) for _ in range(int(sys.argv[2]))]
for t in threads: t.start()
for t in threads: t.join()
"""


def test_stuck_plain_tools_are_abandoned_and_starve_no_other_run():
    """Plain tools that never return hold neither their own run past its
    time limit nor the threads of another run."""
    release = threading.Event()

    def stuck():
        release.wait(25)

    tools = {"stuck": stuck, "add": lambda a, b: a + b}

    async def three():
        hostile = [ostrel_orvo.run_async([PY, "-c", STUCK_CALLS, "stuck", "4"], 3, tools=tools, tool_module=STUB,
                                         runner=RUNNER) for _ in range(2)]
        honest = ostrel_orvo.run_async([PY, "-c", "import ostrel; print(ostrel.call('add', a=2, b=3))"], 10,
                                       tools=tools, tool_module=STUB, runner=RUNNER)
        return await asyncio.gather(*hostile, honest)

    try:
        start = time.monotonic()
        *hostile, honest = asyncio.run(three())
        took = time.monotonic() - start
        assert [r.timed_out for r in hostile] == [True, True]
        assert (honest.exit, honest.stdout) == (0, b"5\n"), honest
        assert took < 20, "the runs waited for their stuck tools"
    finally:
        release.set()


def test_async_on_output_is_awaited():
    seen = []

    async def on_output(stream, data):
        await asyncio.sleep(0)
        seen.append((stream, data))

    r = run(["/bin/echo", "hi"], on_output=on_output)
    assert (r.exit, seen) == (0, [("out", b"hi\n")])


def test_check_raises_for_a_run_that_failed():
    assert run(["/bin/true"]).check().returncode == 0
    with pytest.raises(RunFailed, match="exited with status 3") as e:
        run(["/bin/sh", "-c", "echo out; exit 3"], check=True)
    assert isinstance(e.value, OrvoError) and (e.value.result.exit, e.value.result.stdout) == (3, b"out\n")
    with pytest.raises(RunFailed, match="time limit"):
        run(["/bin/sleep", "5"], 1).check()


def test_output_as_an_async_stream():
    async def main():
        r = await ostrel_orvo.start(["/bin/sh", "-c", "echo a; echo b >&2; exit 4"], 10, runner=RUNNER)
        return [event async for event in r], await r.wait()

    events, result = asyncio.run(main())
    assert events == [("out", b"a\n"), ("err", b"b\n")] and events[0].stream == "out"
    assert (result.exit, result.stdout) == (4, b"")


# Prints past the output's 1 MiB, then raises: the runner sends what the cap
# held back of standard error's end after it, so the traceback arrives.
FLOOD_THEN_RAISE = [PY, "-c", "import sys; sys.stdout.write('x' * 2000000); sys.stdout.flush(); 1 / 0"]


def flood_then_raise(way):
    """The run's exit, truncated and standard error, taken through `way`."""
    if way == "run":
        r = run(FLOOD_THEN_RAISE)
        return r.exit, r.truncated, r.stderr
    if way == "on_line":
        err = []
        r = run(FLOOD_THEN_RAISE, on_line=lambda stream, line: err.append(line) if stream == "err" else None)
        return r.exit, r.truncated, "\n".join(err).encode()

    async def main():
        async with await ostrel_orvo.start(FLOOD_THEN_RAISE, 10, runner=RUNNER) as r:
            err = b"".join([data async for stream, data in r if stream == "err"])
            result = await r.wait()
        return result.exit, result.truncated, err
    return asyncio.run(main())


@pytest.mark.parametrize("way", ["run", "on_line", "start"])
def test_the_stderr_tail_after_a_flood_reaches_every_way(way):
    exit, truncated, err = flood_then_raise(way)
    assert (exit, truncated) == (1, True)
    assert err.rstrip().endswith(b"ZeroDivisionError: division by zero"), err[-300:]


def test_empty_tools_give_the_channel_without_handlers():
    r = run([PY, "-c", "import os; print('OSTREL_TOOL_NONCE' in os.environ)"], tools={})
    assert (r.exit, r.stdout) == (0, b"True\n"), r.stderr


def test_protocol_error_is_a_field():
    code = ("import os, socket, struct\ns = socket.socket(socket.AF_UNIX); s.connect('/run/ostrel/tools.sock')\n"
            "p = b'{\"hello\":{\"nonce\":\"' + os.environ['OSTREL_TOOL_NONCE'].encode() + b'\"}}'\n"
            "s.sendall(struct.pack('>I', len(p)) + p); s.recv(100)\n"
            "p = b'{\"bogus\":1}'; s.sendall(struct.pack('>I', len(p)) + p)\nimport time; time.sleep(5)")
    r = run([PY, "-c", code], tools={"unused": lambda: None})
    assert r.protocol_error == "tool_protocol: the program may send only hello and tool_call frames"
    assert not r.ok


@pytest.mark.parametrize(
    "argv, error, detail",
    [
        (["/bin/true"] + ["a"] * 9000, "bad_request", "argv: at most 8943 words"),
    ],
)
def test_refusal_is_an_exception(argv, error, detail):
    if os.path.lexists("/etc/ostrel"):
        detail = "argv: at most 8941 words"
    with pytest.raises(RunRefused) as e:
        run(argv)
    assert (e.value.error, e.value.detail) == (error, detail)


def test_requests_the_runner_would_refuse_are_caught_here():
    for argv, timeout_s in [([], 5), (["a\0b"], 5), (["/bin/true"], 0), (["/bin/true"], 51), ("/bin/true", 5),
                            (["/bin/true"], 50.01), (["/bin/true"], float("nan")), (["/bin/true"], True)]:
        with pytest.raises(ValueError):
            run(argv, timeout_s)


FAKE = """#!/bin/sh
# sends "started", then goes away
printf '\\000\\000\\000\\020{"started":true}'
exec sleep 0.2
"""


def test_runner_vanishing_is_an_exception(tmp_path):
    with pytest.raises(RunnerLost, match="before answering"):
        ostrel_orvo.run(["/bin/true"], 5, runner="/bin/true")
    fake = tmp_path / "vanishing-runner"
    fake.write_text(FAKE)
    fake.chmod(0o755)
    with pytest.raises(RunnerLost, match="before its result frame"):
        ostrel_orvo.run(["/bin/true"], 5, runner=str(fake))


def busy_slot(path, hold=False):
    """A slot that drops every connection, as systemd does while busy, or
    with `hold` keeps it open and says nothing. The listener, and a list
    that grows by one per connection."""
    listener = socket.socket(socket.AF_UNIX)
    listener.bind(path)
    listener.listen(16)
    seen = []

    def drop():
        while True:
            try:
                c, _ = listener.accept()
            except OSError:
                return
            seen.append(c)
            if not hold:
                c.close()

    threading.Thread(target=drop, daemon=True).start()
    return listener, seen


def test_pool_of_two_slots_under_four_runs():
    with tempfile.TemporaryDirectory() as d:
        paths = [os.path.join(d, f"slot{n}.sock") for n in range(2)]
        procs = [slot(p) for p in paths]
        try:
            pool = Pool(paths, wait_s=30)

            async def four():
                return await asyncio.gather(*(pool.run_async([PY, "-c", f"import time; time.sleep(0.6); print({n})"], 10)
                                              for n in range(4)))

            start = time.monotonic()
            results = asyncio.run(four())
            took = time.monotonic() - start
            assert sorted(r.stdout for r in results) == [b"0\n", b"1\n", b"2\n", b"3\n"]
            assert took >= 1.2  # two at a time: two rounds of 0.6 s
        finally:
            for p in procs:
                p.terminate()
                p.wait()


def test_pool_passes_a_busy_slot_and_gives_up_in_time():
    with tempfile.TemporaryDirectory() as d:
        busy, free = os.path.join(d, "busy.sock"), os.path.join(d, "free.sock")
        listener, _ = busy_slot(busy)
        proc = slot(free)
        try:
            r = Pool([busy, free], wait_s=10).run(["/bin/echo", "through"], 5)
            assert r.stdout == b"through\n"
            start = time.monotonic()
            with pytest.raises(SlotBusy):
                Pool([busy], wait_s=1).run(["/bin/true"], 5)
            assert time.monotonic() - start < 3
        finally:
            listener.close()
            proc.terminate()
            proc.wait()


def test_pool_tries_each_slot_and_backs_off():
    with tempfile.TemporaryDirectory() as d:
        busy, silent, free = (os.path.join(d, f"{n}.sock") for n in ("busy", "silent", "free"))
        listener, drops = busy_slot(busy)
        quiet, _ = busy_slot(silent, hold=True)
        proc = slot(free)
        try:
            # wait_s=0: each slot once, the free one last
            assert Pool([busy, free], wait_s=0).run(["/bin/echo", "once"], 5).stdout == b"once\n"
            assert len(drops) == 1
            # a slot that accepts and says nothing is passed over
            start = time.monotonic()
            assert Pool([silent, free], answer_s=1).run(["/bin/echo", "past"], 5).stdout == b"past\n"
            assert time.monotonic() - start < 5
            # each round over busy slots pauses longer, up to 1 s
            with pytest.raises(SlotBusy, match="closed the connection before answering"):
                Pool([busy], wait_s=3).run(["/bin/true"], 5)
            assert len(drops) - 1 <= 10
        finally:
            for s in (listener, quiet):
                s.close()
            proc.terminate()
            proc.wait()


def test_a_slot_is_silent_only_once_the_files_are_sent():
    # A runner that starts late on a busy host takes 2 MiB of files after
    # answer_s has passed: its silence is counted from the last file frame.
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "late.sock")
        listener = socket.socket(socket.AF_UNIX)
        listener.bind(path)
        listener.listen()
        late = [PY, "-c", f"import os, time; time.sleep(2); os.execv({RUNNER!r}, [{RUNNER!r}, '--socket-protocol'])"]
        procs = []

        def serve():
            conn, _ = listener.accept()
            procs.append(subprocess.Popen(late, stdin=conn, stdout=conn))
            conn.close()

        server = threading.Thread(target=serve)
        server.start()
        try:
            data = os.urandom(2 << 20)
            r = Pool([path], answer_s=1, wait_s=0).run(["/usr/bin/cmp", "f", "g"], 10, files={"f": data, "g": data})
            assert (r.exit, r.stderr) == (0, b"")
        finally:
            server.join(timeout=10)
            listener.close()
            for p in procs:
                p.wait(timeout=20)


def test_pool_is_shared_by_threads():
    """One slot, two threads: the runs take turns."""
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "slot.sock")
        proc = slot(path)
        try:
            pool = Pool([path])
            results = []

            def one(n):
                results.append(pool.run([PY, "-c", f"import time; time.sleep(0.5); print({n})"], 10))

            threads = [threading.Thread(target=one, args=(n,)) for n in range(2)]
            start = time.monotonic()
            for t in threads:
                t.start()
            for t in threads:
                t.join(60)
            assert sorted(r.stdout for r in results) == [b"0\n", b"1\n"]
            assert time.monotonic() - start >= 1.0
        finally:
            proc.terminate()
            proc.wait()


def test_example_orvo_runs_through_a_pool():
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "slot.sock")
        proc = slot(path)
        try:
            p = subprocess.run([PY, os.path.join(SOURCE, "examples/orvo.py"), "--slot", path],
                               capture_output=True, text=True, timeout=60)
        finally:
            proc.terminate()
            proc.wait()
    lines = p.stdout.splitlines()
    assert lines[:3] == ["2 + 3 = 5", "weather: {'city': 'Lisbon', 'max_c': 19, 'sky': 'clear'}",
                         "refused: unknown_city no weather for Atlantis"], p.stderr
    assert lines[3].startswith("-- exit 0, 3 tool calls, ")
    assert p.returncode == 0


def test_files_in_and_out():
    data = bytes(range(256)) * 1200  # more than one frame each way
    r = run(["/bin/sh", "-c", "cp in/data.bin copy.bin && mkdir d && ln -s /etc/passwd link"],
            files={"in/data.bin": data, "empty": b""}, collect=["copy.bin", "empty", "d", "link", "nope"])
    assert r.ok
    assert r.files == {"copy.bin": data, "empty": b""}
    assert r.file_errors == {"d": ostrel_orvo.FileError.NOT_A_REGULAR_FILE,
                             "link": ostrel_orvo.FileError.NOT_A_REGULAR_FILE,
                             "nope": ostrel_orvo.FileError.MISSING}


def test_file_frames_are_made_as_the_format_makes_them():
    # The files' frames are put together by hand, one at a time while they
    # are sent: byte for byte what the frame encoder makes, for names that
    # need JSON escapes, and taken by the runner.
    from ostrel_orvo import bounds, client, frames

    files = {'say "hi".txt': os.urandom(client.FILE_CHUNK * 2 + 5), "ünï/cödé ß": b"x", "empty": b""}
    plan = client.make_plan(["/bin/true"], 5, files=files)
    expected = [frames.encode({"data": base64.b64encode(data[at : at + client.FILE_CHUNK]).decode(), "file": path},
                              bounds.ORVO_FRAME_LIMIT)
                for path, data in files.items() for at in range(0, len(data), client.FILE_CHUNK)]
    assert list(plan.file_frames()) == expected
    r = run(["/bin/true"], files=files, collect=list(files))
    assert r.ok and r.files == files


def test_the_stream_stays_non_blocking_while_files_are_sent():
    # More files than the socket takes at once: whatever waits for the
    # runner to take them must leave the connection's descriptor
    # non-blocking, or a tool answer written to a runner that reads slowly
    # would stop the event loop.
    import fcntl

    from ostrel_orvo import client

    seen = []

    async def go():
        conn = await client.Connection.spawn(RUNNER)
        flags = lambda: fcntl.fcntl(conn.sock.fileno(), fcntl.F_GETFL)  # noqa: E731
        plan = client.make_plan(["/bin/sh", "-c", "wc -c < big"], 10, files={"big": b"x" * (4 << 20)},
                                on_output=lambda stream, chunk: seen.append(flags() & os.O_NONBLOCK))
        try:
            return await client.run_on(conn, plan)
        finally:
            await conn.close()

    r = asyncio.run(go())
    assert r.ok and seen and all(seen)


@pytest.mark.parametrize("size", [1, 300000], ids=["sent at once", "more than the socket takes at once"])
def test_files_the_runner_refuses(size):
    with pytest.raises(RunRefused) as e:
        run(["/bin/true"], files={"../escape": b"x" * size})
    assert (e.value.error, e.value.detail) == ("bad_request", 'files_in: "../escape": no . or .. component')
    with pytest.raises(ValueError):
        run(["/bin/true"], collect="one-path-not-a-list")


def test_executable_files_and_patterns_through_the_runner():
    script = "#!/bin/sh\nmkdir -p plots/deep && echo a > plots/a.png && echo b > plots/deep/b.png && echo c > 'my data.csv'\n"
    r = run(["/work/make.sh"], files={"make.sh": ostrel_orvo.File(script, executable=True), "note.txt": "über"},
            collect=["plots/", "*.csv", "*.nothing", "note.txt"])
    assert r.ok, r.stderr
    assert r.files == {"plots/a.png": b"a\n", "plots/deep/b.png": b"b\n", "my data.csv": b"c\n",
                       "note.txt": "über".encode()}
    assert r.file_errors == {"*.nothing": ostrel_orvo.FileError.MISSING}


def test_a_limit_the_run_cannot_hold_is_refused_not_ignored():
    # This runner, started by hand, either holds the limit in a cgroup of
    # the run's own or refuses the run, saying which limit and why.
    code = "import sys; b = bytearray(96 << 20); print('held', len(b))"
    try:
        r = run([PY, "-c", code], memory_mb=64, tasks=8)
    except RunRefused as e:
        assert e.error == "helper_failed" and e.detail.startswith("limits: memory_mb: "), e.detail
    else:
        assert r.killed == "memory_limit" and b"held" not in r.stdout


def reference_depth(text):
    """The plain character walk the frames module's depth must agree with."""
    depth = deepest = 0
    in_string = escaped = False
    for c in text:
        if in_string:
            escaped, in_string = (False, True) if escaped else (c == "\\", c != '"')
        elif c == '"':
            in_string = True
        elif c in "[{":
            depth += 1
            deepest = max(deepest, depth)
        elif c in "]}":
            depth -= 1
    return deepest


DEPTH_CASES = {
    "flat": '{"a":1}',
    "at the bound": "[" * 256 + "]" * 256,
    "past it": "[" * 257 + "]" * 257,
    "brackets in a string": '{"a":"[[[{{{"}',
    "escaped quote": '{"a":"\\"[[","b":[[1]]}',
    "escaped backslash then quote": '{"a":"\\\\","b":[[[]]]}',
    "a string that never ends": '{"a":"[[[' + "[" * 300,
    "many brackets in strings, few outside": '{"d":"' + "[" * 300 + '"}',
    "an object at the bound": '{"a":' + "[" * 255 + "]" * 255 + "}",
    "an object past it": '{"a":' + "[" * 256 + "]" * 256 + "}",
    "past the parser's own recursion bound": "[" * 100000 + "]" * 100000,
}


@pytest.mark.parametrize("case", DEPTH_CASES)
def test_frame_depth_is_judged_as_the_runner_judges_it(case):
    from ostrel_orvo import frames

    text = DEPTH_CASES[case]
    assert frames.nesting_depth(text) == reference_depth(text)
    assert frames.nests_deeper_than(text, frames.MAX_DEPTH) == (reference_depth(text) > frames.MAX_DEPTH)
    payload = text.encode()
    reader = frames.FrameReader()
    reader.feed(len(payload).to_bytes(4, "big") + payload)
    if reference_depth(text) > frames.MAX_DEPTH:
        with pytest.raises(frames.FrameError, match="nests deeper"):
            reader.frames()
    elif text.startswith("{") and text.endswith("}"):
        assert reader.frames() == [json.loads(text)]


PLAIN_CASES = {
    # payload: whether the reader takes it without the JSON parser
    b'{"data":"QUJD","file":"f"}': True,
    b'{"data":"QUJD","stream":"out"}': True,
    b'{"data":"","file":"empty"}': True,
    '{"data":"QUJD","file":"ünï cödé/ß"}'.encode(): True,
    b'{"data":"QUJD","file":"a\\"b"}': False,  # an escaped quote in the name
    b'{"data":"QUJD","file":"a\\u0041"}': False,  # an escape the parser resolves
    b'{"data":"QU\\/D","file":"f"}': False,  # an escaped character in the data
    b'{"data":"QUJD","file":"a\tb"}': False,  # a control character: no JSON at all
    b'{"data":"QUJ","file":"f"}': False,  # Base64 that is not whole
    b'{"data":"QUJD","file":"\xff"}': False,  # a name that is not UTF-8
    b'{"data":"QUJD","file":"}': False,  # no name at all
    b'{"data":"QUJD","file":"f","x":1}': False,
    b'{"file":"f","data":"QUJD"}': False,
    b'{"data":"QUJD","tool_call":"x"}': False,
}


@pytest.mark.parametrize("payload", PLAIN_CASES)
def test_a_data_frame_in_the_runners_layout_reads_as_the_parser_reads_it(payload):
    # Stream and file frames laid out as the runner writes them skip the
    # JSON parser; whatever the shortcut takes must be what the parser
    # makes of it, and anything else must reach the parser unchanged.
    from ostrel_orvo import frames

    reader = frames.FrameReader()
    reader.feed(len(payload).to_bytes(4, "big") + payload)
    try:
        got = reader.frames()
    except frames.FrameError as e:
        got = e
    plain = frames.plain_data_frame(bytearray(payload), 0, len(payload))
    assert (plain is not None) == PLAIN_CASES[payload]
    if plain is not None:
        parsed = json.loads(payload)
        assert got == [plain]
        assert (plain.key, plain.name, plain.data) == (
            next(k for k in parsed if k != "data"), parsed[plain.key], base64.b64decode(parsed["data"]))
    else:
        assert not any(isinstance(f, frames.DataFrame) for f in (got if isinstance(got, list) else []))


def test_a_large_file_frame_is_decoded_without_a_walk_of_its_text():
    # 32 MiB of files come as 256 frames of 128 KiB: the depth check must
    # not cost a Python loop over every character of each.
    from ostrel_orvo import frames

    frame = frames.encode({"data": "A" * (1 << 20), "file": "f"}, 4 << 20)
    start = time.process_time()
    for _ in range(32):
        reader = frames.FrameReader(4 << 20)
        reader.feed(frame)
        assert len(reader.frames()) == 1
    assert time.process_time() - start < 1.0
