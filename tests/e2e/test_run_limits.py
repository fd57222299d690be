"""A run's standard input from its files, and the limits the runner holds
itself (wall_ms, output_bytes) or watches in the run's cgroup (cpu_ms)."""
import pytest

from orvo import controllers, drive, drive_wrapped, file_frames, frame, private_mounts, spawn

PY = "/usr/bin/python3"


def go(request, files=None, wrapper=None):
    """One run of `request`, its files_in (path to bytes) sent after it."""
    files = files or {}
    if files:
        request = {**request, "files_in": {p: len(d) for p, d in files.items()}}
    raw = frame(request) + b"".join(file_frames(p, d) for p, d in files.items())
    if wrapper is not None:
        return drive_wrapped(wrapper, raw)
    proc, end = spawn()
    return drive(proc, end, raw)


def test_stdin_is_the_named_file_read_to_its_end_and_read_only():
    data = bytes(range(256)) * 1000 + b"last line without a newline"
    script = "import sys, os\nd = sys.stdin.buffer.read()\nprint(len(d), sys.stdin.buffer.read() == b'')\n" \
             "try:\n    os.write(0, b'x')\nexcept OSError as e:\n    print('write', e.errno)\n" \
             "sys.stdout.flush(); sys.stdout.buffer.write(d)"
    r = go({"argv": [PY, "-c", script], "timeout_s": 10, "stdin": "cases/in 1.txt"},
           {"cases/in 1.txt": data, "other": b"not this"})
    assert r.result["exit"] == 0, r.frames
    head, _, body = r.out.partition(b"\n")
    assert head == f"{len(data)} True".encode() and body.startswith(b"write 9\n")  # EBADF
    assert body[len(b"write 9\n"):] == data
    # Without "stdin" the program still reads nothing.
    r = go({"argv": ["/bin/cat"], "timeout_s": 10}, {"in.txt": b"data"})
    assert r.result["exit"] == 0 and r.out == b""
    # An empty file is a stdin at its end at once.
    r = go({"argv": ["/bin/cat"], "timeout_s": 10, "stdin": "empty"}, {"empty": b""})
    assert r.result["exit"] == 0 and r.out == b""


@pytest.mark.parametrize(
    "request_, detail",
    [
        ({"stdin": "in.txt"}, "stdin: a name from files_in"),
        ({"stdin": "/work/in.txt", "files_in": {"in.txt": 1}}, "stdin: a name from files_in"),
        ({"stdin": 1, "files_in": {"1": 1}}, "stdin: a name from files_in"),
        ({"limits": {"cpu_ms": 9}}, "limits: cpu_ms: an integer 10..50000"),
        ({"limits": {"cpu_ms": 200.0}}, "limits: cpu_ms: an integer 10..50000"),
        ({"limits": {"wall_ms": 50001}}, "limits: wall_ms: an integer 10..50000"),
        ({"limits": {"wall_ms": "300"}}, "limits: wall_ms: an integer 10..50000"),
        ({"limits": {"output_bytes": 0}}, "limits: output_bytes: an integer 1..1048576"),
        ({"limits": {"output_bytes": 1048577}}, "limits: output_bytes: an integer 1..1048576"),
        ({"limits": {"output_bytes": True}}, "limits: output_bytes: an integer 1..1048576"),
    ],
)
def test_malformed_stdin_and_limits_are_refused(request_, detail):
    proc, end = spawn()
    r = drive(proc, end, {"argv": ["/bin/true"], "timeout_s": 5, **request_})
    assert r.frames == [{"detail": detail, "error": "bad_request"}] and r.status == 2


def test_wall_ms_ends_the_run_as_the_timeout_does():
    r = go({"argv": ["/bin/sleep", "5"], "timeout_s": 10, "limits": {"wall_ms": 300}, "usage": True})
    assert r.result["timed_out"] is True and "killed" not in r.result, r.frames
    assert 300 <= r.result["usage"]["wall_ms"] < 1500, r.result
    # The earlier of the two: timeout_s 1 ends it before wall_ms 50000.
    r = go({"argv": ["/bin/sleep", "5"], "timeout_s": 1, "limits": {"wall_ms": 50000}, "usage": True})
    assert r.result["timed_out"] is True and 1000 <= r.result["usage"]["wall_ms"] < 2500, r.result
    # A program that ends in time is not timed out.
    r = go({"argv": ["/bin/true"], "timeout_s": 10, "limits": {"wall_ms": 5000}})
    assert r.result["timed_out"] is False and r.result["exit"] == 0


def test_output_bytes_ends_the_run_once_passed_and_sends_no_more():
    r = go({"argv": ["/usr/bin/yes"], "timeout_s": 10, "limits": {"output_bytes": 1000}, "usage": True})
    assert r.result["killed"] == "output_limit" and r.result["truncated"] is True, r.result
    assert r.result["timed_out"] is False and r.result["exit"] == 137
    assert r.out == b"y\n" * 500 and r.err == b""
    assert r.result["usage"]["wall_ms"] < 5000
    # Both streams count together; what standard error wrote past the limit
    # comes as its tail, at most 64 KiB, as past the 1 MiB cap.
    both = "import sys\nsys.stdout.write('o' * 600); sys.stdout.flush()\nsys.stderr.write('e' * 600)\n" \
           "sys.stderr.flush()\nimport time; time.sleep(5)"
    r = go({"argv": [PY, "-c", both], "timeout_s": 10, "limits": {"output_bytes": 1000}})
    assert r.result["killed"] == "output_limit" and r.out == b"o" * 600, r.result
    stream = [f["stream"] for f in r.frames if "stream" in f]
    assert stream[0] == "out" and r.err == b"e" * 600 and len(stream) == 3, r.frames  # 400, then the tail
    # Exactly the limit is not past it: the program ends by itself.
    r = go({"argv": [PY, "-c", "print('x' * 999)"], "timeout_s": 10, "limits": {"output_bytes": 1000}})
    assert r.result["exit"] == 0 and "killed" not in r.result and r.result["truncated"] is False, r.result
    assert r.out == b"x" * 999 + b"\n"


def test_a_cgroup_held_limit_is_refused_where_no_cgroup_holds_it():
    # No v2 tree where the runner looks: a tmpfs hides it; the runner's own
    # limits still run there.
    hidden = private_mounts("mount -t tmpfs none /sys/fs/cgroup")
    r = go({"argv": ["/bin/echo", "ran"], "timeout_s": 5, "limits": {"cpu_ms": 200}}, wrapper=hidden)
    assert r.status == 2 and r.frames == [{
        "error": "helper_failed",
        "detail": "limits: cpu_ms: the run has no cgroup of its own (no cgroup v2 tree is mounted)"}], r.frames
    r = go({"argv": ["/bin/echo", "ran"], "timeout_s": 5, "limits": {"wall_ms": 2000, "output_bytes": 100}},
           wrapper=hidden)
    assert r.result["exit"] == 0 and r.out == b"ran\n", r.frames


def test_cpu_ms_without_the_cpu_controller_is_refused(delegated):
    path, runner = delegated
    if "cpu" in controllers(path):
        pytest.skip("the v2 tree here has the cpu controller")
    r = go({"argv": ["/bin/echo", "ran"], "timeout_s": 5, "limits": {"cpu_ms": 200}}, wrapper=runner())
    assert r.status == 2 and len(r.frames) == 1 and r.frames[0]["error"] == "helper_failed", r.frames
    assert r.frames[0]["detail"].startswith("limits: cpu_ms: no cpu controller in the run's cgroup"), r.frames


BUSY = "import os\nfor _ in range({forks}):\n    if os.fork() == 0:\n        break\nwhile True:\n    pass"


@pytest.mark.parametrize("processes", [1, 2])
def test_cpu_ms_ends_a_busy_run_counting_all_its_processes(delegated, processes):
    path, runner = delegated
    if "cpu" not in controllers(path):
        pytest.skip("no cpu controller in the v2 tree here")
    r = go({"argv": [PY, "-c", BUSY.format(forks=processes - 1)], "timeout_s": 20, "limits": {"cpu_ms": 200},
            "usage": True}, wrapper=runner())
    assert r.result["killed"] == "cpu_limit" and r.result["timed_out"] is False, r.result
    used = r.result["usage"]["cpu_user_ms"] + r.result["usage"]["cpu_sys_ms"]
    assert 200 <= used <= 200 + 50 * processes, r.result["usage"]


def test_the_protocol_documents_examples_are_what_the_runner_sends():
    import json
    import os
    import re

    from orvo import SOURCE

    with open(os.path.join(SOURCE, "doc/protocol.md")) as f:
        frames = [json.loads(p) for p in re.findall(r"^frame: (?:[0-9a-f]{2} ){4}(.*)$", f.read(), re.M)]
    pairs = [(q, a) for q, a in zip(frames, frames[1:])
             if q.get("argv") in (["/usr/bin/yes"], ["/bin/sleep", "5"]) and "limits" in q]
    assert len(pairs) == 2
    for request, result in pairs:
        assert go(request).result == result
