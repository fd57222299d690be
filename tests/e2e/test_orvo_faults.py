"""What a hostile program, a broken runner end or a careless orvo does to
the library: every call is answered, every run ends, nothing leaks."""
import asyncio
import gc
import logging
import os
import sys
import time
import warnings

import pytest

from orvo import RUNNER, SOURCE, STUB, no_process_with

sys.path.insert(0, os.path.join(SOURCE, "python"))
import ostrel_orvo  # noqa: E402
from ostrel_orvo import client  # noqa: E402

PY = "/usr/bin/python3"

EVERY_CALL = """
import ostrel
for tool in ["cancelled", "generator_exit", "interrupt", "plain_cancelled", "system_exit"]:
    try:
        print(tool, ostrel.call(tool))
    except ostrel.OstrelToolError as e:
        print(tool, e.error, e.detail)
"""


def test_a_tool_raising_any_base_exception_is_answered():
    """A tool's CancelledError or KeyboardInterrupt is its answer, neither
    the end of the run's answer nor of the orvo's event loop."""

    async def cancelled():
        raise asyncio.CancelledError("mine")

    async def generator_exit():
        raise GeneratorExit

    def interrupt():
        raise KeyboardInterrupt

    def plain_cancelled():
        raise asyncio.CancelledError

    tools = {"cancelled": cancelled, "generator_exit": generator_exit, "interrupt": interrupt,
             "plain_cancelled": plain_cancelled, "system_exit": lambda: sys.exit(4)}

    async def beside_another_run():
        other = asyncio.ensure_future(ostrel_orvo.run_async(["/bin/sh", "-c", "sleep 1; echo other"], 10,
                                                            runner=RUNNER))
        r = await ostrel_orvo.run_async([PY, "-c", EVERY_CALL], 20, tools=tools, tool_module=STUB, runner=RUNNER)
        return r, await other

    r, other = asyncio.run(beside_another_run())
    assert r.ok, (r, r.stderr)  # not held to its time limit by an unanswered call
    assert r.stdout.decode().splitlines() == [
        "cancelled tool_failed CancelledError: mine",
        "generator_exit tool_failed GeneratorExit: ",
        "interrupt tool_failed KeyboardInterrupt: ",
        "plain_cancelled tool_failed CancelledError: ",
        "system_exit tool_failed SystemExit: 4",
    ]
    assert other.stdout == b"other\n"


def test_an_async_tool_still_running_at_the_end_is_cancelled():
    seen = []

    async def forever():
        try:
            await asyncio.sleep(60)
        except asyncio.CancelledError:
            seen.append("cancelled")
            raise

    code = ("import ostrel, threading, time\n"
            "threading.Thread(target=ostrel.call, args=('forever',), daemon=True).start()\ntime.sleep(0.5)")
    r = ostrel_orvo.run([PY, "-c", code], 10, tools={"forever": forever}, tool_module=STUB, runner=RUNNER)
    assert r.ok and r.tool_calls == 1 and seen == ["cancelled"]


FLOOD = """#!/usr/bin/python3
import base64, json, struct, sys, time
def send(obj):
    p = json.dumps(obj).encode()
    sys.stdout.buffer.write(struct.pack(">I", len(p)) + p); sys.stdout.buffer.flush()
sys.stdin.buffer.read1(65536)
send({"started": True})
chunk = base64.b64encode(b"x" * 16384).decode()
while True:
    for _ in range(32):  # 512 KiB
        send({"data": chunk, "stream": "out"})
    time.sleep(0.5)
"""

TRICKLE = """#!/usr/bin/python3
import sys, time
sys.stdin.buffer.read1(65536)
sys.stdout.buffer.write(b'\\x00\\x00\\x00\\x10{"started":true}' + b'\\x00\\x08\\x00\\x00{"data":"')
while True:
    sys.stdout.buffer.write(b"QUFB"); sys.stdout.buffer.flush()
    time.sleep(0.1)
"""


@pytest.mark.parametrize("script, margin_s, match", [
    (FLOOD, client.RESULT_MARGIN_S, f"more than the {client.OUTPUT_LIMIT} bytes of output"),  # long before the deadline
    (TRICKLE, 1, "no result within the run's 2 s"),
], ids=["flood", "trickle"])
def test_a_runner_end_that_never_stops_sending_is_given_up(script, margin_s, match, tmp_path, monkeypatch):
    """One deadline for the whole run, and no more output kept than the
    runner may send: a misbehaving runner end cannot hold run() or grow its
    memory."""
    monkeypatch.setattr(client, "RESULT_MARGIN_S", margin_s)
    fake = tmp_path / "runner"
    fake.write_text(script)
    fake.chmod(0o755)

    async def bounded():
        return await asyncio.wait_for(ostrel_orvo.run_async(["/bin/true"], 1, runner=str(fake)), 15)

    start = time.monotonic()
    with pytest.raises(ostrel_orvo.RunnerLost, match=match):
        asyncio.run(bounded())
    assert time.monotonic() - start < 10


def test_a_failed_spawn_leaks_no_socket():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", ResourceWarning)
        with pytest.raises(OSError):
            ostrel_orvo.run(["/bin/true"], 5, runner="/nonexistent/ostrel-run-exec")
        gc.collect()
    assert [str(w.message) for w in caught if issubclass(w.category, ResourceWarning)] == []


def test_a_spawned_runner_s_journal_line_goes_to_the_log(capfd, caplog):
    with caplog.at_level(logging.INFO, logger="ostrel_orvo"):
        r = ostrel_orvo.run(["/bin/echo", "hi"], 5, runner=RUNNER)
    assert r.stdout == b"hi\n"
    assert "ostrel-run-exec" not in capfd.readouterr().err
    lines = [rec.getMessage() for rec in caplog.records if rec.name == "ostrel_orvo"]
    assert any(line.startswith("ostrel-run-exec: run outcome=result status=0") for line in lines), lines


def test_cancelling_the_reader_of_a_run_ends_its_sandbox():
    async def main():
        async def read():
            async with await ostrel_orvo.start(["/bin/sh", "-c", "echo go; exec sleep 29.125"], 40,
                                               runner=RUNNER) as run:
                async for _ in run:
                    reading.set()

        reading = asyncio.Event()
        reader = asyncio.ensure_future(read())
        await asyncio.wait_for(reading.wait(), 10)
        reader.cancel()
        with pytest.raises(asyncio.CancelledError):
            await reader

    asyncio.run(main())
    assert no_process_with("29.125")
