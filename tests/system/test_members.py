"""Every member of a request through a live slot of the installed package,
under its units and their filters, with the program and the orvo as a user
has them: a frame client of its own here, and the orvo-side library's Pool
for a small service's jobs."""
import base64
import json
import os
import socket
import struct
import threading
import time

import pytest

from conftest import SHARE, SLOTS, instances, processes_with, wait_for

CGROUP = os.environ.get("OSTREL_CGROUP", "v2")
v2_only = pytest.mark.skipif(CGROUP != "v2", reason="needs cgroup v2")
KiB, MiB = 1024, 1024 * 1024

with open(os.path.join(SHARE, "ostrel.py")) as f:
    TOOL_MODULE = f.read()


def frame(obj):
    data = json.dumps(obj, ensure_ascii=False).encode()
    return struct.pack(">I", len(data)) + data


def file_frames(path, data):
    chunks = [data[i:i + 65536] for i in range(0, len(data), 65536)] or [b""]
    return b"".join(frame({"data": base64.b64encode(c).decode(), "file": path}) for c in chunks)


class Ran:
    def __init__(self):
        self.frames, self.out, self.err, self.files = [], b"", b"", {}
        self.bytes = 0  # of stream frames, their headers included

    @property
    def result(self):
        return self.frames[-1] if self.frames and "exit" in self.frames[-1] else None


def run(slot, request, files=None, tool=None, rate=None, within=240):
    """One run through slot N: the request, its files, the answers to its
    tool calls from `tool` (name, args -> result), read at `rate` bytes a
    second when given. Every frame, until the runner closes."""
    assert wait_for(lambda: not instances(slot), 60), "the slot's previous run did not end"
    s = socket.socket(socket.AF_UNIX)
    if rate:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8192)
    s.connect(SLOTS[slot])
    s.settimeout(5)
    s.sendall(frame(request) + b"".join(file_frames(p, d) for p, d in (files or {}).items()))
    r, buf, start = Ran(), b"", time.monotonic()
    deadline = start + within
    read = 0
    while time.monotonic() < deadline:
        if rate:  # never ahead of `rate` since the first byte
            ahead = read / rate - (time.monotonic() - start)
            if ahead > 0:
                time.sleep(ahead)
        try:
            chunk = s.recv(4096 if rate else 1 << 20)
        except socket.timeout:
            continue
        if not chunk:
            break
        read += len(chunk)
        buf += chunk
        while len(buf) >= 4 and len(buf) >= 4 + struct.unpack(">I", buf[:4])[0]:
            n = struct.unpack(">I", buf[:4])[0]
            f = json.loads(buf[4:4 + n])
            buf = buf[4 + n:]
            r.frames.append(f)
            if "stream" in f:
                r.bytes += 4 + n
                data = base64.b64decode(f["data"])
                if f["stream"] == "out":
                    r.out += data
                else:
                    r.err += data
            elif "file" in f:
                r.files[f["file"]] = r.files.get(f["file"], b"") + base64.b64decode(f["data"])
            elif "tool_call" in f:
                call = f["tool_call"]
                answer = {"call_id": call["call_id"], "ok": True, "result": tool(call["tool"], call["args"])}
                s.sendall(frame({"tool_result": answer}))
    else:
        pytest.fail(f"no end of the run within {within} s: {r.frames[-3:]}")
    s.close()
    assert buf == b""
    return r


def sh_argv(script):
    return ["/bin/sh", "-c", script]


# --- files -------------------------------------------------------------

FILES_IN = {
    "my data.csv": b"a,b\n1,2\n",
    "dossier/résumé v2.txt": "ünïcode\n".encode(),
    "bin/run.sh": b"#!/bin/sh\necho ran \"$@\"\n",
}


@pytest.mark.parametrize("tools", [False, True], ids=["plain", "tools"])
def test_files_in_and_out_through_a_live_slot(tools):
    # Under the units openat2 is refused (RestrictSUIDSGID=): before the
    # runner walked /work without it, every such run was refused.
    script = (
        "bin/run.sh 'one two' && stat -c '%a %n' bin/run.sh 'my data.csv' 'dossier/résumé v2.txt'"
        " && mkdir -p out/deep && cp 'my data.csv' 'out/copy of data.csv' && echo d > out/deep/x.txt"
        " && echo r > report.txt && echo s > second.txt && ln -s /etc/passwd out/leak.txt && ln -s /etc leak"
    )
    if tools:
        script += " && ostrel upper text=abc > out/tool.json"
    request = {
        "argv": sh_argv(script), "timeout_s": 30,
        "files_in": {"my data.csv": 8, "dossier/résumé v2.txt": len(FILES_IN["dossier/résumé v2.txt"]),
                     "bin/run.sh": {"size": len(FILES_IN["bin/run.sh"]), "executable": True}},
        "files_out": ["out/", "*.txt", "dossier/résumé v2.txt", "leak/passwd", "nothing/*.png"],
    }
    if tools:
        request.update(tools=True, stub_python=TOOL_MODULE)
    r = run(0, request, FILES_IN, tool=lambda name, args: {"text": args["text"].upper()})
    assert r.result is not None and "error" not in r.frames[0], r.frames[:2]
    assert r.result["exit"] == 0, r.err
    assert r.out == "ran one two\n755 bin/run.sh\n644 my data.csv\n644 dossier/résumé v2.txt\n".encode()
    expected = {
        "out/copy of data.csv": b"a,b\n1,2\n", "out/deep/x.txt": b"d\n",
        "report.txt": b"r\n", "second.txt": b"s\n", "dossier/résumé v2.txt": FILES_IN["dossier/résumé v2.txt"],
    }
    if tools:
        expected["out/tool.json"] = b'{"text": "ABC"}\n'
    assert r.files == expected
    report = r.result["files_out"]
    assert report["leak/passwd"] == {"error": "not a regular file"}
    assert report["nothing/*.png"] == {"error": "missing"}
    assert "out/leak.txt" not in report  # a link under a pattern is passed over
    assert {p: v["size"] for p, v in report.items() if "size" in v} == {p: len(d) for p, d in expected.items()}
    assert ("tool_calls" in r.result) == tools and r.result.get("tool_calls", 1) == 1


# --- the other members --------------------------------------------------

def test_env_reaches_the_program_after_the_runners_own():
    r = run(1, {"argv": ["/usr/bin/env"], "timeout_s": 20, "env": {"GREETING": "grüß dich", "A_B": "x y"}})
    lines = r.out.decode().splitlines()
    own = [lines.index(v) for v in ("PATH=/usr/bin:/bin", "HOME=/work", "LANG=C.UTF-8")]
    assert own == sorted(own) and own[-1] < lines.index("A_B=x y") < lines.index("GREETING=grüß dich"), lines
    assert r.result["exit"] == 0


HOLD = "b = bytearray({} << 20); b[::4096] = b'y' * ({} << 8); print('held')"


@v2_only
@pytest.mark.parametrize("mib, exit, killed", [(200, 137, "memory_limit"), (24, 0, None)], ids=["kill", "hold"])
def test_memory_mb(mib, exit, killed):
    r = run(2, {"argv": ["/usr/bin/python3", "-c", HOLD.format(mib, mib)], "timeout_s": 30,
                "limits": {"memory_mb": 64}})
    assert (r.result["exit"], r.result.get("killed")) == (exit, killed), (r.result, r.err)
    assert r.out == (b"held\n" if exit == 0 else b"")


FORKS = ("import os\nr, w = os.pipe()\nn, error = 0, None\nfor _ in range(20):\n    try:\n"
         "        pid = os.fork()\n    except OSError as e:\n        error = e.errno\n        break\n"
         "    if pid == 0:\n        os.close(w); os.read(r, 1); os._exit(0)\n    n += 1\nos.close(w)\n"
         "print(n, error)")


@v2_only
@pytest.mark.parametrize("tasks", [1, 5])
def test_tasks_lets_exactly_that_many_run_beside_the_program(tasks):
    r = run(3, {"argv": ["/usr/bin/python3", "-c", FORKS], "timeout_s": 30, "limits": {"tasks": tasks}})
    assert (r.result["exit"], r.out) == (0, f"{tasks} 11\n".encode()), r.err


def test_the_end_of_stderr_follows_a_flood():
    script = "head -c 3000000 /dev/zero | tr '\\0' o; i=0; while [ $i -lt 2000 ]; do echo \"err $i\" >&2; i=$((i+1)); done"
    r = run(1, {"argv": sh_argv(script), "timeout_s": 40})
    assert r.result["truncated"] is True and r.result["exit"] == 0
    assert r.err == b"".join(b"err %d\n" % i for i in range(2000))
    assert len(r.out) + len(r.err) <= MiB + 64 * KiB


def test_usage_is_reported():
    r = run(2, {"argv": ["/usr/bin/python3", "-c", "sum(range(3_000_000)); print('x' * 99)"], "timeout_s": 30,
                "usage": True})
    usage = r.result["usage"]
    assert usage["output_bytes"] == 100
    assert usage["cpu_user_ms"] + usage["cpu_sys_ms"] > 0 and usage["wall_ms"] > 0
    if CGROUP == "v2":  # the run's own cgroup counted every process
        assert usage["cpu_lower_bound"] is False and usage["memory_peak_bytes"] > 0


@pytest.mark.parametrize("argv, exit, start_error", [
    (["nosuch"], 127, "execvp nosuch: No such file or directory"),
    (["/etc/passwd"], 126, "execvp /etc/passwd: Permission denied"),
], ids=["127", "126"])
def test_start_errors(argv, exit, start_error):
    r = run(3, {"argv": argv, "timeout_s": 20})
    assert r.frames[0] == {"started": True}
    assert (r.result["exit"], r.result.get("start_error")) == (exit, start_error)


def test_an_orvo_that_reads_at_the_floor_gets_its_result():
    # 320 KiB of output read at 64 KiB/s, the documented floor: some five
    # seconds of reading after the program is done, and still the result.
    r = run(0, {"argv": sh_argv("head -c 327680 /dev/zero | tr '\\0' s"), "timeout_s": 20}, rate=64 * KiB)
    assert r.result is not None, r.frames[-2:]
    assert r.result["exit"] == 0
    assert r.out == b"s" * 327680 and r.result["truncated"] is False
    assert sum("exit" in f for f in r.frames) == 1


# --- the library's Pool over the live slots -----------------------------

def slot_cgroups():
    """The run.* cgroups below the slots' instances."""
    found = []
    for top, dirs, _ in os.walk("/sys/fs/cgroup/ostrel.slice"):
        found += [os.path.join(top, d) for d in dirs if d.startswith("run.")]
    return found


@v2_only
def test_a_small_service_on_the_pool():
    """Jobs as a grading service sends them, four at a time over the four
    slots: files in and out, a tool, lines as they come, limits, env, and
    one job that the service ends early. Afterwards nothing of them runs
    and no slot keeps a run's cgroup."""
    import asyncio

    import ostrel_orvo

    marker = f"svc-{time.monotonic_ns()}"
    lines, lock = [], threading.Lock()

    def on_line(stream, line):
        with lock:
            lines.append((stream, line))

    solution = f"#!/bin/sh\n: {marker}\nwhile read -r a b; do echo $((a + b)); done < input.txt > answer.txt\n"
    jobs = [
        dict(argv=["sh", "solution.sh"], files={"solution.sh": solution, "input.txt": "1 2\n3 4\n"},
             collect=["answer.txt"], tasks=4),
        dict(argv=["/usr/bin/python3", "-c", "import ostrel; print(ostrel.call('grade', score=7)['grade'])"],
             tools={"grade": lambda score: {"grade": "B" if score > 5 else "C"}}),
        dict(argv=["sh", "-c", f": {marker}; for i in 1 2 3; do echo line $i; done; echo oops >&2"],
             on_line=on_line),
        dict(argv=["/usr/bin/python3", "-c", "import os; print(os.environ['LEVEL'])"], env={"LEVEL": "hard"},
             memory_mb=64),
        dict(argv=["/usr/bin/python3", "-c", HOLD.format(200, 200)], memory_mb=64),
    ]
    with ostrel_orvo.Pool(wait_s=120) as pool:
        results = [None] * len(jobs)

        def work(i):
            results[i] = pool.run(timeout_s=30, **jobs[i])

        threads = [threading.Thread(target=work, args=(i,)) for i in range(len(jobs))]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=600)
        assert all(not t.is_alive() for t in threads)

        # One job the service gives up on while its program runs.
        async def ended_early():
            run = await pool.start(["sh", "-c", f": {marker}; echo begun; sleep 40"], 45)
            async with run:
                async for stream, data in run:
                    assert (stream, data) == ("out", b"begun\n")
                    break
            with pytest.raises(ostrel_orvo.RunAbandoned):
                await run.wait()

        asyncio.run(ended_early())

    sums, grade, streamed, env, bomb = results
    assert (sums.exit, sums.files) == (0, {"answer.txt": b"3\n7\n"}), sums.describe()
    assert (grade.exit, grade.stdout, grade.tool_calls) == (0, b"B\n", 1), grade.describe()
    assert streamed.exit == 0 and sorted(lines) == [("err", "oops"), ("out", "line 1"), ("out", "line 2"),
                                                    ("out", "line 3")]
    assert (env.exit, env.stdout) == (0, b"hard\n"), env.describe()
    assert (bomb.exit, bomb.killed) == (137, "memory_limit"), bomb.describe()
    assert wait_for(lambda: not instances(), 60), instances()
    assert not processes_with(marker) and not processes_with("sleep\x0040")
    assert slot_cgroups() == []
