"""The frame format: a 4-byte big-endian payload length, then the compact
JSON text of one object, keys in ascending order. The bounds are the
runner's own."""
import json
import struct
from typing import Any

REQUEST_LIMIT = 65536  #: largest request payload the runner takes
ORVO_FRAME_LIMIT = 262144  #: largest frame the orvo may send during a run
PROGRAM_FRAME_LIMIT = 65536  #: largest frame a program may send
RUNNER_FRAME_LIMIT = 1 << 20  #: largest frame this library takes from a runner
MAX_DEPTH = 256  #: deepest nesting of arrays and objects in any frame


class FrameError(ValueError):
    """A frame that breaks the format or its bounds."""


def nesting_depth(text: str) -> int:
    """How deeply `text` (JSON) nests arrays and objects; strings are skipped."""
    depth = deepest = 0
    in_string = escaped = False
    for c in text:
        if in_string:
            if escaped:
                escaped = False
            elif c == "\\":
                escaped = True
            elif c == '"':
                in_string = False
        elif c == '"':
            in_string = True
        elif c in "[{":
            depth += 1
            deepest = max(deepest, depth)
        elif c in "]}":
            depth -= 1
    return deepest


def encode(obj: dict[str, Any], limit: int) -> bytes:
    """One whole frame for `obj`, a dict; FrameError past `limit` bytes or
    MAX_DEPTH levels, ValueError or TypeError for what JSON cannot hold."""
    if not isinstance(obj, dict):
        raise FrameError("a frame is a JSON object")
    # NaN and the infinities are no JSON: the runner would end the run.
    text = json.dumps(obj, sort_keys=True, separators=(",", ":"), ensure_ascii=False, allow_nan=False)
    payload = text.encode("utf-8")
    if len(payload) > limit:
        raise FrameError(f"frame of {len(payload)} bytes exceeds {limit}")
    if nesting_depth(text) > MAX_DEPTH:
        raise FrameError(f"frame nests deeper than {MAX_DEPTH} levels")
    return struct.pack(">I", len(payload)) + payload


class FrameReader:
    """Cuts frames out of received bytes; raises FrameError on a broken one."""

    def __init__(self, limit: int = RUNNER_FRAME_LIMIT) -> None:
        self.limit = limit
        self._buf = bytearray()

    def feed(self, data: bytes) -> None:
        self._buf += data

    def frames(self) -> list[dict[str, Any]]:
        """Every complete frame received so far, as dicts."""
        out: list[dict[str, Any]] = []
        while len(self._buf) >= 4:
            (n,) = struct.unpack(">I", self._buf[:4])
            if n > self.limit:
                raise FrameError(f"frame of {n} bytes exceeds {self.limit}")
            if len(self._buf) < 4 + n:
                break
            payload = bytes(self._buf[4 : 4 + n])
            del self._buf[: 4 + n]
            try:
                text = payload.decode("utf-8")
            except UnicodeDecodeError as e:
                raise FrameError(f"frame is not UTF-8: {e}") from None
            if nesting_depth(text) > MAX_DEPTH:
                raise FrameError(f"frame nests deeper than {MAX_DEPTH} levels")
            try:
                obj: Any = json.loads(text)
            except ValueError as e:
                raise FrameError(f"frame is not JSON: {e}") from None
            if not isinstance(obj, dict):
                raise FrameError("frame is not a JSON object")
            out.append(obj)
        return out

    @property
    def pending(self) -> int:
        """Bytes received that do not make a whole frame yet."""
        return len(self._buf)
