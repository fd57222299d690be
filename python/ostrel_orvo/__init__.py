"""ostrel_orvo: the orvo's side of ostrel-run-exec, the sandbox runner.

    import ostrel_orvo

    result = ostrel_orvo.run(["/usr/bin/python3", "-c", "print(2 + 2)"], timeout_s=10)
    print(result.returncode, result.stdout)        # 0 b'4\\n'
    result.check()                                 # RunFailed unless it exited 0

    result = ostrel_orvo.run(["/usr/bin/python3", "summary.py"], timeout_s=10,
                             files={"summary.py": code, "data.csv": data}, collect=["summary.txt"])
    print(result.files["summary.txt"])

    async with await pool.start(["/usr/bin/python3", "main.py"], timeout_s=20, files={"main.py": code},
                                tools={"lookup": lookup}, env={"MPLBACKEND": "Agg"}) as run:
        async for stream, line in run.lines():
            print(stream, line)
        result = await run.wait()

One run goes to a slot socket (`socket_path=`), or to a runner spawned for
it (`runner=`). A Pool spreads runs over several slots, local or on other
hosts through ssh. A time-out or a memory kill is a field of the result;
refusals and a lost runner are exceptions (RunRefused, RunnerLost), never a
result. `start()` gives a run whose output is read with `async for`, and
ends it when its `async with` block is left before the run ended. With
`tools=`, the program imports TOOL_MODULE as `ostrel`.
"""
from .client import (
    DEFAULT_RUNNER,
    DEFAULT_TIMEOUT_S,
    TOOL_MODULE,
    File,
    FileError,
    LeasesUnreachable,
    OrvoError,
    Output,
    QueueTimeout,
    Run,
    RunAbandoned,
    RunFailed,
    RunKilled,
    RunnerLost,
    RunRefused,
    RunResult,
    RunTimedOut,
    SlotBusy,
    SlotDropped,
    SlotMissing,
    SlotSilent,
    ToolError,
    Usage,
    run,
    run_async,
    start,
)
from .cgroups import delegated_cgroup
from .frames import FrameError
from .pool import DEFAULT_SLOTS, Pool

__all__ = [
    "DEFAULT_RUNNER",
    "DEFAULT_SLOTS",
    "DEFAULT_TIMEOUT_S",
    "TOOL_MODULE",
    "File",
    "FileError",
    "FrameError",
    "LeasesUnreachable",
    "OrvoError",
    "Output",
    "Pool",
    "QueueTimeout",
    "Run",
    "RunAbandoned",
    "RunFailed",
    "RunKilled",
    "RunRefused",
    "RunResult",
    "RunTimedOut",
    "RunnerLost",
    "SlotBusy",
    "SlotDropped",
    "SlotMissing",
    "SlotSilent",
    "ToolError",
    "Usage",
    "delegated_cgroup",
    "run",
    "run_async",
    "start",
]
__version__ = "0.1.0"
