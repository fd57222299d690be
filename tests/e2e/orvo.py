"""A small orvo: speaks the runner's frame protocol from the other side.

Written from the protocol alone (a 4-byte big-endian length, then the JSON
text of one object), independently of the runner's own frame code.
"""
import json
import os
import select
import socket
import struct
import subprocess
import textwrap
import time

BIN = os.environ.get("OSTREL_BIN") or os.path.join(os.path.dirname(__file__), "../../build/bin")
RUNNER = os.path.join(BIN, "ostrel-run-exec")


def frame(obj):
    """Encodes one frame as the runner does: sorted keys, compact, raw UTF-8."""
    payload = json.dumps(obj, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()
    return struct.pack(">I", len(payload)) + payload


class FrameReader:
    def __init__(self):
        self.buf = bytearray()

    def feed(self, data):
        self.buf += data

    def frames(self):
        out = []
        at = 0
        while len(self.buf) - at >= 4:
            (n,) = struct.unpack_from(">I", self.buf, at)
            if len(self.buf) - at < 4 + n:
                break
            out.append(json.loads(bytes(self.buf[at + 4 : at + 4 + n])))
            at += 4 + n
        del self.buf[:at]
        return out


class Result:
    """What one run sent back."""

    def __init__(self, frames, raw, status, elapsed):
        self.frames = frames
        self.raw = raw
        self.status = status
        self.elapsed = elapsed

    def stream(self, name):
        import base64

        return b"".join(base64.b64decode(f["data"]) for f in self.frames if f.get("stream") == name)

    @property
    def out(self):
        return self.stream("out")

    @property
    def err(self):
        return self.stream("err")

    @property
    def result(self):
        last = self.frames[-1] if self.frames else None
        assert last is not None and "exit" in last, self.frames
        return last

    @property
    def files(self):
        """The bytes of every file frame, by path, in arrival order."""
        import base64

        parts = {}
        for f in self.frames:
            if "file" in f and "data" in f:
                parts.setdefault(f["file"], []).append(base64.b64decode(f["data"]))
        return {path: b"".join(p) for path, p in parts.items()}

    @property
    def tool_calls(self):
        return [f["tool_call"] for f in self.frames if "tool_call" in f]


def spawn(argv=None, pipes=False, pass_fds=(), wrapper=(), **popen):
    """Starts the runner in socket-protocol mode; returns (process, our end).

    By default its standard input and output are one end of a socket pair,
    as under systemd's socket activation; with pipes=True, two pipes.
    """
    argv = list(wrapper) + (argv or [RUNNER, "--socket-protocol"])
    if pipes:
        proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, pass_fds=pass_fds, **popen)
        return proc, PipeEnd(proc)
    ours, theirs = socket.socketpair()
    proc = subprocess.Popen(argv, stdin=theirs, stdout=theirs, pass_fds=pass_fds, **popen)
    theirs.close()
    return proc, SocketEnd(ours)


class SocketEnd:
    def __init__(self, sock):
        self.sock = sock

    def fileno(self):
        return self.sock.fileno()

    def send(self, data):
        self.sock.sendall(data)

    def recv(self):
        try:
            return self.sock.recv(65536)
        except ConnectionResetError:
            return b""

    def close_write(self):
        self.sock.shutdown(socket.SHUT_WR)

    def close(self):
        self.sock.close()


class PipeEnd:
    def __init__(self, proc):
        self.proc = proc

    def fileno(self):
        return self.proc.stdout.fileno()

    def send(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def recv(self):
        return os.read(self.proc.stdout.fileno(), 65536)

    def close_write(self):
        self.proc.stdin.close()

    def close(self):
        if not self.proc.stdin.closed:
            self.proc.stdin.close()
        self.proc.stdout.close()


def answer_ok(call):
    """Default tool handler: echoes the call back as its result."""
    return {"tool_result": {"call_id": call["call_id"], "ok": True, "result": {"tool": call["tool"], "args": call["args"]}}}


def drive(proc, end, request=None, handler=answer_ok, on_frame=None, limit=60):
    """Sends `request` (a dict, or raw bytes), answers tool calls with
    `handler` and collects every frame until the runner closes its side."""
    start = time.monotonic()
    if request is not None:
        end.send(request if isinstance(request, bytes) else frame(request))
    reader = FrameReader()
    frames, raw = [], bytearray()
    while True:
        left = limit - (time.monotonic() - start)
        assert left > 0, "runner did not finish"
        ready, _, _ = select.select([end], [], [], left)
        if not ready:
            continue
        data = end.recv()
        if not data:
            break
        raw += data
        reader.feed(data)
        for f in reader.frames():
            frames.append(f)
            if on_frame:
                on_frame(f, end)
            if "tool_call" in f and handler:
                reply = handler(f["tool_call"])
                if reply is not None:
                    try:
                        end.send(reply if isinstance(reply, bytes) else frame(reply))
                    except (BrokenPipeError, ConnectionResetError):
                        pass  # the runner ended the run meanwhile; its last frames are still to read
    status = proc.wait(timeout=limit)
    end.close()
    return Result(frames, bytes(raw), status, time.monotonic() - start)


_UNSET = object()


def run(argv, timeout_s=10, tools=False, stub=None, pipes=False, usage=_UNSET, **kw):
    """One complete run of `argv` in the sandbox."""
    request = {"argv": argv, "timeout_s": timeout_s}
    if usage is not _UNSET:
        request["usage"] = usage
    if tools:
        request["tools"] = True
    if stub is not None:
        request["stub_python"] = stub
    proc, end = spawn(pipes=pipes, **{k: kw.pop(k) for k in ("pass_fds", "wrapper", "env", "preexec_fn") if k in kw})
    return drive(proc, end, request, **kw)


def file_frames(path, data, chunk=65536):
    """The frames that carry `data` into /work/`path`; none for no bytes."""
    import base64

    return b"".join(
        frame({"data": base64.b64encode(data[i : i + chunk]).decode(), "file": path}) for i in range(0, len(data), chunk)
    )


def run_files(argv, files=None, collect=None, timeout_s=10, extra=b"", **kw):
    """One run with "files_in" (a dict of path to bytes, all sent after the
    request) and "files_out" (a list of paths)."""
    request = {"argv": argv, "timeout_s": timeout_s}
    if files is not None:
        request["files_in"] = {p: len(d) for p, d in files.items()}
    if collect is not None:
        request["files_out"] = collect
    raw = frame(request) + b"".join(file_frames(p, d) for p, d in (files or {}).items()) + extra
    proc, end = spawn(**{k: kw.pop(k) for k in ("env", "wrapper") if k in kw})
    return drive(proc, end, raw, **kw)


# --- Shared by the tests -------------------------------------------------

GOLDEN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../golden")


def golden(name):
    """The lines of a fixed text the code is checked against."""
    with open(os.path.join(GOLDEN, name)) as f:
        return f.read().splitlines()


SOURCE = os.environ.get("OSTREL_SOURCE") or os.path.join(os.path.dirname(__file__), "../..")
with open(os.path.join(SOURCE, "python/ostrel_orvo/ostrel.py")) as f:
    STUB = f.read()

# Raw frame helpers for programs that speak to the tool socket themselves.
RAW = textwrap.dedent(
    """
    import json, os, socket, struct, sys, time
    NONCE = os.environ["OSTREL_TOOL_NONCE"]
    def conn():
        s = socket.socket(socket.AF_UNIX); s.connect("/run/ostrel/tools.sock"); return s
    def send(s, obj):
        p = json.dumps(obj).encode(); s.sendall(struct.pack(">I", len(p)) + p)
    def recv(s, timeout=None):
        s.settimeout(timeout)
        try:
            head = s.recv(4, socket.MSG_WAITALL)
        except socket.timeout:
            return "timeout"
        if len(head) < 4:
            return None
        return json.loads(s.recv(struct.unpack(">I", head)[0], socket.MSG_WAITALL))
    def hello(s, nonce=None):
        send(s, {"hello": {"nonce": NONCE if nonce is None else nonce}}); return recv(s, 5)
    """
)


def no_process_with(word):
    """Whether no process mentions `word` within 2 s: the sandbox's last
    processes die just after bubblewrap, which the runner reaps."""
    deadline = time.monotonic() + 2
    while any_process_with(word):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


def processes_with(word, comm=None):
    """Pids of the processes whose command line holds `word` (and whose
    name is `comm`, if given: bubblewrap's command line holds the
    program's)."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if word.encode() not in f.read():
                    continue
            if comm is not None:
                with open(f"/proc/{pid}/comm") as f:
                    if f.read() != comm + "\n":
                        continue
            found.append(int(pid))
        except OSError:
            pass
    return found


def any_process_with(word):
    return bool(processes_with(word))


WRITE, WAITS = 1, {7, 271}  # x86-64: write; poll and ppoll


def asleep_in(pid, calls):
    """Whether `pid` sleeps in one of the system calls `calls`."""
    try:
        with open(f"/proc/{pid}/syscall") as f:
            call = f.read().split()[0]
    except FileNotFoundError:
        return False
    return call != "running" and int(call) in calls


def private_mounts(script, prefix="", args=()):
    """Runs the runner after `script` in a private mount namespace, behind
    the command words `prefix`, with `args` after --socket-protocol."""
    return ["unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
            script + f' && exec {prefix}"{RUNNER}" --socket-protocol' + "".join(f" {a}" for a in args)]


def probe_in_sandbox(*args):
    """The output of ostrel-run-probe run as the program of a direct run.
    The sandbox sees only /usr and /etc of the host, so the build directory
    is bound below /usr in a private mount namespace: the host's /usr is
    not touched."""
    assert os.path.isdir("/usr/local/src")
    script = f'mount --bind "{BIN}" /usr/local/src && exec "{RUNNER}" -- /usr/local/src/ostrel-run-probe "$@"'
    p = subprocess.run(["unshare", "-m", "--propagation", "private", "/bin/sh", "-c", script, "sh", *args],
                       capture_output=True, stdin=subprocess.DEVNULL, timeout=60)
    assert p.returncode == 0 and p.stderr == b"", p.stderr
    return p.stdout.decode()


def drive_wrapped(argv, request, **kw):
    """One run of a runner started by `argv` on a socket pair."""
    ours, theirs = socket.socketpair()
    proc = subprocess.Popen(argv, stdin=theirs, stdout=theirs)
    theirs.close()
    return drive(proc, SocketEnd(ours), request, **kw)


def cgroup2_mount():
    """Where the cgroup v2 tree is mounted (the last mount wins), or None."""
    found = None
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields, _, rest = line.partition(" - ")
            if rest.split()[0] == "cgroup2":
                found = fields.split()[4]
    return found


def controllers(path):
    with open(os.path.join(path, "cgroup.controllers")) as f:
        return f.read().split()


def run_dirs(path):
    """The run cgroups below `path`."""
    return [os.path.join(path, d) for d in os.listdir(path) if d.startswith("run.")]
