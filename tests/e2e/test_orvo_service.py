"""The library as a service author uses it: visible parameters, the tool
module by default, errors that say what to do, subprocess's habits, output
by line, and what it sends for the members of newer runners."""
import asyncio
import base64
import inspect
import json
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

import pytest

from orvo import RUNNER, SOURCE, no_process_with
from slots import slot

sys.path.insert(0, os.path.join(SOURCE, "python"))
import ostrel_orvo  # noqa: E402
from ostrel_orvo import client  # noqa: E402

PY = "/usr/bin/python3"


def run(argv, timeout_s=10, **kw):
    return ostrel_orvo.run(argv, timeout_s, runner=RUNNER, **kw)


PUBLIC = [ostrel_orvo.run, ostrel_orvo.run_async, ostrel_orvo.start, ostrel_orvo.Pool.run,
          ostrel_orvo.Pool.run_async, ostrel_orvo.Pool.start]


@pytest.mark.parametrize("fn", PUBLIC, ids=lambda f: f.__qualname__)
def test_every_parameter_is_spelled_out_and_typed(fn):
    params = inspect.signature(fn).parameters
    assert not any(p.kind in (p.VAR_KEYWORD, p.VAR_POSITIONAL) for p in params.values())
    assert all(p.annotation is not p.empty for name, p in params.items() if name != "self")
    assert params["timeout_s"].default == ostrel_orvo.DEFAULT_TIMEOUT_S
    for name in ("tools", "env", "files", "collect", "memory_mb", "tasks", "text", "encoding", "check", "usage"):
        assert params[name].kind == params[name].KEYWORD_ONLY and params[name].default in (None, False), name
    assert inspect.signature(fn).return_annotation is not inspect.Signature.empty


def test_the_tool_module_goes_with_tools_by_default():
    r = run([PY, "-c", "import ostrel; print(ostrel.call('add', a=2, b=3))"], tools={"add": lambda a, b: a + b})
    assert (r.exit, r.stdout) == (0, b"5\n"), r.stderr
    assert ostrel_orvo.TOOL_MODULE == open(os.path.join(SOURCE, "python/ostrel_orvo/ostrel.py")).read()


def test_env_reaches_the_program_and_refusals_are_the_runner_s():
    code = "import os; print(os.environ['MPLBACKEND'], os.environ['OMP_NUM_THREADS'])"
    r = run([PY, "-c", code], env={"MPLBACKEND": "Agg", "OMP_NUM_THREADS": "1"})
    assert r.stdout == b"Agg 1\n", r.stderr
    with pytest.raises(ostrel_orvo.RunRefused, match="env: LD_PRELOAD: set by the runner or the loader, refused"):
        run(["/bin/true"], env={"LD_PRELOAD": "/work/x.so"})
    for bad in ({"A B": "x"}, {"A": 1}, {"A": "x\0"}):
        with pytest.raises(ValueError):
            run(["/bin/true"], env=bad)


def test_subprocess_habits():
    r = run(["/bin/sh", "-c", "printf 'h\\303\\251\\n'; printf 'e\\377' >&2"], text=True)
    assert (r.args, r.stdout, r.stderr) == (["/bin/sh", "-c", "printf 'h\\303\\251\\n'; printf 'e\\377' >&2"],
                                             "hé\n", "e\ufffd")
    assert run(["/bin/echo", "x"], encoding="latin-1").stdout == "x\n"
    assert type(run(["/bin/echo", "x"]).stdout) is bytes
    with pytest.raises(ostrel_orvo.RunTimedOut) as e:
        run(["/bin/sleep", "5"], 1, check=True)
    assert isinstance(e.value, ostrel_orvo.RunFailed) and e.value.result.timed_out
    with pytest.raises(ostrel_orvo.RunKilled, match=r"killed by signal 11 \(SIGSEGV\)") as e:
        run(["/bin/sh", "-c", "kill -SEGV $$"], check=True)
    assert e.value.result.exit == 139
    assert run(["/bin/sh", "-c", "exit 3"]).describe() == "the program exited with status 3"


def test_run_inside_an_event_loop_says_to_await_run_async():
    async def inside():
        with pytest.raises(RuntimeError, match=r"await run_async\(\)"):
            ostrel_orvo.run(["/bin/true"], 5, runner=RUNNER)
        with pytest.raises(RuntimeError, match=r"await run_async\(\)"):
            ostrel_orvo.Pool(["/nonexistent.sock"]).run(["/bin/true"], 5)

    asyncio.run(inside())


LINES = ("import sys, time\n"
         "for part in ['a', 'b\\nc', '\\nlast']:\n"
         "    sys.stdout.write(part); sys.stdout.flush(); sys.stderr.write(part.upper()); sys.stderr.flush()\n"
         "    time.sleep(0.05)\n")


def test_output_by_line():
    seen = []

    async def on_line(stream, line):
        seen.append((stream, line))

    r = run([PY, "-c", LINES], on_line=on_line)
    assert sorted(seen) == sorted([("out", "ab"), ("out", "c"), ("out", "last"),
                                   ("err", "AB"), ("err", "C"), ("err", "LAST")])
    assert (r.stdout, r.stderr) == (b"", b"")

    async def streamed():
        async with await ostrel_orvo.start([PY, "-c", LINES], 10, runner=RUNNER) as running:
            return [line async for line in running.lines()]

    assert [x for x in asyncio.run(streamed()) if x[0] == "out"] == [("out", "ab"), ("out", "c"), ("out", "last")]


def test_kill_ends_the_sandbox():
    async def main():
        running = await ostrel_orvo.start(["/bin/sh", "-c", "echo up; exec sleep 28.625"], 40, runner=RUNNER)
        async for _ in running:
            break
        running.kill()
        with pytest.raises(ostrel_orvo.RunAbandoned):
            await running.wait()

    asyncio.run(main())
    assert no_process_with("28.625")


STUCK_AT_EXIT = """
import sys, threading
sys.path.insert(0, sys.argv[1])
import ostrel_orvo
never = threading.Event()
r = ostrel_orvo.run(["/usr/bin/python3", "-c", "import ostrel, threading, time\\n"
                     "threading.Thread(target=ostrel.call, args=('stuck',), daemon=True).start(); time.sleep(0.5)"],
                    10, tools={"stuck": lambda: never.wait()}, runner=sys.argv[2])
print(r.exit, r.tool_calls, flush=True)
"""


def test_a_plain_tool_that_never_returns_does_not_hold_the_interpreter_at_exit():
    p = subprocess.run([PY, "-c", STUCK_AT_EXIT, os.path.join(SOURCE, "python"), RUNNER], capture_output=True,
                       text=True, timeout=30)
    assert (p.returncode, p.stdout) == (0, "0 1\n"), p.stderr


def test_a_missing_slot_socket_fails_at_once():
    start = time.monotonic()
    with pytest.raises(ostrel_orvo.SlotMissing) as e:
        ostrel_orvo.Pool(["/run/ostrel-run-7.sock"], wait_s=30).run(["/bin/true"], 5)
    assert str(e.value) == ("no slot socket at /run/ostrel-run-7.sock: is the package installed and its sockets "
                            "started?")
    assert time.monotonic() - start < 2


def test_queueing_behind_the_pool_s_own_runs_is_not_a_busy_slot():
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "slot.sock")
        proc = slot(path)
        try:
            pool = ostrel_orvo.Pool([path], wait_s=0.2)
            capped = ostrel_orvo.Pool([path], wait_s=0.2, queue_s=0.3)

            async def two(p):
                first = asyncio.ensure_future(p.run_async(["/bin/sh", "-c", "sleep 1.2; echo 1"], 10))
                await asyncio.sleep(0.3)
                second = asyncio.ensure_future(p.run_async(["/bin/echo", "2"], 10))
                await asyncio.sleep(0.1)
                counts = (p.free, p.pending)
                return counts, await asyncio.gather(first, second, return_exceptions=True)

            counts, (first, second) = asyncio.run(two(pool))
            assert counts == (0, 1)
            assert (first.stdout, second.stdout) == (b"1\n", b"2\n")
            assert (pool.free, pool.pending) == (1, 0)
            counts, (first, second) = asyncio.run(two(capped))
            assert first.stdout == b"1\n"
            assert isinstance(second, ostrel_orvo.QueueTimeout) and isinstance(second, ostrel_orvo.SlotBusy)
            assert "while this pool's own runs held every one of its slots" in str(second)
        finally:
            proc.terminate()
            proc.wait()


def test_a_busy_slot_is_named_once():
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "busy.sock")
        listener = socket.socket(socket.AF_UNIX)
        listener.bind(path)
        listener.listen(8)

        def drop():
            while True:
                try:
                    listener.accept()[0].close()
                except OSError:
                    return

        threading.Thread(target=drop, daemon=True).start()
        try:
            with pytest.raises(ostrel_orvo.SlotBusy) as e:
                ostrel_orvo.Pool([path], wait_s=0.3).run(["/bin/true"], 5)
            assert str(e.value).count(path) == 1, str(e.value)
        finally:
            listener.close()


class Peer:
    """A scripted runner end on a real socket pair: takes the request and
    its file frames, then sends what it is given."""

    def __init__(self, answer):
        self.ours, self.theirs = socket.socketpair()
        self.answer = answer
        self.request = None
        self.files = {}
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def read_frame(self):
        head = self.theirs.recv(4, socket.MSG_WAITALL)
        return json.loads(self.theirs.recv(struct.unpack(">I", head)[0], socket.MSG_WAITALL))

    def serve(self):
        self.request = self.read_frame()
        declared = self.request.get("files_in", {})
        want = {p: (v["size"] if isinstance(v, dict) else v) for p, v in declared.items()}
        while sum(len(d) for d in self.files.values()) < sum(want.values()):
            f = self.read_frame()
            self.files[f["file"]] = self.files.get(f["file"], b"") + base64.b64decode(f["data"])
        for obj in self.answer:
            p = json.dumps(obj, sort_keys=True, separators=(",", ":")).encode()
            self.theirs.sendall(struct.pack(">I", len(p)) + p)
        self.theirs.close()

    def run(self, argv, **kw):
        async def go():
            conn = client.Connection(self.ours)
            try:
                return await client.run_on(conn, client.make_plan(argv, 5, **kw))
            finally:
                await conn.close()

        result = asyncio.run(go())
        self.thread.join(5)
        return result


def test_what_newer_runners_take_is_sent_as_given():
    answer = [{"started": True}, {"data": base64.b64encode(b"PNG").decode(), "file": "plots/a.png"},
              {"exit": 0, "timed_out": False, "truncated": False,
               "files_out": {"plots/a.png": {"size": 3}, "out/": {"error": "an error of a newer runner"},
                             "gone.csv": {"error": "missing"}}}]
    peer = Peer(answer)
    r = peer.run(["./tool.sh"], files={"tool.sh": ostrel_orvo.File("#!/bin/sh\necho é\n", executable=True),
                                       "data.csv": "a,b\n", "raw": b"\x00\xff"},
                 collect=["*.png", "out/", "gone.csv"], memory_mb=256, tasks=16)
    assert peer.request == {"argv": ["./tool.sh"], "timeout_s": 5, "limits": {"memory_mb": 256, "tasks": 16},
                            "files_in": {"tool.sh": {"executable": True, "size": 18}, "data.csv": 4, "raw": 2},
                            "files_out": ["*.png", "out/", "gone.csv"]}
    assert peer.files == {"tool.sh": "#!/bin/sh\necho é\n".encode(), "data.csv": b"a,b\n", "raw": b"\x00\xff"}
    assert r.files == {"plots/a.png": b"PNG"}
    assert r.file_errors == {"out/": "an error of a newer runner", "gone.csv": ostrel_orvo.FileError.MISSING}
    assert isinstance(r.file_errors["gone.csv"], ostrel_orvo.FileError)

    peer = Peer([{"started": True}, {"exit": 0, "timed_out": False, "truncated": False}])
    peer.run(["/bin/true"], memory_mb=64)
    assert peer.request == {"argv": ["/bin/true"], "timeout_s": 5, "limits": {"memory_mb": 64}}
    peer = Peer([{"started": True}, {"exit": 0, "timed_out": False, "truncated": False}])
    peer.run(["/bin/true"])
    assert peer.request == {"argv": ["/bin/true"], "timeout_s": 5}
    for bad in (dict(memory_mb=0), dict(tasks=True), dict(tasks=1.5), dict(files={"a": 1}),
                dict(collect="*.png")):
        with pytest.raises(ValueError):
            client.make_plan(["/bin/true"], 5, **bad)
