"""ostrel: call the tools of an Ostrel run from a program in the sandbox.

A run whose request enables tools mounts its tool directory at /run/ostrel
and puts the run's secret in OSTREL_TOOL_NONCE. Send this file as the
request's "stub_python" and the program can do:

    import ostrel

    try:
        hits = ostrel.call("search", query="bubblewrap", limit=3)
    except ostrel.OstrelToolError as e:
        print("refused or failed:", e.error, e.detail)

Each call goes over one connection to /run/ostrel/tools.sock, which proves
itself once with a hello frame carrying the nonce; every call carries a
fresh call id. Frames are a 4-byte big-endian length and a JSON object.

Errors:
- OstrelToolError(error, detail): the call was refused or failed, or the
  runner closed the connection ("channel_closed").
- OSError or ValueError: the channel cannot be used at all (no tools in
  this run, no socket, a broken frame).

Not thread-safe: use one Channel per thread.
"""

import itertools
import json
import os
import secrets
import socket
import struct
from typing import Any, Optional

__all__ = ["Channel", "OstrelToolError", "call"]

SOCKET_PATH = "/run/ostrel/tools.sock"
MAX_FRAME = 1 << 24


class OstrelToolError(Exception):
    """A refused or failed call; `error` is a short code, `detail` any JSON value."""

    def __init__(self, error: str, detail: Any = None) -> None:
        super().__init__(error if detail is None else f"{error}: {detail}")
        self.error = error
        self.detail = detail


class Channel:
    """One proved connection to the runner's tool socket."""

    def __init__(self, path: str = SOCKET_PATH, nonce: Optional[str] = None) -> None:
        nonce = os.environ.get("OSTREL_TOOL_NONCE") if nonce is None else nonce
        if not nonce:
            raise ValueError("OSTREL_TOOL_NONCE is not set: this run has no tools")
        self.pid = os.getpid()
        self._prefix = f"{self.pid}-{secrets.token_hex(4)}-"
        self._ids = itertools.count(1)
        self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            self._sock.connect(path)
            self._send({"hello": {"nonce": nonce}})
            if self._receive() != {"hello": "ok"}:
                raise ValueError("the runner did not accept the hello")
        except BaseException:
            self._sock.close()
            raise

    def close(self) -> None:
        self._sock.close()

    def __enter__(self) -> "Channel":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def call(self, _tool: str, /, **args: Any) -> Any:
        """Calls tool `_tool` with `args` and returns its result."""
        call_id = self._prefix + str(next(self._ids))
        self._send({"tool_call": {"call_id": call_id, "tool": _tool, "args": args}})
        while True:
            result = self._receive().get("tool_result")
            if isinstance(result, dict) and result.get("call_id") == call_id:
                break
        if result.get("ok") is True:
            return result.get("result")
        raise OstrelToolError(result.get("error", "tool_failed"), result.get("detail"))

    def _send(self, obj: Any) -> None:
        payload = json.dumps(obj, separators=(",", ":")).encode()
        self._sock.sendall(struct.pack(">I", len(payload)) + payload)

    def _receive(self) -> dict[str, Any]:
        (length,) = struct.unpack(">I", self._read(4))
        if length > MAX_FRAME:
            raise ValueError(f"frame of {length} bytes from the runner")
        frame: Any = json.loads(self._read(length))
        if not isinstance(frame, dict):
            raise ValueError("frame from the runner is not a JSON object")
        return frame

    def _read(self, n: int) -> bytes:
        data = b""
        while len(data) < n:
            chunk = self._sock.recv(n - len(data))
            if not chunk:
                raise OstrelToolError("channel_closed", "the runner closed the tool connection")
            data += chunk
        return data


_channel: Optional[Channel] = None


def call(_tool: str, /, **args: Any) -> Any:
    """Calls one tool over a connection shared by the calls of this process."""
    global _channel
    if _channel is None or _channel.pid != os.getpid():  # none yet, or made before a fork
        _channel = Channel()
    try:
        return _channel.call(_tool, **args)
    except OstrelToolError as e:
        if e.error == "channel_closed":
            _channel.close()
            _channel = None
        raise
