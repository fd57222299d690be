"""One run against one runner: connect or spawn, send the request, stream
the output, answer the tool calls, return the result."""
import asyncio
import binascii
import enum
import inspect
import io
import json
import logging
import math
import re
import signal
import socket
import threading
import time
from dataclasses import dataclass, field
from importlib import resources
from typing import Any, AsyncIterator, Awaitable, Callable, Iterator, Mapping, NamedTuple, Optional, Sequence, Union

from .bounds import MAX_FILE_BYTES, MAX_FILES, MAX_OPEN_CALLS, MAX_TIMEOUT_S, ORVO_FRAME_LIMIT, OUTPUT_LIMIT, REQUEST_LIMIT
from . import cgroups
from .frames import DataFrame, FrameError, FrameReader, encode, encode_file_frame

LOG = logging.getLogger("ostrel_orvo")

DEFAULT_RUNNER = "/usr/libexec/ostrel-orvo/ostrel-run-exec"
#: what `import ostrel` is in the sandbox: sent with every run that has tools
TOOL_MODULE: str = resources.files("ostrel_orvo").joinpath("ostrel.py").read_text(encoding="utf-8")
DEFAULT_TIMEOUT_S = 10.0
DETAIL_LIMIT = 4096  #: bytes of a failure's "error" and "detail" sent to the program
READ_CHUNK = 65536
RECEIVE_BUFFER = 262144  #: more than a Unix socket holds by default
#: how long the runner may take past its time limit: the request's intake
#: and the result frame's grace
RESULT_MARGIN_S = 15
FILE_CHUNK = 131072  #: bytes of a file per frame sent
#: how long files may take each way past the time limit, at most
FILES_MARGIN_S = 10
CLOSE_S = 10  #: how long a spawned runner may take to exit once its run is over
ENV_NAME = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")

OutputCallback = Callable[[str, bytes], Union[None, Awaitable[None]]]
LineCallback = Callable[[str, str], Union[None, Awaitable[None]]]
Tool = Callable[..., Any]


class OrvoError(Exception):
    """Base of this library's errors: never a program's own outcome."""


class RunRefused(OrvoError):
    """The runner refused the request ("bad_request" or "helper_failed")."""

    def __init__(self, error: Any, detail: Any) -> None:
        super().__init__(f"{error}: {detail}")
        self.error = error
        self.detail = detail


class RunnerLost(OrvoError):
    """The runner went away, or broke the protocol, before its result frame."""


class SlotDropped(RunnerLost):
    """The connection was closed before a byte came back: a busy slot drops
    new connections this way. The request was never read, so a Pool tries
    another slot."""


class SlotSilent(RunnerLost):
    """The runner accepted the connection and then said nothing within the
    bound: a Pool gives the slot up and tries another."""


class SlotBusy(OrvoError):
    """No slot took the connection within the pool's wait."""


class QueueTimeout(SlotBusy):
    """The run waited past the pool's `queue_s` behind the pool's own runs,
    which held every slot (with leases: behind every replica's runs)."""


class LeasesUnreachable(SlotBusy):
    """The store of slot leases could not be reached (the text names it): no
    slot was taken and no run was made."""


class SlotMissing(OrvoError):
    """A local slot's socket file does not exist: nothing serves it."""


class RunAbandoned(OrvoError):
    """The orvo ended the run before its result (Run.kill(), or leaving the
    Run's `async with`): the runner ended the sandbox."""


class RunFailed(OrvoError):
    """Raised by RunResult.check() (and by check=True) for a run that did
    not end with status 0; the result is in `result`."""

    def __init__(self, result: "RunResult") -> None:
        super().__init__(result.describe())
        self.result = result


class RunTimedOut(RunFailed):
    """The time limit ended the run."""


class RunKilled(RunFailed):
    """A signal ended the program: the memory limit's kill, or its own."""


class ToolError(Exception):
    """Raised by a tool to answer its call with {"ok": false} and a chosen
    error code and detail; any other exception answers "tool_failed"."""

    def __init__(self, error: str, detail: Any = None) -> None:
        super().__init__(error if detail is None else f"{error}: {detail}")
        self.error = error
        self.detail = detail


@dataclass(frozen=True)
class Usage:
    """What a run cost, when the request asked for it (`usage=True`)."""

    wall_ms: int
    cpu_user_ms: int
    cpu_sys_ms: int
    max_rss_kib: int
    output_bytes: int
    ctx_voluntary: int
    ctx_involuntary: int
    memory_peak_bytes: Optional[int] = None  #: the run's own cgroup's peak, where the run has one
    #: the CPU figures miss what the kernel reaped unseen (processes killed
    #: at the end, or whose parent ignored SIGCHLD): true where the run had
    #: no cgroup of its own, and from runners that do not say
    cpu_lower_bound: bool = True

    @classmethod
    def from_frame(cls, report: Any) -> "Usage":
        """The record for a result frame's "usage" object; FrameError when
        it is not an object of integers (and the one boolean)."""
        names = list(cls.__dataclass_fields__)
        counts = [n for n in names if n != "cpu_lower_bound"]
        if (not isinstance(report, dict) or not all(isinstance(report.get(n, 0), int) for n in counts)
                or not isinstance(report.get("cpu_lower_bound", True), bool)):
            raise FrameError("usage: an object of integers")
        return cls(**{n: report[n] for n in names if n in report})


class FileError(str, enum.Enum):
    """Why a file asked for with `collect` did not come back."""

    MISSING = "missing"
    NOT_A_REGULAR_FILE = "not a regular file"  #: a symbolic link, a directory, a FIFO
    UNREADABLE = "unreadable"
    OVER_THE_LIMIT = "over the limit"  #: past the 32 MiB of all files out


@dataclass(frozen=True)
class File:
    """A file for `files=` with more than its bytes: `executable` makes it
    mode 0755 in /work. A str is sent as UTF-8."""

    data: Union[bytes, bytearray, memoryview, str]
    executable: bool = False


FileData = Union[bytes, bytearray, memoryview, str, File]


def signal_name(n: int) -> str:
    try:
        return signal.Signals(n).name
    except ValueError:
        return f"signal {n}"


@dataclass
class RunResult:
    """The outcome of one run, from its result frame, like
    subprocess.CompletedProcess: a time-out, a memory kill or a failed start
    is a field here, not an exception (check() turns them into one)."""

    exit: int  #: the program's status; 128 + N after signal N (137 after a time-out); -1 unknown
    timed_out: bool
    truncated: bool  #: output beyond 1 MiB was dropped
    killed: Optional[str] = None  #: "memory_limit" when the memory limit killed the program itself
    #: processes of the run the memory limit killed, the program or others,
    #: where the run's own cgroup counts them: a program that exited by
    #: itself after a child was killed is not `killed`, and is counted here
    memory_kills: int = 0
    protocol_error: Optional[str] = None  #: why the tool traffic ended the run
    tool_calls: int = 0
    #: collected output, bytes (str with text= or encoding=); empty when
    #: on_output, on_line or a stream took it
    stdout: Any = b""
    stderr: Any = b""
    elapsed: float = 0.0  #: seconds from connecting to the result frame
    usage: Optional[Usage] = None
    #: why the program never started (exit is then 125, 126 or 127); None when it did
    start_error: Optional[str] = None
    #: the collected files that came back whole, by path
    files: dict[str, bytes] = field(default_factory=dict, repr=False)
    #: the collected files that did not, by path: a FileError each (the
    #: runner's own text where this library does not know it)
    file_errors: dict[str, str] = field(default_factory=dict)
    args: list[str] = field(default_factory=list)  #: the run's argv

    @property
    def returncode(self) -> int:
        """The exit status under subprocess's name."""
        return self.exit

    @property
    def ok(self) -> bool:
        """Whether the program ran to its end and exited 0."""
        return self.exit == 0 and not (self.timed_out or self.killed or self.protocol_error or self.start_error)

    def describe(self) -> str:
        """One line saying how the run ended."""
        if self.start_error:
            return f"the program did not start: {self.start_error}"
        if self.timed_out:
            return "the time limit ended the program"
        if self.killed == "memory_limit":
            return "the memory limit killed the program"
        if self.killed:
            return f"the program was killed: {self.killed}"
        if self.protocol_error:
            return self.protocol_error
        if self.exit > 128:
            return f"the program was killed by signal {self.exit - 128} ({signal_name(self.exit - 128)})"
        return f"the program exited with status {self.exit}"

    def check(self) -> "RunResult":
        """Raises RunFailed (RunTimedOut, RunKilled) unless the run is ok;
        returns the result."""
        if self.timed_out:
            raise RunTimedOut(self)
        if self.killed or (self.exit > 128 and not (self.start_error or self.protocol_error)):
            raise RunKilled(self)
        if not self.ok:
            raise RunFailed(self)
        return self


class Output(NamedTuple):
    """One piece of output as a stream yields it."""

    stream: str  #: "out" or "err"
    data: bytes


def whole_seconds(timeout_s: float) -> int:
    """The request's "timeout_s": seconds rounded up; ValueError outside 1..50."""
    if isinstance(timeout_s, bool) or not isinstance(timeout_s, (int, float)) or not math.isfinite(timeout_s):
        raise ValueError(f"timeout_s: a number of seconds, 1..{MAX_TIMEOUT_S}")
    seconds = math.ceil(timeout_s)
    if not 1 <= seconds <= MAX_TIMEOUT_S:
        raise ValueError(f"timeout_s: 1..{MAX_TIMEOUT_S}")
    return seconds


def file_bytes(path: str, value: Any) -> tuple[bytes, bool]:
    """A `files` value as (bytes, executable); ValueError for another type."""
    executable = False
    if isinstance(value, File):
        value, executable = value.data, value.executable
    if isinstance(value, str):
        return value.encode("utf-8"), executable
    if isinstance(value, (bytes, bytearray, memoryview)):
        return bytes(value), executable
    raise ValueError(f"files[{path!r}]: bytes, str or File")


def count(name: str, value: Optional[int]) -> None:
    if value is not None and (isinstance(value, bool) or not isinstance(value, int) or value < 1):
        raise ValueError(f"{name}: a whole number above 0")


@dataclass
class RunPlan:
    """A run's request, checked and encoded, and how its answer is taken."""

    argv: list[str]
    timeout_s: int
    request: bytes  #: the request frame
    handlers: Optional[dict[str, "Handler"]]
    files: dict[str, bytes] = field(repr=False)  #: the files in, sent after the request in file_frames()
    collects: bool = False
    check: bool = False
    text: bool = False
    encoding: Optional[str] = None
    on_output: Optional[OutputCallback] = None
    on_line: Optional[LineCallback] = None

    @property
    def has_files(self) -> bool:
        return bool(self.files)

    def file_frames(self) -> Iterator[bytes]:
        """The frames of the files in, one at a time: made as they are sent,
        so that no second copy of every file is held for the whole run."""
        for path, data in self.files.items():
            name = json.dumps(path, ensure_ascii=False).encode("utf-8")
            view = memoryview(data)
            for at in range(0, len(data), FILE_CHUNK):
                yield encode_file_frame(name, view[at : at + FILE_CHUNK])

    @property
    def limit_s(self) -> float:
        """How long the whole run may take, from the request to the result."""
        files = FILES_MARGIN_S if self.has_files or self.collects else 0
        return self.timeout_s + RESULT_MARGIN_S + files


def make_plan(argv: Sequence[str], timeout_s: float, *, tools: Optional[Mapping[str, Tool]] = None,
              tool_module: Optional[str] = None, env: Optional[Mapping[str, str]] = None,
              files: Optional[Mapping[str, FileData]] = None, collect: Optional[Sequence[str]] = None,
              memory_mb: Optional[int] = None, tasks: Optional[int] = None, usage: bool = False,
              check: bool = False, text: bool = False, encoding: Optional[str] = None,
              on_output: Optional[OutputCallback] = None, on_line: Optional[LineCallback] = None) -> RunPlan:
    """The checked request; ValueError or TypeError for one that cannot be
    valid (the runner judges the paths and the bounds of `env`)."""
    if isinstance(argv, (str, bytes)) or not argv or not all(isinstance(a, str) for a in argv):
        raise ValueError("argv: a non-empty sequence of strings")
    if any("\0" in a for a in argv):
        raise ValueError("argv: no word may hold a NUL byte")
    for name, callback in (("on_output", on_output), ("on_line", on_line)):
        if callback is not None and not callable(callback):
            raise TypeError(f"{name}: a callable")
    request: dict[str, Any] = {"argv": list(argv), "timeout_s": whole_seconds(timeout_s)}
    if tools is not None or tool_module is not None:
        request["tools"] = True
        request["stub_python"] = TOOL_MODULE if tool_module is None else tool_module
        if not isinstance(request["stub_python"], str):
            raise ValueError("tool_module: the module's text")
    if usage:
        request["usage"] = True
    if env is not None:
        if not all(isinstance(k, str) and isinstance(v, str) for k, v in env.items()):
            raise ValueError("env: a mapping from name to str")
        for k, v in env.items():
            if not ENV_NAME.fullmatch(k):
                raise ValueError(f"env: {k!r}: a name of [A-Za-z_][A-Za-z0-9_]*")
            if "\0" in v:
                raise ValueError(f"env: {k}: no NUL byte")
        request["env"] = dict(env)
    count("memory_mb", memory_mb)
    count("tasks", tasks)
    limits = {k: v for k, v in (("memory_mb", memory_mb), ("tasks", tasks)) if v is not None}
    if limits:
        request["limits"] = limits
    contents: dict[str, bytes] = {}
    if files is not None:
        declared: dict[str, Any] = {}
        for path, value in files.items():
            if not isinstance(path, str):
                raise ValueError("files: a mapping from path to bytes, str or File")
            data, executable = file_bytes(path, value)
            contents[path] = data
            declared[path] = {"executable": True, "size": len(data)} if executable else len(data)
        if len(contents) > MAX_FILES or sum(len(d) for d in contents.values()) > MAX_FILE_BYTES:
            raise ValueError(f"files: at most {MAX_FILES} files and {MAX_FILE_BYTES} bytes")
        request["files_in"] = declared
    if collect is not None:
        if isinstance(collect, str) or not all(isinstance(p, str) for p in collect):
            raise ValueError("collect: a sequence of paths or patterns")
        request["files_out"] = list(collect)
    handlers = None if tools is None else {name: Handler.of(name, fn) for name, fn in tools.items()}
    return RunPlan(argv=list(argv), timeout_s=request["timeout_s"], request=encode(request, REQUEST_LIMIT),
                   handlers=handlers, files=contents, collects=collect is not None, check=check, text=text,
                   encoding=encoding, on_output=on_output, on_line=on_line)


class Connection:
    """A stream socket to one runner: a slot's, or a spawned runner's
    (whose standard error, its journal line, goes to the "ostrel_orvo"
    logger). Written and read with the event loop's socket calls, and read
    into one buffer of its own, so that a large answer costs no new buffer
    per read."""

    def __init__(self, sock: socket.socket, process: Optional[asyncio.subprocess.Process] = None) -> None:
        sock.setblocking(False)
        self.sock = sock
        self.process = process
        self._received = bytearray(RECEIVE_BUFFER)
        self._log: Optional[asyncio.Task[None]] = None
        self._cgroup: Optional[str] = None  # a spawned runner's own, removed at the close
        if process is not None and process.stderr is not None:
            self._log = asyncio.ensure_future(log_lines(process.stderr))

    @classmethod
    async def to_socket(cls, path: str) -> "Connection":
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            sock.setblocking(False)
            await asyncio.get_running_loop().sock_connect(sock, path)
        except BaseException:
            sock.close()
            raise
        return cls(sock)

    @classmethod
    async def spawn(cls, runner: str = DEFAULT_RUNNER, cgroup: Optional[str] = None) -> "Connection":
        """`runner` on a socket pair; with `cgroup` (from delegated_cgroup()),
        in a cgroup of its own below it, with `--delegated-cgroup`."""
        argv, own = [runner, "--socket-protocol"], None
        if cgroup is not None:
            argv, own = cgroups.runner_command(runner, cgroup)
        ours, theirs = socket.socketpair()
        try:
            try:
                process = await asyncio.create_subprocess_exec(
                    *argv, stdin=theirs.fileno(), stdout=theirs.fileno(), stderr=asyncio.subprocess.PIPE)
            finally:
                theirs.close()
        except BaseException:
            ours.close()
            if own is not None:
                cgroups.remove_runner_cgroup(own)
            raise
        conn = cls(ours, process)
        conn._cgroup = own
        return conn

    async def send(self, data: bytes) -> None:
        """All of `data`; OSError when the runner is gone."""
        await asyncio.get_running_loop().sock_sendall(self.sock, data)

    async def receive(self) -> memoryview:
        """What came next, empty at the end: a view of the connection's
        buffer, valid until the next call."""
        n = await asyncio.get_running_loop().sock_recv_into(self.sock, self._received)
        return memoryview(self._received)[:n]

    async def close(self) -> None:
        self.sock.close()
        if self.process is not None:
            try:
                await asyncio.wait_for(self.process.wait(), CLOSE_S)
            except asyncio.TimeoutError:
                self.process.kill()
                await self.process.wait()
        if self._log is not None:
            await self._log
        if self._cgroup is not None:
            cgroups.remove_runner_cgroup(self._cgroup)
            self._cgroup = None


async def log_lines(stream: asyncio.StreamReader) -> None:
    """Each line of a spawned runner's standard error, as an INFO record."""
    pending = b""
    while True:
        chunk = await stream.read(READ_CHUNK)
        lines = (pending + chunk).split(b"\n")
        pending = lines.pop() if chunk else b""
        for line in lines:
            if line:
                LOG.info("%s", line[:DETAIL_LIMIT].decode("utf-8", "replace"))
        if not chunk:
            return
        pending = pending[-DETAIL_LIMIT:]


class BadArgs(Exception):
    """A call's arguments do not fit the tool's parameters."""


@dataclass(frozen=True)
class Handler:
    """A tool and the parameters a program may fill: those without a
    default, and any name at all when the tool takes **kwargs. A parameter
    with a default belongs to the orvo; a program cannot set it."""

    fn: Tool
    required: frozenset[str]
    reserved: frozenset[str]  #: every other parameter name
    takes_any: bool
    is_async: bool

    @classmethod
    def of(cls, name: str, fn: Tool) -> "Handler":
        if not callable(fn):
            raise TypeError(f"tools[{name!r}]: not callable")
        try:
            params = inspect.signature(fn).parameters.values()
        except (TypeError, ValueError):
            raise TypeError(f"tools[{name!r}]: its parameters cannot be read") from None
        required = frozenset(p.name for p in params
                             if p.kind in (p.POSITIONAL_OR_KEYWORD, p.KEYWORD_ONLY) and p.default is p.empty)
        return cls(fn=fn, required=required, reserved=frozenset(p.name for p in params) - required,
                   takes_any=any(p.kind == p.VAR_KEYWORD for p in params),
                   is_async=inspect.iscoroutinefunction(fn))

    def bind(self, args: dict[str, Any]) -> dict[str, Any]:
        """The keyword arguments for a call's "args"; BadArgs when they do not fit."""
        for name in sorted(args):
            if name in self.reserved or (name not in self.required and not self.takes_any):
                raise BadArgs(f"unexpected argument {name!r}")
        missing = sorted(self.required - args.keys())
        if missing:
            raise BadArgs(f"missing argument {missing[0]!r}")
        return dict(args)


def cut(text: str, limit: int = DETAIL_LIMIT) -> str:
    """`text` as UTF-8 of at most `limit` bytes; unencodable characters replaced."""
    return text.encode("utf-8", "replace")[:limit].decode("utf-8", "ignore")


def printable(value: object) -> str:
    """str(value), or a stand-in when even that fails."""
    try:
        return str(value)
    except Exception:  # a hostile __str__ is not our failure
        return f"<unprintable {type(value).__name__}>"


def failure(call_id: Any, error: object, detail: object) -> bytes:
    """The tool_result frame of a failed call, within every bound."""
    result: dict[str, Any] = {"call_id": call_id, "ok": False, "error": cut(printable(error))}
    if detail is not None:
        if isinstance(detail, bool) or (isinstance(detail, (int, float)) and math.isfinite(detail)):
            result["detail"] = detail
        else:
            result["detail"] = cut(printable(detail))
    return encode({"tool_result": result}, ORVO_FRAME_LIMIT)


async def in_thread(fn: Callable[[], Any]) -> tuple[Any, Optional[BaseException]]:
    """(value, None) or (None, what it raised) of `fn` on a daemon thread of
    its own: a tool that never returns holds neither another call nor the
    interpreter at exit."""
    loop = asyncio.get_running_loop()
    done: asyncio.Future[tuple[Any, Optional[BaseException]]] = loop.create_future()

    def settle(outcome: tuple[Any, Optional[BaseException]]) -> None:
        if not done.done():
            done.set_result(outcome)

    def work() -> None:
        try:
            outcome: tuple[Any, Optional[BaseException]] = (fn(), None)
        except BaseException as e:  # the tool's own, KeyboardInterrupt included
            outcome = (None, e)
        try:
            loop.call_soon_threadsafe(settle, outcome)
        except RuntimeError:
            pass  # the loop has closed: the answer goes nowhere

    threading.Thread(target=work, name="ostrel-tool", daemon=True).start()
    return await done


def own_cancellation(e: BaseException) -> bool:
    """Whether `e` is this task being cancelled (the run is over), not a
    CancelledError a tool raised itself."""
    task = asyncio.current_task()
    return isinstance(e, asyncio.CancelledError) and task is not None and task.cancelling() > 0


async def call_tool(call: dict[str, Any], handlers: dict[str, Handler]) -> bytes:
    """The tool_result frame for one call; exactly one, whatever the tool
    raises, BaseException included. Only this task's own cancellation at
    the end of the run passes through."""
    call_id = call.get("call_id")
    handler = handlers.get(call["tool"]) if isinstance(call.get("tool"), str) else None
    if handler is None:
        return failure(call_id, "no_handler", f"no tool named {printable(call.get('tool'))!r}")
    args = call.get("args") if isinstance(call.get("args"), dict) else {}
    try:
        kwargs = handler.bind(args or {})
    except BadArgs as e:
        return failure(call_id, "bad_args", str(e))
    raised: Optional[BaseException] = None
    value: Any = None
    try:
        if handler.is_async:
            value = await handler.fn(**kwargs)
        else:
            fn = handler.fn
            value, raised = await in_thread(lambda: fn(**kwargs))
        if raised is None and inspect.isawaitable(value):
            value = await value
    except BaseException as e:
        if own_cancellation(e):
            raise
        raised = e
    if isinstance(raised, ToolError):
        return failure(call_id, raised.error, raised.detail)
    if raised is not None:  # a tool's failure is its answer, not ours
        return failure(call_id, "tool_failed", f"{type(raised).__name__}: {printable(raised)}")
    try:
        return encode({"tool_result": {"call_id": call_id, "ok": True, "result": value}}, ORVO_FRAME_LIMIT)
    except RecursionError:
        return failure(call_id, "tool_failed", "the result cannot be sent: it nests too deeply")
    except (FrameError, TypeError, ValueError) as e:
        return failure(call_id, "tool_failed", f"the result cannot be sent: {printable(e)}")


def collected(frame: dict[str, Any], received: dict[str, io.BytesIO]) -> tuple[dict[str, bytes], dict[str, str]]:
    """The files and file errors of a result frame, checked against the
    bytes that came. An error this library does not know stays its text."""
    files: dict[str, bytes] = {}
    errors: dict[str, str] = {}
    report = frame.get("files_out", {})
    if not isinstance(report, dict):
        raise ValueError("files_out: an object")
    for path, verdict in report.items():
        if isinstance(verdict, dict) and "size" in verdict:
            # The buffer itself becomes the bytes: no copy of a large file.
            data = received[path].getvalue() if path in received else b""
            if verdict["size"] != len(data):
                raise ValueError(f"files_out: {path}: {verdict['size']} bytes announced, {len(data)} came")
            files[path] = data
        elif isinstance(verdict, dict) and isinstance(verdict.get("error"), str):
            text = verdict["error"]
            errors[path] = FileError(text) if text in FileError._value2member_map_ else text
        else:
            raise ValueError(f"files_out: {path}: neither a size nor an error")
    return files, errors


def decoded(data: bytes, plan: RunPlan) -> Any:
    if plan.text or plan.encoding:
        return data.decode(plan.encoding or "utf-8", "replace")
    return data


def result_from(frame: dict[str, Any], out: bytes, err: bytes, elapsed: float, received: dict[str, io.BytesIO],
                plan: RunPlan) -> RunResult:
    start_error = frame.get("start_error")
    try:
        files, errors = collected(frame, received)
        for key in ("start_error", "killed", "protocol_error"):
            if frame.get(key) is not None and not isinstance(frame[key], str):
                raise TypeError(f"{key}: a string")
        return RunResult(
            exit=int(frame["exit"]),
            timed_out=bool(frame.get("timed_out", False)),
            truncated=bool(frame.get("truncated", False)),
            killed=frame.get("killed"),
            memory_kills=int(frame.get("memory_kills", 0)),
            protocol_error=frame.get("protocol_error"),
            tool_calls=int(frame.get("tool_calls", 0)),
            stdout=decoded(bytes(out), plan),
            stderr=decoded(bytes(err), plan),
            elapsed=elapsed,
            usage=Usage.from_frame(frame["usage"]) if "usage" in frame else None,
            start_error=start_error,
            files=files,
            file_errors=errors,
            args=list(plan.argv),
        )
    except (KeyError, TypeError, ValueError) as e:
        raise RunnerLost(f"malformed result frame {frame!r}: {e}") from None


class Lines:
    """Joins output chunks into lines, per stream, for an on_line callback:
    each line without its end, decoded (invalid bytes replaced)."""

    def __init__(self, callback: LineCallback, encoding: Optional[str]) -> None:
        self.callback = callback
        self.encoding = encoding or "utf-8"
        self.parts = {"out": bytearray(), "err": bytearray()}

    async def feed(self, stream: str, data: bytes) -> None:
        part = self.parts.setdefault(stream, bytearray())
        part += data
        while True:
            end = part.find(b"\n")
            if end < 0:
                return
            line = bytes(part[:end])
            del part[: end + 1]
            await self.emit(stream, line)

    async def flush(self) -> None:
        for stream, part in self.parts.items():
            if part:
                line = bytes(part)
                part.clear()
                await self.emit(stream, line)

    async def emit(self, stream: str, line: bytes) -> None:
        shown = self.callback(stream, line.decode(self.encoding, "replace"))
        if inspect.isawaitable(shown):
            await shown


def b64(frame: dict[str, Any], what: str) -> bytes:
    try:
        return binascii.a2b_base64(frame.get("data", ""), strict_mode=True)
    except (binascii.Error, TypeError, ValueError) as e:
        raise RunnerLost(f"bad {what} frame: {e}") from None


async def run_on(conn: Connection, plan: RunPlan, answer_s: Optional[float] = None) -> RunResult:
    """One run over an open Connection; see run_async. `answer_s` bounds
    the wait for the runner's first frame (SlotSilent past it), counted from
    when the request and its files are sent: the runner answers once the
    files are whole, and sending them takes their own time, at most the
    files' margin. The whole run is bounded by one deadline: its time
    limit, the runner's margin and the files' time."""
    loop = asyncio.get_running_loop()
    start = loop.time()
    deadline = start + plan.limit_s
    received: dict[str, io.BytesIO] = {}
    received_bytes = 0
    reader = FrameReader()
    out, err = bytearray(), bytearray()
    output_bytes = 0
    pending: set[asyncio.Task[None]] = set()
    received_any = False
    write_lock = asyncio.Lock()
    lines = Lines(plan.on_line, plan.encoding) if plan.on_line is not None else None
    handlers = plan.handlers or {}

    async def answer(call: dict[str, Any]) -> None:
        frame = await call_tool(call, handlers)
        async with write_lock:
            try:
                await conn.send(frame)
            except OSError:
                pass  # the runner is gone: the read side says so

    sending_s = FILES_MARGIN_S if plan.has_files else 0
    bound = asyncio.timeout_at(min(deadline, start + sending_s + answer_s) if answer_s is not None else deadline)
    try:
        async with bound:
            # A runner that refuses the request or its files closes the
            # connection, and its refusal waits to be read: a failed write
            # only ends the sending.
            try:
                await conn.send(plan.request)
                for piece in plan.file_frames():
                    await conn.send(piece)
            except OSError:
                pass
            if answer_s is not None:
                bound.reschedule(min(deadline, loop.time() + answer_s))
            while True:
                data = await conn.receive()
                if not data:
                    if not received_any:
                        raise SlotDropped("the runner closed the connection before answering")
                    raise RunnerLost("the runner went away before its result frame")
                if not received_any:
                    received_any = True
                    bound.reschedule(deadline)
                reader.feed(data)
                for frame in reader.frames():
                    if not isinstance(frame, DataFrame):
                        if "exit" in frame and "error" not in frame:
                            if lines is not None:
                                await lines.flush()
                            result = result_from(frame, out, err, loop.time() - start, received, plan)
                            return result.check() if plan.check else result
                        if "error" in frame:
                            raise RunRefused(frame.get("error"), frame.get("detail"))
                        if "stream" in frame:
                            frame = DataFrame("stream", frame["stream"], b64(frame, "stream"))
                        elif "file" in frame:
                            frame = DataFrame("file", frame["file"], b64(frame, "file"))
                        elif isinstance(frame.get("tool_call"), dict):
                            if len(pending) >= MAX_OPEN_CALLS:
                                raise RunnerLost(f"the runner relayed more than {MAX_OPEN_CALLS} open calls")
                            task = asyncio.ensure_future(answer(frame["tool_call"]))
                            pending.add(task)
                            task.add_done_callback(pending.discard)
                            continue
                        else:
                            continue
                    chunk = frame.data
                    if frame.key == "stream":
                        output_bytes += len(chunk)
                        if output_bytes > OUTPUT_LIMIT:
                            raise RunnerLost(f"the runner sent more than the {OUTPUT_LIMIT} bytes of output")
                        stream = "out" if frame.name == "out" else "err"
                        if plan.on_output is not None:
                            shown = plan.on_output(stream, chunk)
                            if inspect.isawaitable(shown):
                                await shown
                        elif lines is not None:
                            await lines.feed(stream, chunk)
                        else:
                            (out if stream == "out" else err).extend(chunk)
                    else:
                        received_bytes += len(chunk)
                        if received_bytes > MAX_FILE_BYTES or not isinstance(frame.name, str):
                            raise RunnerLost(f"the runner sent more than the {MAX_FILE_BYTES} bytes of files")
                        if (buffer := received.get(frame.name)) is None:
                            buffer = received[frame.name] = io.BytesIO()
                        buffer.write(chunk)
    except TimeoutError:
        if not received_any and answer_s is not None and loop.time() < deadline:
            raise SlotSilent(f"the runner said nothing within {answer_s:g} s") from None
        raise RunnerLost(f"no result within the run's {plan.limit_s:g} s") from None
    except FrameError as e:
        raise RunnerLost(f"from the runner: {e}") from None
    except (ConnectionError, OSError) as e:
        if not received_any:
            raise SlotDropped(f"the runner closed the connection before answering ({e})") from None
        raise RunnerLost(f"the runner went away before its result frame ({e})") from None
    finally:
        for task in pending:
            task.cancel()


def not_in_a_loop(name: str) -> None:
    try:
        asyncio.get_running_loop()
    except RuntimeError:
        return
    raise RuntimeError(f"{name}() blocks: inside a running event loop, await {name}_async() instead")


async def run_async(argv: Sequence[str], timeout_s: float = DEFAULT_TIMEOUT_S, *,
                    tools: Optional[Mapping[str, Tool]] = None, tool_module: Optional[str] = None,
                    env: Optional[Mapping[str, str]] = None, files: Optional[Mapping[str, FileData]] = None,
                    collect: Optional[Sequence[str]] = None, memory_mb: Optional[int] = None,
                    tasks: Optional[int] = None, usage: bool = False, check: bool = False, text: bool = False,
                    encoding: Optional[str] = None, on_output: Optional[OutputCallback] = None,
                    on_line: Optional[LineCallback] = None, socket_path: Optional[str] = None,
                    runner: Optional[str] = None, cgroup: Optional[str] = None) -> RunResult:
    """Runs `argv` in the sandbox for at most `timeout_s` seconds (1 to 50;
    a fraction is rounded up) and returns its RunResult.

    The runner is the slot at `socket_path`, else `runner` (default: the
    installed ostrel-run-exec) spawned for this run; a spawned runner's
    standard error (its journal line) goes to the "ostrel_orvo" logger.
    With `cgroup` (what ostrel_orvo.cgroups.delegated_cgroup() returned), a
    spawned runner starts in a cgroup of its own below it and divides it
    (`--delegated-cgroup`): the run has a cgroup of its own, which holds
    `memory_mb` and `tasks`. Without it a spawned runner's run has none
    (limits are refused) unless the orvo runs as root at the root of the
    cgroup v2 tree.

    `tools` maps tool names to callables, plain or async, and gives the
    program the tool channel (`tools={}`: the channel without handlers) and
    the tool module `TOOL_MODULE` as `import ostrel` (`tool_module`: another
    module's text). A call's "args" fill the tool's parameters that have no
    default, as keyword arguments (a **kwargs parameter takes any other
    name); an argument naming a defaulted parameter or no parameter, or a
    missing one, answers "bad_args". The return value is the result; a
    ToolError chooses the error code and detail; any other exception
    (BaseException included) answers "tool_failed" with a detail cut to
    4 KiB, as does a result that is no JSON value (NaN, a set) or exceeds a
    frame; an unknown name answers "no_handler". Every call gets exactly
    one answer. A plain tool runs on a daemon thread of its own; when the
    run ends it is not interrupted, only abandoned, and it does not hold
    the interpreter at exit. An async tool still running is cancelled.

    `env` adds variables to the program's environment (the runner refuses
    PATH, HOME, LANG, PYTHONPATH, PWD, OSTREL_* and LD_*). `memory_mb` and
    `tasks` ask the runner for lower limits of this run.

    `files` maps paths below /work to what the program finds there when it
    starts: bytes, str (sent as UTF-8) or File(data, executable=True);
    `collect` lists paths (or patterns the runner takes) below /work to
    bring back once the run has ended: `RunResult.files[path]` holds the
    bytes of each that came, `RunResult.file_errors[path]` a FileError for
    each that did not.

    `on_output(stream, data)` sees output as it arrives ("out" or "err");
    `on_line(stream, line)` sees it line by line, decoded, without the line
    end (the last line of a stream when the run ends). Either may be async,
    and is then awaited. Without them the output is collected on the
    result: bytes, or str with `text=True` or an `encoding` (invalid bytes
    replaced). `usage=True` asks for the resource report.

    A time-out, a memory kill, a failed start or a tool protocol error is a
    field of the result, not an exception; `check=True` raises RunFailed
    (RunTimedOut, RunKilled) for any run that is not ok. Raises RunRefused
    for a refused request, RunnerLost (SlotDropped, SlotSilent) when the
    runner ends without a result, and ValueError or TypeError for a request
    that cannot be valid.
    """
    plan = make_plan(argv, timeout_s, tools=tools, tool_module=tool_module, env=env, files=files,
                     collect=collect, memory_mb=memory_mb, tasks=tasks, usage=usage, check=check, text=text,
                     encoding=encoding, on_output=on_output, on_line=on_line)
    conn = await (Connection.to_socket(socket_path) if socket_path
                  else Connection.spawn(runner or DEFAULT_RUNNER, cgroup))
    try:
        return await run_on(conn, plan)
    finally:
        await conn.close()


def run(argv: Sequence[str], timeout_s: float = DEFAULT_TIMEOUT_S, *,
        tools: Optional[Mapping[str, Tool]] = None, tool_module: Optional[str] = None,
        env: Optional[Mapping[str, str]] = None, files: Optional[Mapping[str, FileData]] = None,
        collect: Optional[Sequence[str]] = None, memory_mb: Optional[int] = None, tasks: Optional[int] = None,
        usage: bool = False, check: bool = False, text: bool = False, encoding: Optional[str] = None,
        on_output: Optional[OutputCallback] = None, on_line: Optional[LineCallback] = None,
        socket_path: Optional[str] = None, runner: Optional[str] = None,
        cgroup: Optional[str] = None) -> RunResult:
    """The blocking twin of run_async, with the same arguments; not for a
    thread that runs an event loop."""
    not_in_a_loop("run")
    return asyncio.run(run_async(argv, timeout_s, tools=tools, tool_module=tool_module, env=env, files=files,
                                 collect=collect, memory_mb=memory_mb, tasks=tasks, usage=usage, check=check,
                                 text=text, encoding=encoding, on_output=on_output, on_line=on_line,
                                 socket_path=socket_path, runner=runner, cgroup=cgroup))


class Run:
    """A run under way, as asyncio.create_subprocess_exec gives a Process:
    `async for stream, data in run` yields its output as it arrives (or
    `async for stream, line in run.lines()`), and `await run.wait()`
    returns its RunResult (or raises what the run raised). Use it as an
    async context: leaving the block ends a run that has not ended, so a
    cancelled reader frees its slot at once. Made by start() and
    Pool.start()."""

    def __init__(self, runner: Callable[[OutputCallback], Awaitable[RunResult]]) -> None:
        self._events: asyncio.Queue[Optional[Output]] = asyncio.Queue()  # bounded by the output's OUTPUT_LIMIT
        self._ended = False
        self._killed = False

        def on_output(stream: str, data: bytes) -> None:
            self._events.put_nowait(Output(stream, data))

        self._task: asyncio.Future[RunResult] = asyncio.ensure_future(runner(on_output))
        self._task.add_done_callback(lambda _: self._events.put_nowait(None))

    def __aiter__(self) -> AsyncIterator[Output]:
        return self

    async def __anext__(self) -> Output:
        if self._ended:
            raise StopAsyncIteration
        event = await self._events.get()
        if event is None:
            self._ended = True
            raise StopAsyncIteration
        return event

    async def lines(self, encoding: Optional[str] = None) -> AsyncIterator[tuple[str, str]]:
        """(stream, line) as the output arrives: joined into lines per
        stream, decoded, without the line end."""
        parts = {"out": bytearray(), "err": bytearray()}
        async for stream, data in self:
            part = parts[stream]
            part += data
            *whole, rest = bytes(part).split(b"\n")
            part[:] = rest
            for line in whole:
                yield stream, line.decode(encoding or "utf-8", "replace")
        for stream, part in parts.items():
            if part:
                yield stream, bytes(part).decode(encoding or "utf-8", "replace")

    async def wait(self) -> RunResult:
        """The RunResult; RunAbandoned after kill()."""
        try:
            return await self._task
        except asyncio.CancelledError as e:
            if self._killed and not own_cancellation(e):
                raise RunAbandoned("the run was ended by the orvo before its result") from None
            raise

    def kill(self) -> None:
        """Ends the run at once: its connection closes and the runner ends
        the sandbox. wait() then raises RunAbandoned."""
        if not self._task.done():
            self._killed = True
            self._task.cancel()

    cancel = kill

    @property
    def done(self) -> bool:
        return self._task.done()

    async def __aenter__(self) -> "Run":
        return self

    async def __aexit__(self, *exc: object) -> None:
        if not self._task.done():
            self.kill()
            try:
                await asyncio.shield(self._task)
            except (asyncio.CancelledError, Exception):
                pass
        elif not self._task.cancelled():
            self._task.exception()  # seen: no "never retrieved" warning


async def start(argv: Sequence[str], timeout_s: float = DEFAULT_TIMEOUT_S, *,
                tools: Optional[Mapping[str, Tool]] = None, tool_module: Optional[str] = None,
                env: Optional[Mapping[str, str]] = None, files: Optional[Mapping[str, FileData]] = None,
                collect: Optional[Sequence[str]] = None, memory_mb: Optional[int] = None,
                tasks: Optional[int] = None, usage: bool = False, check: bool = False, text: bool = False,
                encoding: Optional[str] = None, socket_path: Optional[str] = None,
                runner: Optional[str] = None, cgroup: Optional[str] = None) -> Run:
    """Starts a run whose output is read with `async for`; the arguments of
    run_async but the callbacks. The request is checked here (ValueError,
    TypeError); what the run raises comes from wait()."""
    plan = make_plan(argv, timeout_s, tools=tools, tool_module=tool_module, env=env, files=files,
                     collect=collect, memory_mb=memory_mb, tasks=tasks, usage=usage, check=check, text=text,
                     encoding=encoding)

    async def go(on_output: OutputCallback) -> RunResult:
        plan.on_output = on_output
        conn = await (Connection.to_socket(socket_path) if socket_path
                      else Connection.spawn(runner or DEFAULT_RUNNER, cgroup))
        try:
            return await run_on(conn, plan)
        finally:
            await conn.close()

    return Run(go)
