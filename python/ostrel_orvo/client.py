"""One run against one runner: connect or spawn, send the request, stream
the output, answer the tool calls, return the result."""
import asyncio
import base64
import binascii
import concurrent.futures
import enum
import functools
import inspect
import math
import socket
import time
from dataclasses import dataclass, field
from typing import Any, AsyncIterator, Awaitable, Callable, Mapping, NamedTuple, Optional, Sequence, Union

from .frames import ORVO_FRAME_LIMIT, REQUEST_LIMIT, FrameError, FrameReader, encode

DEFAULT_RUNNER = "/usr/libexec/ostrel-orvo/ostrel-run-exec"
MAX_TIMEOUT_S = 50
MAX_OPEN_CALLS = 4  #: the runner lets a program have this many calls open at once
DETAIL_LIMIT = 4096  #: bytes of a failure's "error" and "detail" sent to the program
READ_CHUNK = 65536
#: how long the runner may take past its time limit: the request's intake
#: and the result frame's grace
RESULT_MARGIN_S = 15
MAX_FILES = 64  #: files in, and files out, per run
MAX_FILE_BYTES = 32 * 1024 * 1024  #: all files in together, and all files out
FILE_CHUNK = 131072  #: bytes of a file per frame sent
#: how long files may take each way past the time limit, at most
FILES_MARGIN_S = 10

OutputCallback = Callable[[str, bytes], Union[None, Awaitable[None]]]
Tool = Callable[..., Union[object, Awaitable[object]]]


class OrvoError(Exception):
    """Base of this library's errors: never a program's own outcome."""


class RunRefused(OrvoError):
    """The runner refused the request ("bad_request" or "helper_failed")."""

    def __init__(self, error, detail):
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


class RunFailed(OrvoError):
    """Raised by RunResult.check() (and by check=True) for a run that did
    not end with status 0; the result is in `result`."""

    def __init__(self, result):
        super().__init__(result.describe())
        self.result = result


class ToolError(Exception):
    """Raised by a tool to answer its call with {"ok": false} and a chosen
    error code and detail; any other exception answers "tool_failed"."""

    def __init__(self, error, detail=None):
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
    def from_frame(cls, report):
        """The record for a result frame's "usage" object; FrameError when
        it is not an object of integers (and the one boolean)."""
        names = [f for f in cls.__dataclass_fields__]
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


@dataclass
class RunResult:
    """The outcome of one run, from its result frame, like
    subprocess.CompletedProcess: a time-out, a memory kill or a failed start
    is a field here, not an exception (check() turns them into one)."""

    exit: int  #: the program's status; 128 + N after signal N (137 after a time-out); -1 unknown
    timed_out: bool
    truncated: bool  #: output beyond 1 MiB was dropped
    killed: Optional[str] = None  #: "memory_limit" when the memory limit killed the program
    protocol_error: Optional[str] = None  #: why the tool traffic ended the run
    tool_calls: int = 0
    stdout: bytes = b""  #: collected output (empty when on_output or a stream took it)
    stderr: bytes = b""
    elapsed: float = 0.0  #: seconds from connecting to the result frame
    usage: Optional[Usage] = None
    #: why the program never started (exit is then 125, 126 or 127); None when it did
    start_error: Optional[str] = None
    #: the collected files that came back whole, by path
    files: dict = field(default_factory=dict, repr=False)
    #: the collected files that did not, by path: a FileError each
    file_errors: dict = field(default_factory=dict)

    @property
    def returncode(self):
        """The exit status under subprocess's name."""
        return self.exit

    @property
    def ok(self):
        """Whether the program ran to its end and exited 0."""
        return self.exit == 0 and not (self.timed_out or self.killed or self.protocol_error or self.start_error)

    def describe(self):
        """One line saying how the run ended."""
        if self.start_error:
            return f"the program did not start: {self.start_error}"
        if self.timed_out:
            return "the time limit ended the program"
        if self.killed == "memory_limit":
            return "the memory limit killed the program"
        if self.protocol_error:
            return self.protocol_error
        return f"the program exited with status {self.exit}"

    def check(self):
        """Raises RunFailed unless the run is ok; returns the result."""
        if not self.ok:
            raise RunFailed(self)
        return self


class Output(NamedTuple):
    """One piece of output as a stream yields it."""

    stream: str  #: "out" or "err"
    data: bytes


def whole_seconds(timeout_s):
    """The request's "timeout_s": seconds rounded up; ValueError outside 1..50."""
    if isinstance(timeout_s, bool) or not isinstance(timeout_s, (int, float)) or not math.isfinite(timeout_s):
        raise ValueError(f"timeout_s: a number of seconds, 1..{MAX_TIMEOUT_S}")
    seconds = math.ceil(timeout_s)
    if not 1 <= seconds <= MAX_TIMEOUT_S:
        raise ValueError(f"timeout_s: 1..{MAX_TIMEOUT_S}")
    return seconds


def request_frame(argv, timeout_s, tools, tool_module, usage, files=None, collect=None):
    """The request as bytes, then the frames of `files`; ValueError for one
    the runner would refuse (the runner judges the paths)."""
    if isinstance(argv, (str, bytes)) or not argv or not all(isinstance(a, str) for a in argv):
        raise ValueError("argv: a non-empty sequence of strings")
    if any("\0" in a for a in argv):
        raise ValueError("argv: no word may hold a NUL byte")
    request = {"argv": list(argv), "timeout_s": whole_seconds(timeout_s)}
    if tools is not None or tool_module is not None:
        request["tools"] = True
    if tool_module is not None:
        request["stub_python"] = tool_module
    if usage:
        request["usage"] = True
    if files is not None:
        if not all(isinstance(p, str) and isinstance(d, (bytes, bytearray, memoryview)) for p, d in files.items()):
            raise ValueError("files: a mapping from path to bytes")
        if len(files) > MAX_FILES or sum(len(d) for d in files.values()) > MAX_FILE_BYTES:
            raise ValueError(f"files: at most {MAX_FILES} files and {MAX_FILE_BYTES} bytes")
        request["files_in"] = {p: len(d) for p, d in files.items()}
    if collect is not None:
        if isinstance(collect, str) or not all(isinstance(p, str) for p in collect):
            raise ValueError("collect: a sequence of paths")
        request["files_out"] = list(collect)
    frames = [encode(request, REQUEST_LIMIT)]
    for path, data in (files or {}).items():
        data = bytes(data)
        for at in range(0, len(data), FILE_CHUNK):
            chunk = base64.b64encode(data[at : at + FILE_CHUNK]).decode()
            frames.append(encode({"data": chunk, "file": path}, ORVO_FRAME_LIMIT))
    return b"".join(frames)


class Connection:
    """A byte stream to one runner: a slot's socket, or a spawned runner."""

    def __init__(self, reader, writer, process=None):
        self.reader = reader
        self.writer = writer
        self.process = process

    @classmethod
    async def to_socket(cls, path):
        reader, writer = await asyncio.open_unix_connection(path)
        return cls(reader, writer)

    @classmethod
    async def spawn(cls, runner=DEFAULT_RUNNER):
        ours, theirs = socket.socketpair()
        try:
            process = await asyncio.create_subprocess_exec(
                runner, "--socket-protocol", stdin=theirs, stdout=theirs, stderr=None)
        finally:
            theirs.close()
        reader, writer = await asyncio.open_unix_connection(sock=ours)
        return cls(reader, writer, process)

    async def close(self):
        self.writer.close()
        try:
            await self.writer.wait_closed()
        except OSError:
            pass
        if self.process is not None:
            await self.process.wait()


class BadArgs(Exception):
    """A call's arguments do not fit the tool's parameters."""


@dataclass(frozen=True)
class Handler:
    """A tool and the parameters a program may fill: those without a
    default, and any name at all when the tool takes **kwargs. A parameter
    with a default belongs to the orvo; a program cannot set it."""

    fn: Tool
    required: frozenset
    reserved: frozenset  #: every other parameter name
    takes_any: bool

    @classmethod
    def of(cls, name, fn):
        if not callable(fn):
            raise TypeError(f"tools[{name!r}]: not callable")
        try:
            params = inspect.signature(fn).parameters.values()
        except (TypeError, ValueError):
            raise TypeError(f"tools[{name!r}]: its parameters cannot be read") from None
        required = frozenset(p.name for p in params
                             if p.kind in (p.POSITIONAL_OR_KEYWORD, p.KEYWORD_ONLY) and p.default is p.empty)
        return cls(fn=fn, required=required, reserved=frozenset(p.name for p in params) - required,
                   takes_any=any(p.kind == p.VAR_KEYWORD for p in params))

    def bind(self, args):
        """The keyword arguments for a call's "args"; BadArgs when they do not fit."""
        for name in sorted(args):
            if name in self.reserved or (name not in self.required and not self.takes_any):
                raise BadArgs(f"unexpected argument {name!r}")
        missing = sorted(self.required - args.keys())
        if missing:
            raise BadArgs(f"missing argument {missing[0]!r}")
        return dict(args)


def cut(text, limit=DETAIL_LIMIT):
    """`text` as UTF-8 of at most `limit` bytes; unencodable characters replaced."""
    return text.encode("utf-8", "replace")[:limit].decode("utf-8", "ignore")


def printable(value):
    """str(value), or a stand-in when even that fails."""
    try:
        return str(value)
    except Exception:  # a hostile __str__ is not our failure
        return f"<unprintable {type(value).__name__}>"


def failure(call_id, error, detail):
    """The tool_result frame of a failed call, within every bound."""
    result = {"call_id": call_id, "ok": False, "error": cut(printable(error))}
    if detail is not None:
        if isinstance(detail, bool) or (isinstance(detail, (int, float)) and math.isfinite(detail)):
            result["detail"] = detail
        else:
            result["detail"] = cut(printable(detail))
    return encode({"tool_result": result}, ORVO_FRAME_LIMIT)


async def call_tool(call, handlers, executor):
    """The tool_result frame for one call; exactly one, whatever the tool does."""
    call_id = call.get("call_id")
    handler = handlers.get(call.get("tool"))
    if handler is None:
        return failure(call_id, "no_handler", f"no tool named {printable(call.get('tool'))!r}")
    args = call.get("args") if isinstance(call.get("args"), dict) else {}
    try:
        kwargs = handler.bind(args)
        if inspect.iscoroutinefunction(handler.fn):
            value = await handler.fn(**kwargs)
        else:
            # The run's own threads: a plain tool that never returns holds
            # one of them, not a pool that other runs need.
            value = await asyncio.get_running_loop().run_in_executor(executor(),
                                                                     functools.partial(handler.fn, **kwargs))
            if inspect.isawaitable(value):
                value = await value
    except BadArgs as e:
        return failure(call_id, "bad_args", str(e))
    except ToolError as e:
        return failure(call_id, e.error, e.detail)
    except (Exception, SystemExit) as e:  # a tool's failure is its answer, not ours
        return failure(call_id, "tool_failed", f"{type(e).__name__}: {printable(e)}")
    try:
        return encode({"tool_result": {"call_id": call_id, "ok": True, "result": value}}, ORVO_FRAME_LIMIT)
    except RecursionError:
        return failure(call_id, "tool_failed", "the result cannot be sent: it nests too deeply")
    except (FrameError, TypeError, ValueError) as e:
        return failure(call_id, "tool_failed", f"the result cannot be sent: {printable(e)}")


def collected(frame, received):
    """The files and file errors of a result frame, checked against the
    bytes that came."""
    files, errors = {}, {}
    report = frame.get("files_out", {})
    if not isinstance(report, dict):
        raise ValueError("files_out: an object")
    for path, verdict in report.items():
        if isinstance(verdict, dict) and "size" in verdict:
            data = bytes(received.get(path, b""))
            if verdict["size"] != len(data):
                raise ValueError(f"files_out: {path}: {verdict['size']} bytes announced, {len(data)} came")
            files[path] = data
        else:
            errors[path] = FileError(verdict["error"])
    return files, errors


def result_from(frame, out, err, elapsed, received=None):
    start_error = frame.get("start_error")
    try:
        files, errors = collected(frame, received or {})
        if start_error is not None and not isinstance(start_error, str):
            raise TypeError("start_error: a string")
        return RunResult(
            exit=int(frame["exit"]),
            timed_out=bool(frame.get("timed_out", False)),
            truncated=bool(frame.get("truncated", False)),
            killed=frame.get("killed"),
            protocol_error=frame.get("protocol_error"),
            tool_calls=int(frame.get("tool_calls", 0)),
            stdout=bytes(out),
            stderr=bytes(err),
            elapsed=elapsed,
            usage=Usage.from_frame(frame["usage"]) if "usage" in frame else None,
            start_error=start_error,
            files=files,
            file_errors=errors,
        )
    except (KeyError, TypeError, ValueError) as e:
        raise RunnerLost(f"malformed result frame {frame!r}: {e}") from None


def tool_handlers(tools):
    return {name: Handler.of(name, fn) for name, fn in (tools or {}).items()}


async def run_on(conn, argv, timeout_s, *, tools=None, tool_module=None, on_output=None, usage=False,
                 check=False, answer_s=None, files=None, collect=None):
    """One run over an open Connection; see run_async. `answer_s` bounds
    the wait for the runner's first frame (SlotSilent past it)."""
    if on_output is not None and not callable(on_output):
        raise TypeError("on_output: a callable")
    handlers = tool_handlers(tools)
    start = time.monotonic()
    request = request_frame(argv, timeout_s, tools, tool_module, usage, files, collect)
    limit_s = whole_seconds(timeout_s) + RESULT_MARGIN_S + (FILES_MARGIN_S if files or collect is not None else 0)
    received = {}
    reader = FrameReader()
    out, err = bytearray(), bytearray()
    pending = set()
    received_any = False
    write_lock = asyncio.Lock()
    pool = None

    def executor():
        nonlocal pool
        if pool is None:
            pool = concurrent.futures.ThreadPoolExecutor(MAX_OPEN_CALLS, thread_name_prefix="ostrel-tool")
        return pool

    async def answer(call):
        frame = await call_tool(call, handlers, executor)
        async with write_lock:
            try:
                conn.writer.write(frame)
                await conn.writer.drain()
            except OSError:
                pass  # the runner is gone: the read side says so

    sender = side = None
    try:
        sock = conn.writer.get_extra_info("socket")
        if files and sock is not None:
            # A runner that refuses the files stops reading them and closes;
            # its refusal waits to be read. A failed write would make the
            # stream drop it, so the files go through a descriptor of their
            # own, in a thread, and a failed write there is only the end.
            side = sock.dup()
            side.setblocking(True)
            sender = asyncio.ensure_future(asyncio.to_thread(send_quietly, side, request))
        else:
            conn.writer.write(request)
            await conn.writer.drain()
        while True:
            first = not received_any and answer_s is not None
            try:
                data = await asyncio.wait_for(conn.reader.read(READ_CHUNK),
                                              min(answer_s, limit_s) if first else limit_s)
            except asyncio.TimeoutError:
                if first:
                    raise SlotSilent(f"the runner said nothing within {answer_s:g} s") from None
                raise RunnerLost("the runner sent nothing past its time limit") from None
            if not data:
                if not received_any:
                    raise SlotDropped("the runner closed the connection before answering")
                raise RunnerLost("the runner went away before its result frame")
            received_any = True
            reader.feed(data)
            for frame in reader.frames():
                if "exit" in frame and "error" not in frame:
                    result = result_from(frame, out, err, time.monotonic() - start, received)
                    return result.check() if check else result
                if "error" in frame:
                    raise RunRefused(frame.get("error"), frame.get("detail"))
                if "stream" in frame:
                    try:
                        chunk = base64.b64decode(frame.get("data", ""), validate=True)
                    except (binascii.Error, TypeError) as e:
                        raise RunnerLost(f"bad stream frame: {e}") from None
                    if on_output is not None:
                        shown = on_output(frame["stream"], chunk)
                        if inspect.isawaitable(shown):
                            await shown
                    else:
                        (out if frame["stream"] == "out" else err).extend(chunk)
                elif "file" in frame:
                    try:
                        chunk = base64.b64decode(frame.get("data", ""), validate=True)
                    except (binascii.Error, TypeError) as e:
                        raise RunnerLost(f"bad file frame: {e}") from None
                    received.setdefault(frame["file"], bytearray()).extend(chunk)
                elif isinstance(frame.get("tool_call"), dict):
                    task = asyncio.ensure_future(answer(frame["tool_call"]))
                    pending.add(task)
                    task.add_done_callback(pending.discard)
    except FrameError as e:
        raise RunnerLost(f"from the runner: {e}") from None
    except (ConnectionError, OSError) as e:
        if not received_any:
            raise SlotDropped(f"the runner closed the connection before answering ({e})") from None
        raise RunnerLost(f"the runner went away before its result frame ({e})") from None
    finally:
        for task in pending:
            task.cancel()
        if pool is not None:
            # A plain tool cannot be interrupted: it is abandoned to finish
            # on its own, and its answer goes nowhere.
            pool.shutdown(wait=False, cancel_futures=True)
        if sender is not None:
            side.shutdown(socket.SHUT_RDWR)
            await sender
            side.close()


def send_quietly(sock, data):
    try:
        sock.sendall(data)
    except OSError:
        pass


async def run_async(argv: Sequence[str], timeout_s: float, *, tools: Optional[Mapping[str, Tool]] = None,
                    tool_module: Optional[str] = None, on_output: Optional[OutputCallback] = None,
                    usage: bool = False, check: bool = False, files: Optional[Mapping[str, bytes]] = None,
                    collect: Optional[Sequence[str]] = None, socket_path: Optional[str] = None,
                    runner: Optional[str] = None) -> RunResult:
    """Runs `argv` in the sandbox for at most `timeout_s` seconds (1 to 50;
    a fraction is rounded up) and returns its RunResult.

    The runner is the slot at `socket_path`, else `runner` (default: the
    installed ostrel-run-exec) spawned for this run.

    `tools` maps tool names to callables, plain or async, and gives the
    program the tool channel (`tools={}`: the channel without handlers).
    A call's "args" fill the tool's parameters that have no default, as
    keyword arguments (a **kwargs parameter takes any other name); an
    argument naming a defaulted parameter or no parameter, or a missing
    one, answers "bad_args". The return value is the result; a ToolError
    chooses the error code and detail; any other exception answers
    "tool_failed" with a detail cut to 4 KiB, as does a result that is no
    JSON value (NaN, a set) or exceeds a frame; an unknown name answers
    "no_handler". Every call gets exactly one answer. A plain tool runs on
    one of the run's own four threads; when the run ends it is not
    interrupted, only abandoned (Python still waits for it at exit).

    `tool_module` is the Python module sent for the program's `import
    ostrel`. `on_output(stream, data)` sees output as it arrives ("out" or
    "err"); it may be async, and is then awaited. Without it the output is
    collected on the result. `usage=True` asks for the resource report.

    `files` maps paths below /work to bytes the program finds there when it
    starts; `collect` lists paths below /work to bring back once the run
    has ended: `RunResult.files[path]` holds the bytes of each that came,
    `RunResult.file_errors[path]` a FileError for each that did not.

    A time-out, a memory kill, a failed start or a tool protocol error is a
    field of the result, not an exception; `check=True` raises RunFailed
    for any run that is not ok. Raises RunRefused for a refused request,
    RunnerLost (SlotDropped, SlotSilent) when the runner ends without a
    result, and ValueError or TypeError for a request that cannot be valid.
    """
    conn = await (Connection.to_socket(socket_path) if socket_path else Connection.spawn(runner or DEFAULT_RUNNER))
    try:
        return await run_on(conn, argv, timeout_s, tools=tools, tool_module=tool_module, on_output=on_output,
                            usage=usage, check=check, files=files, collect=collect)
    finally:
        await conn.close()


def run(argv: Sequence[str], timeout_s: float, **kw) -> RunResult:
    """The blocking twin of run_async, with the same arguments."""
    return asyncio.run(run_async(argv, timeout_s, **kw))


class Run:
    """A run under way, as asyncio.create_subprocess_exec gives a Process:
    `async for stream, data in run` yields its output as it arrives, and
    `await run.wait()` returns its RunResult (or raises what the run
    raised). Made by start() and Pool.start()."""

    def __init__(self, runner: Callable[..., Awaitable[RunResult]]):
        self._events: asyncio.Queue = asyncio.Queue()  # bounded by the runner's 1 MiB of output
        self._ended = False
        self._task = asyncio.ensure_future(runner(on_output=lambda s, d: self._events.put_nowait(Output(s, d))))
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

    async def wait(self) -> RunResult:
        return await self._task

    def cancel(self):
        """Abandons the run: its connection closes and the runner ends it."""
        self._task.cancel()


def no_callback(kw):
    if "on_output" in kw:
        raise TypeError("on_output: a stream yields the output itself")


async def start(argv: Sequence[str], timeout_s: float, **kw: Any) -> Run:
    """Starts a run whose output is read with `async for`; the arguments
    of run_async but on_output."""
    no_callback(kw)
    return Run(functools.partial(run_async, argv, timeout_s, **kw))
