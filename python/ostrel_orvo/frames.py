"""The frame format: a 4-byte big-endian payload length, then the compact
JSON text of one object, keys in ascending order. The bounds are the
runner's own (bounds.py)."""
import binascii
import json
import re
import struct
from typing import Any, NamedTuple, Optional, Union

from .bounds import MAX_DEPTH

RUNNER_FRAME_LIMIT = 1 << 20  #: largest frame this library takes from a runner


class FrameError(ValueError):
    """A frame that breaks the format or its bounds."""


# A JSON string, quotes included, with its escapes; and one bracket.
_STRING = re.compile(r'"[^"\\]*(?:\\.[^"\\]*)*"', re.S)
_BRACKET = re.compile(r"[\[\]{}]")


def nesting_depth(text: str) -> int:
    """How deeply `text` (JSON) nests arrays and objects; strings are skipped."""
    bare = _STRING.sub("", text)
    if (quote := bare.find('"')) >= 0:
        bare = bare[:quote]  # the rest is inside a string that never ends
    depth = deepest = 0
    for m in _BRACKET.finditer(bare):
        if m.group() in "[{":
            depth += 1
            deepest = max(deepest, depth)
        else:
            depth -= 1
    return deepest


def nests_deeper_than(text: str, limit: int) -> bool:
    """Whether `text` nests deeper than `limit` levels. A frame that holds
    no more opening brackets than that cannot, whatever its strings hold:
    so a file or stream frame (one object, Base64 inside) is never scanned."""
    if text.count("[") + text.count("{") <= limit:
        return False
    return nesting_depth(text) > limit


def value_nests_deeper_than(value: Any, limit: int) -> bool:
    """Whether a parsed JSON value nests arrays and objects deeper than
    `limit` levels (a bare object is one level)."""
    if not isinstance(value, (dict, list)):
        return False
    stack = [(value, 1)]
    while stack:
        container, depth = stack.pop()
        if depth > limit:
            return True
        for child in container.values() if isinstance(container, dict) else container:
            if isinstance(child, (dict, list)):
                stack.append((child, depth + 1))
    return False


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
    if nests_deeper_than(text, MAX_DEPTH):
        raise FrameError(f"frame nests deeper than {MAX_DEPTH} levels")
    return struct.pack(">I", len(payload)) + payload


class DataFrame(NamedTuple):
    """A stream or file frame, {"data": Base64, "stream" or "file": name},
    with its data decoded."""

    key: str  #: "stream" or "file"
    name: Any  #: the stream's or the file's name, as the frame gave it
    data: bytes  #: decoded


_HEAD = b'{"data":"'
_TAIL = b'"}'
_FILE_KEY = b'","file":'
_MIDDLES = ((_FILE_KEY + b'"', "file"), (b'","stream":"', "stream"))
_NAME_BREAKS = re.compile(rb'["\\\x00-\x1f]')  # what a JSON string holds only escaped


def encode_file_frame(name: bytes, data: Union[bytes, memoryview]) -> bytes:
    """encode({"data": Base64 of `data`, "file": path}) byte for byte,
    written straight: `name` is the path as its JSON string
    (json.dumps(path, ensure_ascii=False), UTF-8), made once per file."""
    chunk = binascii.b2a_base64(data, newline=False)
    size = len(_HEAD) + len(chunk) + len(_FILE_KEY) + len(name) + 1
    return b"".join((struct.pack(">I", size), _HEAD, chunk, _FILE_KEY, name, b"}"))


def plain_data_frame(buf: bytearray, start: int, end: int) -> Optional[DataFrame]:
    """The payload at buf[start:end] as a DataFrame if it is laid out as
    every runner writes one, {"data":"...","file":"..."} (or "stream")
    with no escape in either string: its Base64 decoded where it lies,
    without the JSON parser, which would copy it twice. None for anything
    else, which the parser then judges."""
    if not buf.startswith(_HEAD, start, end) or not buf.endswith(_TAIL, start, end):
        return None
    quote = buf.find(b'"', start + len(_HEAD), end)
    for middle, key in _MIDDLES:
        name_at = quote + len(middle)
        if not buf.startswith(middle, quote, end) or name_at > end - len(_TAIL):
            continue
        if _NAME_BREAKS.search(buf, name_at, end - len(_TAIL)) is not None:
            return None
        with memoryview(buf) as view:
            try:
                name = str(view[name_at : end - len(_TAIL)], "utf-8")
                data = binascii.a2b_base64(view[start + len(_HEAD) : quote], strict_mode=True)
            except ValueError:  # binascii.Error and UnicodeDecodeError among them
                return None
        return DataFrame(key, name, data)
    return None


class FrameReader:
    """Cuts frames out of received bytes; raises FrameError on a broken one."""

    def __init__(self, limit: int = RUNNER_FRAME_LIMIT) -> None:
        self.limit = limit
        self._buf = bytearray()

    def feed(self, data: bytes) -> None:
        self._buf += data

    def frames(self) -> list[Union[dict[str, Any], DataFrame]]:
        """Every complete frame received so far: a stream or file frame as
        a runner writes it as a DataFrame, any other as a dict."""
        out: list[Union[dict[str, Any], DataFrame]] = []
        while len(self._buf) >= 4:
            (n,) = struct.unpack(">I", self._buf[:4])
            if n > self.limit:
                raise FrameError(f"frame of {n} bytes exceeds {self.limit}")
            if len(self._buf) < 4 + n:
                break
            if (plain := plain_data_frame(self._buf, 4, 4 + n)) is not None:
                del self._buf[: 4 + n]
                out.append(plain)
                continue
            try:
                # Decoded where it lies: one copy of a large file frame, not three.
                with memoryview(self._buf) as view:
                    text = str(view[4 : 4 + n], "utf-8")
            except UnicodeDecodeError as e:
                raise FrameError(f"frame is not UTF-8: {e}") from None
            del self._buf[: 4 + n]
            # The depth is judged on the parsed value: its containers, not
            # every character of a large file or stream frame.
            try:
                obj: Any = json.loads(text)
            except RecursionError:
                raise FrameError(f"frame nests deeper than {MAX_DEPTH} levels") from None
            except ValueError as e:
                raise FrameError(f"frame is not JSON: {e}") from None
            if value_nests_deeper_than(obj, MAX_DEPTH):
                raise FrameError(f"frame nests deeper than {MAX_DEPTH} levels")
            if not isinstance(obj, dict):
                raise FrameError("frame is not a JSON object")
            out.append(obj)
        return out

    @property
    def pending(self) -> int:
        """Bytes received that do not make a whole frame yet."""
        return len(self._buf)
