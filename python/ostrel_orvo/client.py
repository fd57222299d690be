"""One run against one runner: connect or spawn, send the request, stream
the output, answer the tool calls, return the result."""
import asyncio
import base64
import binascii
import enum
import inspect
import os
import socket
import time
from dataclasses import dataclass, field
from typing import Awaitable, Callable, Mapping, Optional, Sequence, Union

from .frames import ORVO_FRAME_LIMIT, REQUEST_LIMIT, FrameError, FrameReader, encode

DEFAULT_RUNNER = "/usr/libexec/ostrel-orvo/ostrel-run-exec"
MAX_TIMEOUT_S = 50
READ_CHUNK = 65536
MAX_FILES = 64  #: files in, and files out, per run
MAX_FILE_BYTES = 32 * 1024 * 1024  #: all files in together, and all files out
FILE_CHUNK = 131072  #: bytes of a file per frame sent

OutputCallback = Callable[[str, bytes], None]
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


class SlotBusy(OrvoError):
    """No slot took the connection within the pool's wait."""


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
    memory_peak_bytes: Optional[int] = None

    @classmethod
    def from_frame(cls, report):
        """The record for a result frame's "usage" object; FrameError when
        it is not an object of integers."""
        names = [f for f in cls.__dataclass_fields__]
        if not isinstance(report, dict) or not all(isinstance(report.get(n, 0), int) for n in names):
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
    """The outcome of one run, from its result frame."""

    exit: int  #: the program's status; 128 + N after signal N (137 after a time-out); -1 unknown
    timed_out: bool
    truncated: bool  #: output beyond 1 MiB was dropped
    killed: Optional[str] = None  #: "memory_limit" when the memory limit killed the program
    protocol_error: Optional[str] = None  #: why the tool traffic ended the run
    tool_calls: int = 0
    stdout: bytes = b""  #: collected output (empty when on_output took it)
    stderr: bytes = b""
    elapsed: float = 0.0  #: seconds from connecting to the result frame
    usage: Optional[Usage] = None
    #: the collected files that came back whole, by path
    files: dict = field(default_factory=dict, repr=False)
    #: the collected files that did not, by path: a FileError each
    file_errors: dict = field(default_factory=dict)
    frames: list = field(default_factory=list, repr=False)

    @property
    def ok(self):
        """Whether the program ran to its end and exited 0."""
        return self.exit == 0 and not (self.timed_out or self.killed or self.protocol_error)


def request_frame(argv, timeout_s, tools, tool_module, usage, files=None, collect=None):
    """The request as bytes, then the frames of `files`; ValueError for one
    the runner would refuse (the runner judges the paths)."""
    if isinstance(argv, (str, bytes)) or not argv or not all(isinstance(a, str) for a in argv):
        raise ValueError("argv: a non-empty sequence of strings")
    if any("\0" in a for a in argv):
        raise ValueError("argv: no word may hold a NUL byte")
    if not isinstance(timeout_s, int) or isinstance(timeout_s, bool) or not 1 <= timeout_s <= MAX_TIMEOUT_S:
        raise ValueError(f"timeout_s: 1..{MAX_TIMEOUT_S}")
    request = {"argv": list(argv), "timeout_s": timeout_s}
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


async def _answer(call, tools):
    """The tool_result frame for one call."""
    call_id = call.get("call_id")
    fn = tools.get(call.get("tool"))
    if fn is None:
        return _failure(call_id, "no_handler", f"no tool named {call.get('tool')!r}")
    args = call.get("args") if isinstance(call.get("args"), dict) else {}
    try:
        if inspect.iscoroutinefunction(fn):
            value = await fn(**args)
        else:
            value = await asyncio.to_thread(fn, **args)
            if inspect.isawaitable(value):
                value = await value
    except ToolError as e:
        return _failure(call_id, e.error, e.detail)
    except Exception as e:  # a tool's failure is its answer, not ours
        return _failure(call_id, "tool_failed", f"{type(e).__name__}: {e}")
    answer = {"tool_result": {"call_id": call_id, "ok": True, "result": value}}
    try:
        return encode(answer, ORVO_FRAME_LIMIT)
    except (FrameError, TypeError, ValueError) as e:
        return _failure(call_id, "tool_failed", f"the result cannot be sent: {e}")


def _failure(call_id, error, detail):
    result = {"call_id": call_id, "ok": False, "error": str(error)}
    if detail is not None:
        result["detail"] = detail if isinstance(detail, (str, int, float, bool)) else str(detail)
    return encode({"tool_result": result}, ORVO_FRAME_LIMIT)


def _collected(frame, received):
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


def _result(frame, out, err, elapsed, received=None):
    try:
        files, errors = _collected(frame, received or {})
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
            files=files,
            file_errors=errors,
        )
    except (KeyError, TypeError, ValueError) as e:
        raise RunnerLost(f"malformed result frame {frame!r}: {e}") from None


async def run_on(conn, argv, timeout_s, *, tools=None, tool_module=None, on_output=None, usage=False, files=None,
                 collect=None):
    """One run over an open Connection; see run_async."""
    tools = dict(tools or {})
    start = time.monotonic()
    request = request_frame(argv, timeout_s, tools if tools else None, tool_module, usage, files, collect)
    received = {}
    reader = FrameReader()
    out, err = bytearray(), bytearray()
    pending = set()
    received_any = False
    write_lock = asyncio.Lock()

    async def answer(call):
        frame = await _answer(call, tools)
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
            sender = asyncio.ensure_future(asyncio.to_thread(_send_quietly, side, request))
        else:
            conn.writer.write(request)
            await conn.writer.drain()
        while True:
            # The runner ends every run within its time limit; the margin
            # covers the intake and the result frame's grace.
            data = await asyncio.wait_for(conn.reader.read(READ_CHUNK), timeout_s + 15)
            if not data:
                if not received_any:
                    raise RunnerLost("the runner closed the connection before answering")
                raise RunnerLost("the runner went away before its result frame")
            received_any = True
            reader.feed(data)
            for frame in reader.frames():
                if "exit" in frame and "error" not in frame:
                    return _result(frame, out, err, time.monotonic() - start, received)
                if "error" in frame:
                    raise RunRefused(frame.get("error"), frame.get("detail"))
                if "stream" in frame:
                    try:
                        chunk = base64.b64decode(frame.get("data", ""), validate=True)
                    except (binascii.Error, TypeError) as e:
                        raise RunnerLost(f"bad stream frame: {e}") from None
                    if on_output is not None:
                        on_output(frame["stream"], chunk)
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
    except asyncio.TimeoutError:
        raise RunnerLost("the runner sent nothing past its time limit") from None
    except (ConnectionError, OSError) as e:
        if not received_any:
            raise RunnerLost(f"the runner closed the connection before answering ({e})") from None
        raise RunnerLost(f"the runner went away before its result frame ({e})") from None
    finally:
        for task in pending:
            task.cancel()
        if sender is not None:
            side.shutdown(socket.SHUT_RDWR)
            await sender
            side.close()


def _send_quietly(sock, data):
    try:
        sock.sendall(data)
    except OSError:
        pass


async def run_async(argv: Sequence[str], timeout_s: int, *, tools: Optional[Mapping[str, Tool]] = None,
                    tool_module: Optional[str] = None, on_output: Optional[OutputCallback] = None,
                    usage: bool = False, files: Optional[Mapping[str, bytes]] = None,
                    collect: Optional[Sequence[str]] = None, socket_path: Optional[str] = None,
                    runner: Optional[str] = None) -> RunResult:
    """Runs `argv` in the sandbox for at most `timeout_s` seconds (1 to 50).

    The runner is the slot at `socket_path`, else `runner` (default: the
    installed ostrel-run-exec) spawned for this run. `tools` maps tool names
    to callables, plain or async; a call's arguments arrive as keyword
    arguments, the return value is the result, a ToolError chooses the
    error code and detail, any other exception answers "tool_failed", an
    unknown name "no_handler". `tool_module` is the Python module sent for
    the program's `import ostrel`. `on_output(stream, data)` sees output as
    it arrives ("out" or "err"); without it the output is collected on the
    result. `usage=True` asks for the resource report (`RunResult.usage`).
    `files` maps paths below /work to bytes the program finds there when it
    starts; `collect` lists paths below /work to bring back once the run
    has ended: `RunResult.files[path]` holds the bytes of each that came,
    `RunResult.file_errors[path]` a FileError for each that did not.

    Raises RunRefused for a refused request and RunnerLost when the runner
    ends without a result; ValueError for a request that cannot be valid.
    """
    conn = await (Connection.to_socket(socket_path) if socket_path else Connection.spawn(runner or DEFAULT_RUNNER))
    try:
        return await run_on(conn, argv, timeout_s, tools=tools, tool_module=tool_module, on_output=on_output,
                            usage=usage, files=files, collect=collect)
    finally:
        await conn.close()


def run(argv: Sequence[str], timeout_s: int, **kw) -> RunResult:
    """The blocking twin of run_async, with the same arguments."""
    return asyncio.run(run_async(argv, timeout_s, **kw))
