"""ostrel_orvo: the orvo's side of ostrel-run-exec, the sandbox runner.

    import ostrel_orvo

    result = ostrel_orvo.run(["/usr/bin/python3", "-c", "print(2 + 2)"], timeout_s=10)
    print(result.exit, result.stdout)

    result = ostrel_orvo.run(["/usr/bin/python3", "summary.py"], timeout_s=10,
                             files={"summary.py": code, "data.csv": data}, collect=["summary.txt"])
    print(result.files["summary.txt"])

One run goes to a slot socket (`socket_path=`), or to a runner spawned for
it (`runner=`). A Pool spreads runs over several slots. Everything the
runner sends is checked against the protocol's bounds; refusals and a lost
runner are exceptions (RunRefused, RunnerLost), never a result.
"""
from .client import (
    DEFAULT_RUNNER,
    FileError,
    OrvoError,
    RunnerLost,
    RunRefused,
    RunResult,
    SlotBusy,
    ToolError,
    Usage,
    run,
    run_async,
)
from .frames import FrameError
from .pool import DEFAULT_SLOTS, Pool

__all__ = [
    "DEFAULT_RUNNER",
    "DEFAULT_SLOTS",
    "FileError",
    "FrameError",
    "OrvoError",
    "Pool",
    "RunRefused",
    "RunResult",
    "RunnerLost",
    "SlotBusy",
    "ToolError",
    "Usage",
    "run",
    "run_async",
]
__version__ = "0.1.0"
