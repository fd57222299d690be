#!/usr/bin/python3
"""A seeded soak of combined requests.

Each seed makes one request that combines the members a run can have
(argv of several kinds, tools, usage, files in and out with patterns, env,
limits) with a program that floods stdout then stderr, forks, takes more
memory than its limit, outlives its time limit, writes many files or calls
tools, an orvo that reads fast, slowly (at 64 KiB/s or faster), stalls and
resumes or hangs up, and a runner: started by hand as root, as uid 65534,
or a live slot of the installed package. After each run the invariants of
the protocol are checked against the raw frames, and, where the library
drove the run, the library's result against the same frames.

Used by tests/e2e/test_soak.py on the host and tests/system/test_soak_live.py
in the test guest. One seed replays on its own:

    tests/system/soak.py --identity root --seed 1234 [--runner build/bin/ostrel-run-exec]
    tests/system/soak.py --identity slot1 --seed 1234        # in the guest
"""
import argparse
import atexit
import asyncio
import base64
import dataclasses
import fnmatch
import glob
import hashlib
import json
import os
import shutil
import random
import re
import select
import shlex
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
from typing import Any, Optional

OUTPUT_CAP = 1 << 20
ERR_TAIL = 65536
STREAM_CHUNK = 16384
FILE_CHUNK = 131072
FILES_MAX = 64
FILES_BYTES = 32 << 20
FLOOR = 65536  # bytes per second an orvo must read to be sure of its result
PY = "/usr/bin/python3"
SLOT_CGROUPS = "/sys/fs/cgroup/ostrel.slice"
WORK_LATE = "work gate: /work did not come within the time for the files"


# --- Frames, written from the protocol alone ---------------------------------

def frame(obj: Any) -> bytes:
    payload = json.dumps(obj, separators=(",", ":"), ensure_ascii=False).encode()
    return struct.pack(">I", len(payload)) + payload


def frames_of(raw: bytes) -> tuple[list[dict], bytes]:
    """The whole frames in `raw`, and what is left after them."""
    out, at = [], 0
    while len(raw) - at >= 4:
        (n,) = struct.unpack_from(">I", raw, at)
        if len(raw) - at < 4 + n:
            break
        out.append(json.loads(raw[at + 4:at + 4 + n]))
        at += 4 + n
    return out, raw[at:]


def file_frames(path: str, data: bytes, chunk: int) -> bytes:
    return b"".join(frame({"data": base64.b64encode(data[i:i + chunk]).decode(), "file": path})
                    for i in range(0, len(data), chunk))


def lines(prefix: bytes, size: int) -> bytes:
    """`size` bytes of numbered lines: a byte lost or moved shows."""
    n = size // 10 + 1
    return b"".join(prefix + b"%08d\n" % i for i in range(n))[:size]


def content(path: str, size: int) -> bytes:
    """What the program writes into a file it makes."""
    unit = hashlib.sha256(path.encode()).hexdigest().encode() + b"\n"
    return (unit * (size // len(unit) + 1))[:size]


# --- The requests -------------------------------------------------------------

KINDS = [("echo", 2), ("flood", 3), ("fork", 2), ("detach", 1), ("memory", 2), ("memchild", 1), ("timeout", 1),
         ("files", 3), ("tools", 2), ("start_error", 1)]
BEHAVIOURS = [("fast", 9), ("slow", 4), ("stall", 4), ("hangup", 3)]
IN_NAMES = ["data.csv", "my data.csv", 'résumé "v2".txt', "in dir/notes.txt", "deep/a/b/c/d.bin", "日本/表.txt"]


@dataclasses.dataclass
class Spec:
    seed: int
    identity: str
    kind: str
    token: str  # in the command line of every process of the run
    secret: str  # user data that must not reach the journal
    request: dict
    files_in: dict  # path -> bytes
    behaviour: str = "fast"
    library: bool = False
    rate: int = 0
    stall_at: int = 0
    stall_s: float = 0.0
    hangup_after: int = 0
    expect: dict = dataclasses.field(default_factory=dict)
    result: Optional[dict] = None  # the result frame, once run

    def replay(self) -> str:
        return f"tests/system/soak.py --identity {self.identity} --seed {self.seed}"

    def shape(self) -> str:
        r = self.request
        members = [k for k in ("tools", "usage", "env", "limits", "files_in", "files_out") if k in r]
        client = "library" if self.library else self.behaviour
        return f"{self.kind} {client} [{' '.join(members)}] argv0={r['argv'][0]!r}"


def pick(rng: random.Random, table: list) -> str:
    return rng.choices([k for k, _ in table], [w for _, w in table])[0]


def python_argv(rng: random.Random, code: str, token: str) -> list:
    """python3 by its path or by its name, the token as an argument."""
    return [rng.choice([PY, "python3"]), "-c", code, token]


def generate(seed: int, identity: str) -> Spec:
    """The run of `seed` for `identity`. The live slots are the test guest's,
    emulated and many times slower: they take no large floods or files,
    and programs that should end by themselves get more time."""
    rng = random.Random(f"{seed}/{identity}")
    big = not identity.startswith("slot")
    kind = pick(rng, KINDS)
    token = f"soak-{seed}-{identity}-{rng.getrandbits(32):08x}"
    secret = f"secret{rng.getrandbits(48):012x}"
    spec = Spec(seed, identity, kind, token, secret, {}, {})
    spec.behaviour = pick(rng, BEHAVIOURS)
    request: dict[str, Any] = {"timeout_s": 10 if big else 50}
    expect: dict[str, Any] = {"exit": 0, "timed_out": False, "killed": False, "tool_calls": 0}
    out_size = 0  # what the program writes, for the time a slow orvo takes

    if kind == "echo":
        code = rng.randrange(0, 4)
        if rng.random() < 0.5:
            request["argv"] = [rng.choice(["/bin/sh", "sh"]), "-c",
                               f'echo "$0 $SOAK_A"; echo "{secret} é" >&2; exit {code}', token, secret]
        else:
            request["argv"] = python_argv(
                rng, f"import os,sys\nprint(sys.argv[1], os.environ.get('SOAK_A', ''))\n"
                     f"print('{secret} é', file=sys.stderr)\nsys.exit({code})", token)
        request["env"] = {"SOAK_A": f"{secret} ünï cødé", "SOAK_B": "x" * rng.randrange(0, 4096)}
        expect.update(exit=code, out=f"{token} {secret} ünï cødé\n".encode(), err=f"{secret} é\n".encode())
    elif kind == "flood":
        sizes_out = [0, 5000, 300000, 900000, 1200000] + ([2500000] if big else [])
        sizes_err = [0, 3000, 100000, 200000] + ([700000] if big else [])
        a, b = rng.choice(sizes_out), rng.choice(sizes_err)
        code = rng.randrange(0, 3)
        request["argv"] = python_argv(rng, f"""import sys
def lines(prefix, size):
    return b"".join(prefix + b"%08d\\n" % i for i in range(size // 10 + 1))[:size]
sys.stdout.buffer.write(lines(b"o{secret[-1]}", {a})); sys.stdout.flush()
sys.stderr.buffer.write(lines(b"e{secret[-1]}", {b})); sys.stderr.flush()
sys.exit({code})""", token)
        expect.update(exit=code, flood=(lines(f"o{secret[-1]}".encode(), a), lines(f"e{secret[-1]}".encode(), b)))
        out_size = a + b
    elif kind in ("fork", "detach"):
        tasks = rng.choice([1, 2, 3, 5, 8, 16, 30, 64])
        if rng.random() < 0.7:
            request["limits"] = {"tasks": tasks}
            if rng.random() < 0.3:
                request["limits"]["memory_mb"] = rng.choice([256, 512])
        if kind == "fork":
            # Children wait on a pipe until the last fork; prints how many
            # forks succeeded and the errno of the first that did not.
            request["argv"] = python_argv(rng, """import os
r, w = os.pipe()
n, error = 0, None
for _ in range(20):
    try:
        pid = os.fork()
    except OSError as e:
        error = e.errno
        break
    if pid == 0:
        os.close(w); os.read(r, 1); os._exit(0)
    n += 1
os.close(w)
print(n, error)""", token)
            held = min(tasks, 20) if "limits" in request else 20
            expect.update(out=f"{held} {11 if held < 20 else None}\n".encode(), tasks=True)
        else:
            # Children that leave the program's output and outlive it: the
            # run ends with the program, and they with the run.
            n = min(tasks, 3) if "limits" in request else 3
            request["argv"] = python_argv(rng, f"""import os, time
for _ in range({n}):
    if os.fork() == 0:
        os.setsid()
        for fd in (0, 1, 2):
            os.close(fd)
        time.sleep(60)
        os._exit(0)
print("left")""", token)
            expect.update(out=b"left\n")
    elif kind in ("memory", "memchild"):
        limit = rng.choice([32, 64, 128])
        over = rng.random() < 0.6
        if rng.random() < 0.8:
            request["limits"] = {"memory_mb": limit}
            if rng.random() < 0.3:
                request["limits"]["tasks"] = rng.choice([4, 64])
            mb = limit + 48 if over else limit // 4
        else:
            over, mb = False, rng.choice([8, 48])
        take = f"b = bytearray({mb} << 20)\nb[::4096] = b'x' * ({mb} << 8)\n"
        if kind == "memory":
            request["argv"] = python_argv(rng, f"import sys\n{take}print('held')", token)
            expect.update(out=b"" if over else b"held\n", exit=137 if over else 0, killed=over,
                          memory_over=over)
        else:
            # A child takes the memory; the program outlives it and exits
            # by itself: never a memory kill of the program.
            request["argv"] = python_argv(rng, f"""import os, sys
pid = os.fork()
if pid == 0:
    {take.replace(chr(10), chr(10) + '    ')}os._exit(0)
_, status = os.waitpid(pid, 0)
print("child", os.WIFSIGNALED(status) and os.WTERMSIG(status))""", token)
            expect.update(out=b"child 9\n" if over else b"child False\n", exit=0, killed=False,
                          memory_child_over=over)
        if over:
            expect["limits_needed"] = True
    elif kind == "timeout":
        # Long enough for the program to start and print, even in the guest.
        request["timeout_s"] = rng.choice([1, 2]) + (0 if big else 6)
        request["argv"] = python_argv(rng, "import sys, time\nprint(sys.argv[1], flush=True)\ntime.sleep(60)", token)
        expect.update(out=f"{token}\n".encode(), exit=137, timed_out=True)
    elif kind == "files":
        out_size = files_request(rng, spec, request, expect, big)
    elif kind == "tools":
        calls = rng.randrange(1, 7 if big else 4)
        request["tools"] = True
        # The tool command starts an interpreter per call: on the host only,
        # not in the emulated guest.
        if rng.random() < 0.5 or not big:
            request["argv"] = python_argv(rng, f"""import ostrel, sys
for i in range({calls}):
    r = ostrel.call('echo', n=str(i), s='{secret}')
    print(r['n'], r['s'] == '{secret}')""", token)
        else:
            request["argv"] = ["/bin/sh", "-c", f'for i in $(seq 0 {calls - 1}); do '
                               f'ostrel echo n="$i" s="$2" >/dev/null || exit 9; echo "$i True"; done', token, secret]
        expect.update(out=b"".join(b"%d True\n" % i for i in range(calls)), tool_calls=calls, stub=True)
    elif kind == "start_error":
        if rng.random() < 0.5:
            request["argv"] = [f"/nonexistent/{token}"]
            expect.update(exit=127, start_error=f"execvp /nonexistent/{token}: No such file or directory")
        else:
            request["argv"] = ["./not executable", token]
            spec.files_in["not executable"] = b"#!/bin/sh\necho never\n"
            request["files_in"] = {"not executable": len(spec.files_in["not executable"])}
            expect.update(exit=126, start_error_prefix="execvp ./not executable: ")
        expect.update(out=b"", err=b"")

    # Members a run may have beside what its program needs.
    if "tools" not in request and rng.random() < 0.25:
        request["tools"] = True  # the channel, unused
    if request.get("tools") and (expect.get("stub") or rng.random() < 0.5):
        request["stub_python"] = STUB
    if rng.random() < 0.5:
        request["usage"] = True
    if "env" not in request and rng.random() < 0.4:
        request["env"] = {f"SOAK_{i}": f"{secret}-{i} ✓" for i in range(rng.randrange(1, 5))}
    if "limits" not in request and rng.random() < 0.15:
        request["limits"] = rng.choice([{"memory_mb": 512}, {"tasks": 64}, {"memory_mb": 384, "tasks": 48}])
    if "files_in" not in request and "files_out" not in request and rng.random() < 0.15:
        name = rng.choice(IN_NAMES)
        spec.files_in[name] = rng.randbytes(rng.choice([0, 100, 70000]))
        request["files_in"] = {name: len(spec.files_in[name])}
        request["files_out"] = [name, "nothing*"]
        expect["files"] = {name: spec.files_in[name]}
    request.setdefault("argv", ["/bin/true", token])

    if spec.behaviour == "fast" and rng.random() < 0.4:
        spec.library = True
    elif spec.behaviour == "slow":
        # A quarter above the floor: a reader thread of a busy host falls
        # behind its pace now and then, by more than the runner's second of
        # grace at the floor itself.
        spec.rate = rng.choice([FLOOR * 5 // 4, FLOOR * 2, FLOOR * 4])
        # A program held at its output by the orvo still ends in time.
        request["timeout_s"] = min(50, max(request["timeout_s"], int(3 * min(out_size, 2 << 20) / spec.rate) + 8))
    elif spec.behaviour == "stall":
        spec.stall_at = rng.choice([0, 1, 20000, 400000])
        spec.stall_s = rng.choice([0.2, 0.5, 0.8])  # within the runner's second of grace
    elif spec.behaviour == "hangup":
        spec.hangup_after = rng.randrange(0, 4)
    if kind == "timeout" and spec.behaviour != "hangup":
        pass
    spec.request = dict(sorted(request.items()))
    spec.expect = expect
    return spec


OUT_PATTERNS = ["out/", "out/*.dat", "out/f1?.dat", "*.log", "o*/f2.dat", "nothing-*.txt", "missing.txt", "link.txt",
                "big.bin", "out/sub/"]


def files_request(rng: random.Random, spec: Spec, request: dict, expect: dict, big: bool) -> int:
    """A program that checks the files it was given and writes many more;
    returns the bytes it writes back. Files out have a time of their own,
    8 MiB/s: an orvo at 64 KiB/s gets its result only after files it can
    take within the 5 s beside it, so a slow orvo asks for few."""
    slow = spec.behaviour == "slow"
    for name in rng.sample(IN_NAMES + [f"in/{spec.secret}.txt"], rng.randrange(1, 5)):
        spec.files_in[name] = rng.randbytes(rng.choice([0, 1, 1000, 30000] + [100000, 300000] * (slow is False)))
    count = rng.choice([1, 5, 30] + [63, 70] * (slow is False))
    written = {f"out/f{i}.dat": rng.choice([0, 10, 3000]) for i in range(count)}
    written["out/sub/deep.dat"] = 50
    written[f"{spec.secret}.log"] = 20
    if big and not slow and rng.random() < 0.3:
        written["big.bin"] = rng.choice([1 << 20, 20 << 20])
        if rng.random() < 0.5:
            written["out/f0.dat"] = 14 << 20  # with big.bin past 32 MiB
    sums = {p: hashlib.sha256(d).hexdigest() for p, d in spec.files_in.items()}
    program = f"""import hashlib, os, sys
def content(path, size):
    unit = hashlib.sha256(path.encode()).hexdigest().encode() + b"\\n"
    return (unit * (size // len(unit) + 1))[:size]
bad = [p for p, s in {sums!r}.items() if hashlib.sha256(open(p, "rb").read()).hexdigest() != s]
for path, size in {written!r}.items():
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    with open(path, "wb") as f:
        f.write(content(path, size))
os.symlink("/etc/passwd", "link.txt")
os.mkfifo("out/fifo.dat")
print("ok" if not bad else bad)
"""
    if rng.random() < 0.5:
        # The program is itself a file in, run by its path.
        name = rng.choice(["run me.py", "prog-é.py", "bin/prog"])
        spec.files_in[name] = ("#!/usr/bin/python3\n" + program).encode()
        request["argv"] = [f"./{name}", spec.token]
        request["files_in"] = {p: ({"size": len(d), "executable": True} if p == name else len(d))
                               for p, d in spec.files_in.items()}
    else:
        request["argv"] = python_argv(rng, program, spec.token)
        request["files_in"] = {p: len(d) for p, d in spec.files_in.items()}
    request["files_out"] = rng.sample(OUT_PATTERNS + list(spec.files_in), rng.randrange(1, 6))
    at_end = dict(spec.files_in)
    at_end.update({p: content(p, s) for p, s in written.items()})
    expect.update(out=b"ok\n", files=at_end, not_regular={"link.txt", "out/fifo.dat"})
    return sum(len(at_end[p]) for p in at_end)


def stub_text() -> str:
    try:
        import ostrel_orvo
        return ostrel_orvo.TOOL_MODULE
    except ImportError:
        here = os.path.dirname(os.path.abspath(__file__))
        for path in (os.path.join(here, "../../python/ostrel_orvo/ostrel.py"), "/mnt/share/ostrel.py"):
            if os.path.exists(path):
                return open(path).read()
        raise


STUB = stub_text()


# --- Runners -------------------------------------------------------------------

def cgroup2_mount() -> Optional[str]:
    found = None
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields, _, rest = line.partition(" - ")
            if rest.split()[0] == "cgroup2":
                found = fields.split()[4]
    return found


def outside_tmp(runner: str) -> str:
    """The runner, or a copy of its directory outside /tmp when it lies
    below /tmp: a hand runner sees a /tmp of its own, which would hide it
    and the helpers beside it."""
    real = os.path.realpath(runner)
    if not real.startswith("/tmp/"):
        return runner
    copy = tempfile.mkdtemp(prefix="ostrel-soak-bin-", dir="/var/tmp")
    os.chmod(copy, 0o755)
    bin_dir = os.path.join(copy, "bin")
    shutil.copytree(os.path.dirname(real), bin_dir, symlinks=True)
    atexit.register(shutil.rmtree, copy, True)
    return os.path.join(bin_dir, os.path.basename(real))


class Hand:
    """A runner started by hand on a socket pair: as root, or as uid 65534.
    Each runner sees a /tmp of its own (a directory bound over /tmp in a
    mount namespace of its own), so its tool directory is its own to look
    for afterwards."""

    def __init__(self, name: str, runner: str, user: Optional[int], base: str) -> None:
        self.name = name
        self.runner = outside_tmp(runner)
        self.user = user
        self.base = base
        self.v2 = cgroup2_mount()
        self.made: list = []  # the run cgroups its runners left, empty
        describe = subprocess.run(self.argv("--describe"), capture_output=True, text=True, timeout=60)
        # Where a limit is not held, --describe says why.
        self.limits_here = {k: v.get("here", "") for k, v in json.loads(describe.stdout)["limits"].items()}

    def argv(self, *args: str, tmp: Optional[str] = None) -> list:
        drop = f"setpriv --reuid {self.user} --regid {self.user} --clear-groups " if self.user is not None else ""
        bind = f"mount --bind {shlex.quote(tmp)} /tmp && " if tmp else ""
        return ["unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                f"{bind}exec {drop}{shlex.quote(self.runner)} {' '.join(args)}"]

    def connect(self, spec: Spec) -> "Connected":
        tmp = tempfile.mkdtemp(prefix=f"{spec.seed}-", dir=self.base)
        os.chmod(tmp, 0o1777)
        ours, theirs = socket.socketpair()
        log = open(os.path.join(self.base, f"{spec.seed}.log"), "w+b")
        proc = subprocess.Popen(self.argv("--socket-protocol", tmp=tmp), stdin=theirs, stdout=theirs, stderr=log)
        theirs.close()
        return Connected(ours, proc, log, tmp)

    def finish(self, c: "Connected", spec: Spec, problems: list) -> tuple[Optional[int], str]:
        """The runner's status and journal text, once it is gone; what it
        left, as problems."""
        try:
            status = c.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            c.proc.kill()
            status = c.proc.wait()
            problems.append("the runner did not exit within 30 s of its connection's end")
        c.log.seek(0)
        journal = c.log.read().decode(errors="replace")
        c.log.close()
        os.unlink(c.log.name)
        left = os.listdir(c.tmp)
        if left:
            problems.append(f"left in the runner's /tmp: {left}")
        subprocess.run(["rm", "-rf", c.tmp])
        # A root runner cannot remove the run's cgroup once it has given up
        # root: the empty directory stays until the next root runner's
        # start removes it. Nothing may be left in it.
        run_cgroup = os.path.join(self.v2 or "/nonexistent", "ostrel-run-exec", f"run.{c.proc.pid}")
        if os.path.exists(run_cgroup):
            self.made.append(run_cgroup)
            try:
                events = open(os.path.join(run_cgroup, "cgroup.events")).read()
            except OSError:  # ENOENT or ENODEV: removed meanwhile, by the next root runner
                events = "populated 0"
            if "populated 0" not in events:
                problems.append(f"processes left in the cgroup ostrel-run-exec/run.{c.proc.pid}")
        return status, journal

    def limits_held(self, key: str) -> bool:
        return self.limits_here.get(key, "") == ""

    def expected_refusal(self, key: str) -> re.Pattern:
        controller = {"memory_mb": "memory", "tasks": "pids"}[key]
        if self.user is not None:
            return re.compile(re.escape(f"limits: {key}: the run has no cgroup of its own (") + r".+\)$")
        return re.compile(re.escape(f"limits: {key}: no {controller} controller in the run's cgroup") +
                          r"( \(hybrid layout\))?$")

    def own_cgroup(self) -> bool:
        return self.user is None and bool(self.v2)


class Slot:
    """A live slot of the installed package, under systemd."""

    def __init__(self, n: int) -> None:
        self.n = n
        self.name = f"slot{n}"
        self.path = f"/run/ostrel-run-{n}.sock"

    def connect(self, spec: Spec) -> "Connected":
        cursor = ""
        p = subprocess.run(["journalctl", "-n", "0", "--show-cursor", "-q"], capture_output=True, text=True)
        m = re.search(r"-- cursor: (\S+)", p.stdout)
        if m:
            cursor = m.group(1)
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.connect(self.path)
        return Connected(sock, None, None, cursor)

    def instance_cgroups(self) -> list:
        return glob.glob(f"{SLOT_CGROUPS}/ostrel-run-{self.n}@*.service")

    def finish(self, c: "Connected", spec: Spec, problems: list) -> tuple[Optional[int], str]:
        deadline = time.monotonic() + 30
        while self.instance_cgroups() and time.monotonic() < deadline:
            time.sleep(0.1)
        if self.instance_cgroups():
            problems.append(f"the slot's instance is still there 30 s after the run: {self.instance_cgroups()}")
        # systemd removes the instance's /tmp (and the tool directory in it)
        # once the instance is gone.
        while glob.glob(f"/tmp/systemd-private-*-ostrel-run-{self.n}@*") and time.monotonic() < deadline + 10:
            time.sleep(0.1)
        left = glob.glob(f"/tmp/systemd-private-*-ostrel-run-{self.n}@*")
        if left:
            problems.append(f"the instance's /tmp is left: {left}")
        journal, status = "", None
        while time.monotonic() < deadline + 15:
            journal = subprocess.run(["journalctl", "-u", f"ostrel-run-{self.n}@*", "--after-cursor", c.tmp,
                                      "-o", "cat", "-q"], capture_output=True, text=True).stdout
            m = re.search(r"^ostrel-run-exec: run .* status=(\d+) ", journal, re.M)
            if m:
                status = int(m.group(1))
                break
            time.sleep(0.3)
        return status, journal

    def limits_held(self, key: str) -> bool:
        return True

    def expected_refusal(self, key: str) -> re.Pattern:
        return re.compile("^$")

    def own_cgroup(self) -> bool:
        return True


@dataclasses.dataclass
class Connected:
    sock: socket.socket
    proc: Optional[subprocess.Popen]
    log: Any
    tmp: str  # a hand runner's /tmp; a slot's journal cursor


# --- The orvo -------------------------------------------------------------------

def answer(call: dict) -> bytes:
    return frame({"tool_result": {"call_id": call["call_id"], "ok": True, "result": call["args"]}})


def request_bytes(spec: Spec, chunk: int = 65536) -> bytes:
    return frame(spec.request) + b"".join(file_frames(p, d, chunk) for p, d in spec.files_in.items())


def send_all(sock: socket.socket, data: bytes) -> None:
    """Sends from a thread: a runner that refuses early stops reading."""
    def go() -> None:
        try:
            sock.sendall(data)
        except OSError:
            pass
    t = threading.Thread(target=go, daemon=True)
    t.start()
    t.join(0 if len(data) > 1 << 16 else 5)


def talk(spec: Spec, sock: socket.socket, limit_s: float) -> tuple[bytes, bool, str]:
    """Plays the orvo of `spec`: sends the request and its files, answers
    tool calls, reads as the behaviour says. Returns the raw bytes read,
    whether this side hung up, and a problem (or "")."""
    send_all(sock, request_bytes(spec))
    raw, pending = bytearray(), b""
    count, start = 0, time.monotonic()
    tokens, last = 16384.0, time.monotonic()
    stalled = False
    while True:
        if spec.behaviour == "hangup" and count >= spec.hangup_after:
            sock.close()
            return bytes(raw), True, ""
        left = limit_s - (time.monotonic() - start)
        if left <= 0:
            sock.close()
            return bytes(raw), False, f"the runner did not end the connection within {limit_s:.0f} s"
        ready, _, _ = select.select([sock], [], [], min(left, 1.0))
        if not ready:
            continue
        want = 65536
        if spec.behaviour == "slow":
            now = time.monotonic()
            tokens = min(65536.0, tokens + spec.rate * (now - last))
            last = now
            if tokens < 4096:
                time.sleep((4096 - tokens) / spec.rate)
                continue
            want = int(tokens)
        elif spec.behaviour == "stall" and not stalled and len(raw) >= spec.stall_at:
            stalled = True
            time.sleep(spec.stall_s)
        try:
            data = sock.recv(want)
        except ConnectionResetError:
            data = b""
        if spec.behaviour == "slow":
            tokens -= len(data)
        if not data:
            sock.close()
            return bytes(raw), False, ""
        raw += data
        got, pending = frames_of(pending + data)
        for f in got:
            count += 1
            if "tool_call" in f:
                try:
                    sock.sendall(answer(f["tool_call"]))
                except OSError:
                    pass  # the run ended meanwhile: its last frames are still to read


def run_library(spec: Spec, sock: socket.socket) -> tuple[bytes, Any]:
    """Drives the run with ostrel_orvo over `sock`, recording what it
    reads. Returns the raw bytes and the RunResult, or the exception."""
    from ostrel_orvo import File
    from ostrel_orvo.client import Connection, make_plan, run_on

    raw = bytearray()

    class Recording(Connection):
        async def receive(self) -> memoryview:
            data = await super().receive()
            raw.extend(data)
            return data

    def echo(**kwargs: Any) -> Any:
        return kwargs

    r = spec.request
    executable = {p for p, v in r.get("files_in", {}).items() if isinstance(v, dict)}
    files = {p: (File(d, executable=True) if p in executable else d) for p, d in spec.files_in.items()}
    limits = r.get("limits", {})
    plan = make_plan(r["argv"], r["timeout_s"], tools={"echo": echo} if r.get("tools") else None,
                     tool_module=r.get("stub_python"), env=r.get("env"), files=files or None,
                     collect=r.get("files_out"), memory_mb=limits.get("memory_mb"), tasks=limits.get("tasks"),
                     usage=bool(r.get("usage")))

    async def go() -> Any:
        conn = Recording(sock)
        try:
            return await run_on(conn, plan)
        except Exception as e:  # compared with the frames below
            return e
        finally:
            await conn.close()

    outcome = asyncio.run(go())
    return bytes(raw), outcome


# --- Invariants ------------------------------------------------------------------

# Faults of the runner or the library whose owners are mending them: a
# problem of such a shape is reported as known, and does not fail the soak,
# until the mend lands. Each entry: (the fault, whether a run has its shape,
# a pattern of the problem text it causes).
KNOWN: list = [
]


def known_fault(spec: Spec, problem: str) -> Optional[str]:
    for name, applies, pattern in KNOWN:
        if applies(spec) and re.search(pattern, problem):
            return name
    return None


def match_pattern(pattern: str, path: str) -> bool:
    """Whether a files_out entry names `path`: a name, a pattern of * and ?
    within components (no leading dot unless asked), or a directory/."""
    pats = pattern.rstrip("/").split("/")
    parts = path.split("/")
    if pattern.endswith("/"):
        if len(parts) <= len(pats):
            return False
        parts = parts[:len(pats)]
    elif len(parts) != len(pats):
        return False
    for p, n in zip(pats, parts):
        if ("*" in p or "?" in p) and n.startswith(".") and not p.startswith("."):
            return False
        if not fnmatch.fnmatchcase(n, p):
            return False
    return True


def escape_argv0(word: str) -> str:
    if word == "-":
        return "%2D"
    keep = set(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._/+:@,-")
    return "".join(chr(b) if b in keep else f"%{b:02X}" for b in word.encode()[:128])


def check_output(spec: Spec, out: bytes, err: bytes, result: dict, problems: list) -> None:
    e = spec.expect
    if "flood" in e:
        s_out, s_err = e["flood"]
        if len(s_out) + len(s_err) <= OUTPUT_CAP:
            if (out, err, result["truncated"]) != (s_out, s_err, False):
                problems.append(f"output of {len(out)}+{len(err)} bytes, truncated {result['truncated']}, "
                                f"for {len(s_out)}+{len(s_err)} written")
            return
        k = OUTPUT_CAP - len(out)
        want_err = s_err[:k] + s_err[max(k, len(s_err) - ERR_TAIL):] if 0 <= k <= len(s_err) else None
        if not result["truncated"] or not s_out.startswith(out) or err != want_err:
            problems.append(f"output past the cap: {len(out)} bytes out (a prefix: {s_out.startswith(out)}), "
                            f"{len(err)} err (the first {k} and the tail: {err == want_err}), "
                            f"truncated {result['truncated']}, for {len(s_out)}+{len(s_err)} written")
        return
    if "out" in e and out != e["out"]:
        problems.append(f"stdout {out[:200]!r}, expected {e['out'][:200]!r} (stderr {err[-300:]!r})")
    if "err" in e and err != e["err"]:
        problems.append(f"stderr {err[-300:]!r}, expected {e['err']!r}")
    if result["truncated"]:
        problems.append("truncated, with little output")


def check_files(spec: Spec, files: dict, result: dict, problems: list) -> None:
    e = spec.expect
    asked = spec.request.get("files_out")
    report = result.get("files_out")
    if asked is None:
        if report is not None or files:
            problems.append("files sent without files_out")
        return
    if not isinstance(report, dict):
        problems.append(f"no files_out in the result: {result}")
        return
    at_end = e.get("files", {})
    for path, data in files.items():
        if at_end.get(path) != data:
            problems.append(f"file {path!r}: {len(data)} bytes that are not what it held")
        if report.get(path) != {"size": len(data)}:
            problems.append(f"file {path!r}: {len(data)} bytes sent, reported {report.get(path)}")
    for path, verdict in report.items():
        if "size" in verdict and path not in files and verdict["size"] != 0:
            problems.append(f"{path!r} reported {verdict} but not sent")
        if "size" in verdict and verdict["size"] == 0 and at_end.get(path) != b"":
            problems.append(f"{path!r} reported empty")
    if e.get("timed_out") or e.get("memory_over"):
        return  # the program may not have written them
    if spec.kind == "start_error":
        return
    for entry in asked:
        if "*" in entry or "?" in entry or entry.endswith("/"):
            matched = [p for p in at_end if match_pattern(entry, p)]
            if not matched:
                if report.get(entry) != {"error": "missing"}:
                    problems.append(f"pattern {entry!r} matched nothing, reported {report.get(entry)}")
            elif report.get(entry) != {"error": "over the limit"}:
                lost = [p for p in matched if p not in report]
                if lost:
                    problems.append(f"pattern {entry!r}: {len(lost)} matches neither sent nor refused: {lost[:3]}")
        elif entry in at_end:
            if "size" not in report.get(entry, {}) and report.get(entry) != {"error": "over the limit"}:
                problems.append(f"{entry!r}: a regular file, reported {report.get(entry)}")
        elif entry in e.get("not_regular", ()):
            if report.get(entry) != {"error": "not a regular file"}:
                problems.append(f"{entry!r}: not a regular file, reported {report.get(entry)}")
        elif report.get(entry) != {"error": "missing"}:
            problems.append(f"{entry!r}: missing, reported {report.get(entry)}")
    wanted = {p for p in at_end for entry in asked if match_pattern(entry, p)}
    over = [p for p, v in report.items() if v == {"error": "over the limit"}]
    fits = len(wanted) <= FILES_MAX and sum(len(at_end[p]) for p in wanted) <= FILES_BYTES
    if fits and over:
        problems.append(f"over the limit with {len(wanted)} files: {over[:3]}")
    if not fits and not over:
        problems.append(f"{len(wanted)} files asked for, past the bounds, and nothing over the limit")


def brief(f: dict) -> dict:
    """A frame without its data, for a message."""
    return {k: (f"<{len(v)} chars>" if k == "data" else v) for k, v in f.items()}


def check_run(spec: Spec, target: Any, raw: bytes, hung_up: bool, status: Optional[int], journal: str,
              problems: list) -> Optional[dict]:
    """The invariants of one run's frames, status and journal line; returns
    the result frame, if one came."""
    frames, rest = frames_of(raw)
    e = spec.expect
    r = spec.request
    if rest and not hung_up and status != 3:
        problems.append(f"{len(rest)} bytes of a frame cut off at the end")
    results = [f for f in frames if "exit" in f]
    refusals = [f for f in frames if "error" in f and "exit" not in f]
    limits = r.get("limits", {})
    unheld = [k for k in ("memory_mb", "tasks") if k in limits and not target.limits_held(k)]

    # Bounds, whatever the run.
    streams = [base64.b64decode(f["data"]) for f in frames if "stream" in f]
    if any(len(d) > STREAM_CHUNK for d in streams):
        problems.append("a stream frame over 16384 bytes")
    if sum(map(len, streams)) > OUTPUT_CAP + ERR_TAIL:
        problems.append(f"{sum(map(len, streams))} bytes of output, past 1 MiB + 64 KiB")
    files: dict = {}
    for f in frames:
        if "file" in f:
            data = base64.b64decode(f["data"])
            if len(data) > FILE_CHUNK:
                problems.append("a file frame over 131072 bytes")
            files[f["file"]] = files.get(f["file"], b"") + data
    if len(files) > FILES_MAX or sum(map(len, files.values())) > FILES_BYTES:
        problems.append(f"{len(files)} files of {sum(map(len, files.values()))} bytes sent, past 64 and 32 MiB")

    if refusals:
        if len(frames) != 1:
            problems.append(f"a refusal among other frames: {[brief(f) for f in frames[:3]]}")
        if status is not None and status != 2:
            problems.append(f"refused with runner status {status}")
        detail = refusals[0].get("detail", "")
        if not unheld:
            if isinstance(target, Slot) and detail == WORK_LATE:
                # Documented, and the emulated guest's first sandboxes can be
                # that slow; the live test checks that files do go through.
                problems.append(f"(note: {detail})")
            else:
                problems.append(f"refused: {refusals[0]}")
        elif refusals[0].get("error") != "helper_failed" or not target.expected_refusal(unheld[0]).match(detail):
            problems.append(f"limits {limits} refused with {refusals[0]}, not as documented")
    elif unheld and frames:
        problems.append(f"limits {limits} that this runner cannot hold were not refused: {brief(frames[0])}")

    if not hung_up:
        if len(results) != 1 and not refusals:
            problems.append(f"{len(results)} result frames for an orvo reading at 64 KiB/s or faster "
                            f"(status {status}, last frames {[brief(f) for f in frames[-3:]]})")
        if results and frames[-1] is not results[-1]:
            problems.append("frames after the result")
    elif len(results) > 1:
        problems.append(f"{len(results)} result frames")
    result = results[0] if len(results) == 1 else None
    if hung_up and status not in (None, 0, 2, 3):
        problems.append(f"runner status {status} after the orvo hung up")
    if not hung_up and result is not None and status not in (None, 0):
        problems.append(f"runner status {status} after a result")

    if result is not None and not hung_up:
        start_error = result.get("start_error")
        if "start_error" in e or "start_error_prefix" in e:
            want = e.get("start_error")
            if result["exit"] != e["exit"] or (want and start_error != want) or \
                    (not want and not (start_error or "").startswith(e["start_error_prefix"])):
                problems.append(f"start error {result['exit']} {start_error!r}, expected {e['exit']}")
        elif start_error is not None:
            problems.append(f"start_error {start_error!r}")
        if result["timed_out"] != e["timed_out"]:
            problems.append(f"timed_out {result['timed_out']}")
        if ("tool_calls" in result) != bool(r.get("tools")) or result.get("tool_calls", 0) != e["tool_calls"]:
            problems.append(f"tool_calls {result.get('tool_calls')}, expected {e['tool_calls']}")
        if "protocol_error" in result:
            problems.append(f"protocol error {result['protocol_error']!r}")
        claimed = result.get("killed")
        if claimed not in (None, "memory_limit"):
            problems.append(f"killed {claimed!r}")
        if claimed and not (e["killed"] and target.own_cgroup() and target.limits_held("memory_mb")):
            # Only a run's own cgroup with a memory limit kills here: the
            # hand runners' cgroup is shared with the host's other processes.
            problems.append(f"a memory kill claimed for a program that {'exited by itself' if not e['killed'] else 'ran where no limit holds'} (exit {result['exit']})")
        if e["killed"] and target.own_cgroup() and target.limits_held("memory_mb") and claimed != "memory_limit":
            problems.append(f"no memory kill claimed for a program past its memory_mb (exit {result['exit']})")
        # What the limit killed, the program or a child, is counted where
        # the run's own cgroup has the memory controller.
        kills = result.get("memory_kills")
        counted = isinstance(target, Slot) and target.limits_held("memory_mb")
        should_kill = (e.get("memory_over") or e.get("memory_child_over")) and counted
        if kills is not None and (not isinstance(kills, int) or kills < 1):
            problems.append(f"memory_kills {kills!r}")
        if bool(kills) != bool(should_kill) and not (kills and counted and "limits" not in r):
            problems.append(f"memory_kills {kills} for a program that {'took' if should_kill else 'did not take'} "
                            "more than its limit")
        memory_skip = e.get("memory_over") and not claimed
        if result["exit"] != e["exit"] and not memory_skip:
            problems.append(f"exit {result['exit']}, expected {e['exit']}")
        out = b"".join(d for f, d in zip([f for f in frames if "stream" in f], streams) if f["stream"] == "out")
        err = b"".join(d for f, d in zip([f for f in frames if "stream" in f], streams) if f["stream"] == "err")
        if not memory_skip:
            check_output(spec, out, err, result, problems)
        check_files(spec, files, result, problems)
        usage = result.get("usage")
        if bool(r.get("usage")) != (usage is not None):
            problems.append(f"usage {usage} for usage {r.get('usage')}")
        if usage is not None:
            if usage.get("cpu_lower_bound") != (not target.own_cgroup()):
                problems.append(f"cpu_lower_bound {usage.get('cpu_lower_bound')} with a cgroup of its own: "
                                f"{target.own_cgroup()}")
            if ("memory_peak_bytes" in usage) != isinstance(target, Slot):
                problems.append(f"memory_peak_bytes {usage.get('memory_peak_bytes')}")
            if e["timed_out"] and usage.get("wall_ms", 0) < r["timeout_s"] * 1000 - 50:
                problems.append(f"wall_ms {usage['wall_ms']} for a time-out at {r['timeout_s']} s")

    # The journal line: there, consistent, and without the user's data.
    runs = [line for line in journal.splitlines() if line.startswith("ostrel-run-exec: run ")]
    if len(runs) != 1:
        problems.append(f"{len(runs)} journal lines: {journal[-500:]!r}")
    else:
        kv = dict(w.split("=", 1) for w in runs[0].split()[2:])
        # An orvo that hangs up before its files are whole ends the run
        # with status 2 before the request is taken.
        early = hung_up and status == 2 and kv.get("outcome") == "orvo_gone"
        outcome = {0: "result", 2: "refused", 3: "orvo_gone"}.get(status if status is not None else -1)
        if outcome and kv.get("outcome") != outcome and not early:
            problems.append(f"journal outcome={kv.get('outcome')} for runner status {status}")
        if (kv.get("argv0"), kv.get("words")) != (escape_argv0(r["argv"][0]), str(len(r["argv"]))) and \
                not (early and (kv.get("argv0"), kv.get("words")) == ("-", "-")):
            problems.append(f"journal argv0={kv.get('argv0')} words={kv.get('words')}")
        if result is not None and status == 0:
            if kv.get("exit") != str(result["exit"]) or kv.get("timed_out") != str(result["timed_out"]).lower() \
                    or kv.get("killed") != result.get("killed", "none") \
                    or kv.get("tool_calls") != str(result.get("tool_calls", "-")):
                problems.append(f"journal line {runs[0]!r} against result {result}")
            usage = result.get("usage")
            if usage and kv.get("output_bytes") != str(usage["output_bytes"]):
                problems.append(f"journal output_bytes={kv.get('output_bytes')}, usage {usage['output_bytes']}")
            sent = sum(v.get("size", 0) for v in result.get("files_out", {}).values())
            if kv.get("files_out_bytes") != str(sent) or \
                    kv.get("files_in_bytes") != str(sum(map(len, spec.files_in.values()))):
                problems.append(f"journal files_in_bytes={kv.get('files_in_bytes')} "
                                f"files_out_bytes={kv.get('files_out_bytes')}, sent {sent}")
    if spec.secret in journal:
        problems.append("the user's data reached the journal")
    return result


def processes_with(word: str) -> list:
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if word.encode() in f.read():
                    found.append(int(pid))
        except OSError:
            pass
    return found


def check_library(spec: Spec, raw: bytes, outcome: Any, problems: list) -> None:
    """The library's view of the run against the frames it read."""
    from ostrel_orvo import RunnerLost, RunRefused, RunResult

    frames, _ = frames_of(raw)
    results = [f for f in frames if "exit" in f and "error" not in f]
    refusals = [f for f in frames if "error" in f]
    if refusals:
        if not isinstance(outcome, RunRefused) or (outcome.error, outcome.detail) != \
                (refusals[0]["error"], refusals[0].get("detail")):
            problems.append(f"library: {outcome!r} for the refusal {refusals[0]}")
        return
    if not results:
        if not isinstance(outcome, RunnerLost):
            problems.append(f"library: {outcome!r} without a result frame")
        return
    if not isinstance(outcome, RunResult):
        problems.append(f"library: {outcome!r} for the result {results[0]}")
        return
    res = results[0]

    def stream(name: str) -> bytes:
        return b"".join(base64.b64decode(f["data"]) for f in frames if f.get("stream") == name)

    files: dict = {}
    for f in frames:
        if "file" in f:
            files[f["file"]] = files.get(f["file"], b"") + base64.b64decode(f["data"])
    usage = res.get("usage")
    want = {
        "exit": res["exit"], "timed_out": res["timed_out"], "truncated": res["truncated"],
        "killed": res.get("killed"), "memory_kills": res.get("memory_kills", 0),
        "protocol_error": res.get("protocol_error"),
        "tool_calls": res.get("tool_calls", 0), "start_error": res.get("start_error"),
        "stdout": stream("out"), "stderr": stream("err"),
        "files": {p: files.get(p, b"") for p, v in res.get("files_out", {}).items() if "size" in v},
        "file_errors": {p: v["error"] for p, v in res.get("files_out", {}).items() if "error" in v},
        "usage": usage,
    }
    got = {k: getattr(outcome, k) for k in want}
    got["file_errors"] = {p: str(getattr(v, "value", v)) for p, v in got["file_errors"].items()}
    if got["usage"] is not None:
        got["usage"] = {k: v for k, v in dataclasses.asdict(got["usage"]).items() if v is not None}
    for k in want:
        if got[k] != want[k]:
            problems.append(f"library: {k} {str(got[k])[:200]}, the frames say {str(want[k])[:200]}")


def one_run(spec: Spec, target: Any) -> list:
    """Runs `spec` against `target`; the broken invariants, as text."""
    problems: list = []
    r = spec.request
    slow_s = 0 if spec.behaviour != "slow" else 2 * (OUTPUT_CAP + ERR_TAIL) / spec.rate
    # The emulated guest, on a busy host, may take minutes to end a run.
    margin = 120 if isinstance(target, Slot) else 30
    limit_s = r["timeout_s"] + margin + slow_s + sum(map(len, spec.files_in.values())) / (1 << 20)
    c = target.connect(spec)
    lib_outcome = None
    if spec.library:
        raw, lib_outcome = run_library(spec, c.sock)
        hung_up = False
    else:
        raw, hung_up, problem = talk(spec, c.sock, limit_s)
        if problem:
            problems.append(problem)
    status, journal = target.finish(c, spec, problems)
    spec.result = check_run(spec, target, raw, hung_up, status, journal, problems)
    if lib_outcome is not None:
        check_library(spec, raw, lib_outcome, problems)
    deadline = time.monotonic() + 10
    while processes_with(spec.token) and time.monotonic() < deadline:
        time.sleep(0.05)
    left = processes_with(spec.token)
    if left:
        problems.append(f"processes of the run left: {left}")
    out = []
    for p in problems:
        fault = None if p.startswith("(note: ") else known_fault(spec, p)
        out.append(f"(known: {fault}) {p}" if fault else p)
    return out


def soak(seeds: list, targets: list, report: Any = print, stats: Optional[dict] = None) -> dict:
    """Runs each seed on the target seed % len(targets), one thread per
    target; returns {seed: (spec, problems)} of the runs that broke an
    invariant (known faults and notes apart). `stats` counts the runs, the
    results and the runs whose files came back."""
    stats = {} if stats is None else stats
    broken: dict = {}
    lock = threading.Lock()
    per_target: list = [[s for s in seeds if s % len(targets) == i] for i in range(len(targets))]

    def work(target: Any, mine: list) -> None:
        for seed in mine:
            spec = generate(seed, target.name)
            try:
                problems = one_run(spec, target)
            except Exception as e:  # a fault of the soak itself is a finding too
                problems = [f"soak error: {e!r}"]
            real = [p for p in problems if not p.startswith(("(known: ", "(note: "))]
            with lock:
                counted = ["runs"] + ["results"] * (spec.result is not None) + \
                    ["files back"] * any("size" in v for v in (spec.result or {}).get("files_out", {}).values())
                for key in counted:
                    stats[key] = stats.get(key, 0) + 1
                if problems:
                    report(f"seed {seed} ({spec.shape()}) on {target.name}: {'; '.join(problems)}\n"
                           f"    replay: {spec.replay()}")
                if real:
                    broken[seed] = (spec, real)

    threads = [threading.Thread(target=work, args=(t, m)) for t, m in zip(targets, per_target)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return broken


def targets_for(identity: str, runner: str, base: str) -> Any:
    if identity.startswith("slot"):
        return Slot(int(identity[4:]))
    if identity.startswith("root"):
        return Hand(identity, runner, None, base)
    return Hand(identity, runner, 65534, base)


def main() -> int:
    here = os.path.dirname(os.path.abspath(__file__))
    p = argparse.ArgumentParser(description="Replays soak runs: one seed, or a range.")
    p.add_argument("--identity", required=True, help="root, root2.., nobody, nobody2.., slot0..slot3")
    p.add_argument("--seed", type=int, required=True)
    p.add_argument("--count", type=int, default=1, help="seeds from --seed on")
    p.add_argument("--runner", default=os.path.join(here, "../../build/bin/ostrel-run-exec"))
    p.add_argument("-v", action="store_true", help="print each run's request")
    args = p.parse_args()
    sys.path.insert(0, os.path.join(here, "../../python"))
    base = tempfile.mkdtemp(prefix="ostrel-soak-")
    target = targets_for(args.identity, os.path.abspath(args.runner), base)
    failed = 0
    for seed in range(args.seed, args.seed + args.count):
        spec = generate(seed, args.identity)
        if args.v:
            shown = {k: (v if k != "stub_python" else "...") for k, v in spec.request.items()}
            print(f"seed {seed}: {spec.shape()} {spec.behaviour} rate={spec.rate} stall={spec.stall_at}/{spec.stall_s} "
                  f"hangup={spec.hangup_after} {json.dumps(shown)[:3000]}")
        problems = one_run(spec, target)
        print(f"seed {seed}: {spec.shape()}: " + ("; ".join(problems) if problems else "ok"))
        failed += bool(problems)
    os.rmdir(base)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
