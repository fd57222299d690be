"""Files into and out of a run: "files_in", "files_out" and the file frames,
through the real runner and bubblewrap, with a program that fights back."""
import base64
import json
import os
import re
import struct
import tempfile
import time

import pytest

from orvo import BIN, RUNNER, any_process_with, drive, file_frames, frame, no_process_with, run_files, spawn

MiB = 1024 * 1024


def sh(script):
    return ["/bin/sh", "-c", script]


@pytest.mark.parametrize("tools", [False, True], ids=["plain", "tools"])
def test_round_trip_binary_empty_and_nested(tools, walk):
    data = bytes(range(256)) * 300  # two frames in, one out
    files = {"data.bin": data, "empty": b"", "a/b/c/nested.txt": b"deep\n"}
    script = (
        "stat -c '%a %s %n' data.bin empty a/b/c/nested.txt a a/b/c && mkdir out && cp data.bin out/copy.bin"
        " && : > out/none && tr a-z A-Z < a/b/c/nested.txt > a/b/c/nested.txt.up"
    )
    request = {
        "argv": sh(script),
        "timeout_s": 10,
        "files_in": {p: len(d) for p, d in files.items()},
        "files_out": ["out/copy.bin", "out/none", "a/b/c/nested.txt.up", "data.bin"],
    }
    if tools:
        request["tools"] = True
    proc, end = spawn(wrapper=walk)
    r = drive(proc, end, frame(request) + b"".join(file_frames(p, d) for p, d in files.items()))
    assert r.status == 0 and r.err == b""
    assert r.out == b"644 76800 data.bin\n644 0 empty\n644 5 a/b/c/nested.txt\n755 60 a\n755 60 a/b/c\n"
    assert r.frames[0] == {"started": True}
    assert r.files == {"out/copy.bin": data, "out/none": b"", "a/b/c/nested.txt.up": b"DEEP\n", "data.bin": data}
    assert {"data": "", "file": "out/none"} in r.frames
    file_at = [i for i, f in enumerate(r.frames) if "file" in f]
    assert max(i for i, f in enumerate(r.frames) if "stream" in f) < min(file_at)
    assert max(file_at) == len(r.frames) - 2
    assert r.result["files_out"] == {
        "out/copy.bin": {"size": len(data)},
        "out/none": {"size": 0},
        "a/b/c/nested.txt.up": {"size": 5},
        "data.bin": {"size": len(data)},
    }
    assert r.result["exit"] == 0 and ("tool_calls" in r.result) == tools


def test_files_are_collected_after_a_time_out():
    r = run_files(sh("echo partial > log; exec sleep 30"), collect=["log"], timeout_s=1)
    assert r.result["timed_out"] is True
    assert r.files == {"log": b"partial\n"}
    assert r.result["files_out"] == {"log": {"size": 8}}


@pytest.mark.parametrize(
    "argv, status, start_error",
    [
        (["nosuch"], 127, "execvp nosuch: No such file or directory"),
        (["/etc/passwd"], 126, "execvp /etc/passwd: Permission denied"),
    ],
    ids=["missing", "not-executable"],
)
def test_a_program_that_never_started_behind_the_files_is_named(argv, status, start_error):
    r = run_files(argv, files={"in.txt": b"x"}, collect=["in.txt"])
    assert (r.status, r.err) == (0, b"")
    assert r.frames[0] == {"started": True}
    assert {k: r.result[k] for k in ("exit", "start_error")} == {"exit": status, "start_error": start_error}
    assert r.files == {"in.txt": b"x"}


WITHOUT = os.path.join(os.environ.get("OSTREL_TEST_BIN") or os.path.join(BIN, "../test-bin"), "without-syscall")


@pytest.fixture(params=["openat2", "stepwise"])
def walk(request):
    """The wrapper under which the runner opens paths below /work: as it
    is, with openat2, or with openat2 hidden as systemd's RestrictSUIDSGID=
    filter hides it, when the runner walks one component at a time."""
    return [] if request.param == "openat2" else [WITHOUT, "openat2", "--"]


@pytest.mark.parametrize("hidden", ["openat2", "openat2:EPERM"])
def test_files_move_where_openat2_is_hidden_or_refused(hidden):
    r = run_files(sh("cat in > out"), files={"in": b"abc"}, collect=["out"], wrapper=[WITHOUT, hidden, "--"])
    assert r.result["exit"] == 0 and r.files == {"out": b"abc"}, r.frames[:2]


def test_a_request_without_files_gets_no_files_member():
    r = run_files(["/bin/true"])
    assert r.frames == [{"started": True}, {"exit": 0, "timed_out": False, "truncated": False}]


def deep(n):
    return "/".join(["d"] * n)


REL = "a relative path of non-empty components"
NAME = "no * ? [ ] \\ in a name"
PATTERN = "no [ ] \\ in a name or pattern"
SIZE = 'a size in bytes, or {"size": N, "executable": true}'


@pytest.mark.parametrize(
    "members, detail",
    [
        ({"files_in": {"../x": 1}}, 'files_in: "../x": no . or .. component'),
        ({"files_in": {"a/./b": 1}}, 'files_in: "a/./b": no . or .. component'),
        ({"files_out": ["a/.."]}, 'files_out: "a/..": no . or .. component'),
        ({"files_in": {"/etc/x": 1}}, f'files_in: "/etc/x": {REL}'),
        ({"files_in": {"a//b": 1}}, f'files_in: "a//b": {REL}'),
        ({"files_in": {"a/": 1}}, f'files_in: "a/": {REL}'),
        ({"files_in": {"": 1}}, f'files_in: "": {REL}'),
        ({"files_in": {"a\nb": 1}}, 'files_in: "a\\nb": no control characters'),
        ({"files_out": ["a\tb"]}, 'files_out: "a\\tb": no control characters'),
        ({"files_out": ["a\u0085b"]}, 'files_out: "a\u0085b": no control characters'),
        ({"files_in": {"a*b": 1}}, f'files_in: "a*b": {NAME}'),
        ({"files_in": {"what?": 1}}, f'files_in: "what?": {NAME}'),
        ({"files_out": ["a[12].png"]}, f'files_out: "a[12].png": {PATTERN}'),
        ({"files_out": ["a\\b"]}, f'files_out: "a\\\\b": {PATTERN}'),
        ({"files_in": {"x" * 256: 1}}, 'files_in: "' + "x" * 256 + '": at most 255 bytes'),
        ({"files_in": {deep(17): 1}}, 'files_in: "' + deep(17) + '": at most 16 components'),
        ({"files_out": [deep(17) + "/"]}, 'files_out: "' + deep(17) + '/": at most 16 components'),
        ({"files_out": ["ok", "a//"]}, f'files_out: "a//": {REL}'),
        ({"files_out": ["/"]}, f'files_out: "/": {REL}'),
        ({"files_out": ["a", "b", "a"]}, 'files_out: "a": listed twice'),
        ({"files_in": {"a": 1, "a/b": 1}}, 'files_in: "a/b": inside the file "a"'),
        ({"files_in": {"x": -1}}, f'files_in: "x": {SIZE}'),
        ({"files_in": {"x": "1"}}, f'files_in: "x": {SIZE}'),
        ({"files_in": {"x": 1.0}}, f'files_in: "x": {SIZE}'),
        ({"files_in": {"x": {"executable": True}}}, f'files_in: "x": {SIZE}'),
        ({"files_in": {"x": {"size": 1, "executable": 1}}}, f'files_in: "x": {SIZE}'),
        ({"files_in": {"x": {"size": 1, "mode": 493}}}, f'files_in: "x": {SIZE}'),
        ({"files_in": ["x"]}, "files_in: an object from path to size in bytes"),
        ({"files_out": "x"}, "files_out: an array of paths and patterns"),
        ({"files_out": [1]}, "files_out: paths are strings"),
        ({"files_in": {f"f{i}": 0 for i in range(65)}}, "files_in: at most 64 files"),
        ({"files_out": [f"f{i}" for i in range(65)]}, "files_out: at most 64 entries"),
        ({"files_in": {"a": 16 * MiB, "b": {"size": 16 * MiB + 1}}}, "files_in: at most 33554432 bytes in all"),
    ],
)
def test_request_refusals(members, detail):
    r = run_files_raw({"argv": ["/bin/true"], "timeout_s": 5, **members})
    assert r.frames == [{"detail": detail, "error": "bad_request"}]
    assert r.status == 2


def run_files_raw(request, after=b"", **kw):
    proc, end = spawn()
    return drive(proc, end, frame(request) + after, **kw)


def b64(data):
    return base64.b64encode(data).decode()


@pytest.mark.parametrize(
    "after, detail",
    [
        (file_frames("x", b"1234"), 'files_in: "x": more than the declared 3 bytes'),
        (file_frames("x", b"12") + file_frames("x", b"34"), 'files_in: "x": more than the declared 3 bytes'),
        (file_frames("y", b"123"), 'files_in: "y": not declared'),
        (frame({"data": "!!!!", "file": "x"}), 'files_in: "x": data is not Base64'),
        (frame({"data": b64(b"123"), "file": "x", "more": 1}), 'files_in: a file frame is {"data": Base64 text, "file": a path}'),
        (frame({"data": 3, "file": "x"}), 'files_in: a file frame is {"data": Base64 text, "file": a path}'),
        (b"\x00\x04\x00\x01", "files_in: frame of 262145 bytes exceeds 262144"),
    ],
)
def test_intake_refusals_leave_nothing(after, detail):
    marker = f"intake-refused-{os.getpid()}-{time.monotonic_ns()}"
    r = run_files_raw({"argv": sh(f": {marker}; touch ran"), "timeout_s": 5, "files_in": {"x": 3}}, after)
    assert r.frames == [{"detail": detail, "error": "bad_request"}]
    assert r.status == 2
    assert no_process_with(marker)


def test_files_that_come_too_slowly_are_refused():
    marker = f"intake-slow-{os.getpid()}"
    r = run_files_raw({"argv": sh(f": {marker}"), "timeout_s": 5, "files_in": {"a": 0, "x": 10}}, file_frames("x", b"12345"))
    assert r.frames == [{"detail": 'files_in: "x": not complete within 5001 ms', "error": "bad_request"}]
    assert 4.9 < r.elapsed < 7
    assert no_process_with(marker)


def test_orvo_that_leaves_during_intake_gets_nothing():
    proc, end = spawn()
    end.send(frame({"argv": ["/bin/true"], "timeout_s": 5, "files_in": {"x": 10}}) + file_frames("x", b"12"))
    end.close_write()
    r = drive(proc, end)
    assert (r.frames, r.status) == ([], 2)


@pytest.fixture
def host_secret():
    """A file the runner could read, which no run may hand out."""
    with tempfile.TemporaryDirectory() as d:
        os.chmod(d, 0o755)
        path = os.path.join(d, "secret")
        with open(path, "w") as f:
            f.write("HOST-SECRET-FILE\n")
        os.chmod(path, 0o644)
        yield path


def test_collection_errors_and_links_to_host_secrets(host_secret, walk):
    script = (
        f"mkdir dir && mkfifo fifo && ln -s {host_secret} to-secret && ln -s /proc/self/environ to-environ"
        f" && ln -s {os.path.dirname(host_secret)} to-dir && truncate -s 10G sparse"
        " && echo no > closed && chmod 000 closed && echo inside > file && mkdir d && echo in > d/f && ln -s d l"
    )
    wanted = ["nope", "no/such/dir", "file/below", "dir", "fifo", "to-secret", "to-environ", "to-dir/secret", "sparse",
              "closed", "file", "l/f"]
    env = dict(os.environ, OSTREL_TEST_SECRET="RUNNER-ENV-SECRET")
    r = run_files(sh(script), collect=wanted, env=env, wrapper=walk)
    assert r.result["exit"] == 0, r.err
    assert r.result["files_out"] == {
        "nope": {"error": "missing"},
        "no/such/dir": {"error": "missing"},
        "file/below": {"error": "missing"},
        "dir": {"error": "not a regular file"},
        "fifo": {"error": "not a regular file"},
        "to-secret": {"error": "not a regular file"},
        "to-environ": {"error": "not a regular file"},
        "to-dir/secret": {"error": "not a regular file"},
        "sparse": {"error": "over the limit"},
        "closed": {"error": "unreadable"},
        "file": {"size": 7},
        "l/f": {"error": "not a regular file"},  # a link inside /work is a link all the same
    }
    assert r.files == {"file": b"inside\n"}
    assert b"SECRET" not in r.raw


def test_files_out_share_one_byte_bound():
    script = "head -c 20971520 /dev/zero > a && head -c 20971520 /dev/zero > b && echo small > c"
    r = run_files(sh(script), collect=["a", "b", "c"])
    assert r.result["files_out"] == {"a": {"size": 20 * MiB}, "b": {"error": "over the limit"}, "c": {"size": 6}}
    assert r.files == {"a": bytes(20 * MiB), "c": b"small\n"}


def test_a_program_racing_the_collection_gets_what_it_left(host_secret, walk):
    # Background processes keep appending to one file and swapping another
    # between a file and a link to a host secret; they are killed when the
    # run ends, and only then is anything read.
    script = f"""
        ( while :; do echo x; done >> grow ) >/dev/null 2>&1 &
        ( while :; do printf 12345678 > n; mv -f n race; ln -sf {host_secret} l; mv -f l race; done ) >/dev/null 2>&1 &
        sleep 0.5
    """
    for _ in range(3):
        r = run_files(sh(script), collect=["grow", "race"], wrapper=walk)
        out = r.result["files_out"]
        assert out["grow"].get("size") == len(r.files.get("grow", b"")) > 0, out
        assert set(r.files["grow"].split(b"\n")) == {b"x", b""}
        assert out["race"] in ({"size": 8}, {"error": "not a regular file"})
        assert r.files.get("race", b"12345678") == b"12345678"
        assert b"SECRET" not in r.raw


def test_the_protocol_reference_example_is_what_the_runner_does():
    from orvo import SOURCE

    with open(os.path.join(SOURCE, "doc/protocol.md")) as f:
        shown = [bytes.fromhex(p) + payload.encode()
                 for p, payload in re.findall(r"^frame: ((?:[0-9a-f]{2} ){4})(.*)$", f.read(), re.M)]
    request = next(i for i, f in enumerate(shown) if b'"files_in"' in f)
    back = next(i for i, f in enumerate(shown) if b'"file":"out/line count.txt"' in f)
    r = run_files_raw(json.loads(shown[request][4:]), shown[request + 1])
    assert r.raw == b"".join(shown[back - 1 : back + 2])


def test_an_orvo_that_does_not_take_the_files_out_is_given_up():
    # 20 MiB back may take 5 s plus 2.5 s; then the runner gives up on an
    # orvo that reads nothing, without a result, and leaves nothing behind.
    marker = f"files-out-unread-{os.getpid()}"
    proc, end = spawn()
    end.send(frame({"argv": sh(f": {marker}; head -c 20971520 /dev/zero > big"), "timeout_s": 5, "files_out": ["big"]}))
    start = time.monotonic()
    status = proc.wait(timeout=30)
    assert status == 3
    assert time.monotonic() - start < 5 + 7.5 + 3
    assert no_process_with(marker)
    end.close()


def test_an_ending_signal_during_the_intake_ends_the_run_whole():
    import signal

    marker = f"files-in-signal-{os.getpid()}"
    proc, end = spawn()
    end.send(frame({"argv": sh(f": {marker}"), "timeout_s": 5, "files_in": {"x": 10}}) + file_frames("x", b"12"))
    deadline = time.monotonic() + 5
    while not any_process_with(marker) and time.monotonic() < deadline:
        time.sleep(0.02)  # the sandbox waits at its gate
    proc.send_signal(signal.SIGTERM)
    r = drive(proc, end)
    assert (r.frames, r.status) == ([], 128 + signal.SIGTERM)
    assert no_process_with(marker)


def test_names_as_users_write_them_and_executable_files_in():
    files = {"my data.csv": b"a,b\n", 'dossier/résumé "v2".txt': b"cv\n", "bin/run.sh": b"#!/bin/sh\necho ran $1\n"}
    request = {
        "argv": sh("bin/run.sh ok && stat -c '%a %n' bin/run.sh 'my data.csv' && cp 'my data.csv' 'out put ü.csv'"),
        "timeout_s": 10,
        "files_in": {"my data.csv": 4, 'dossier/résumé "v2".txt': 3, "bin/run.sh": {"size": 22, "executable": True}},
        "files_out": ["out put ü.csv", 'dossier/résumé "v2".txt'],
    }
    proc, end = spawn()
    r = drive(proc, end, frame(request) + b"".join(file_frames(p, d) for p, d in files.items()))
    assert (r.out, r.err) == (b"ran ok\n755 bin/run.sh\n644 my data.csv\n", b"")
    assert r.files == {"out put ü.csv": b"a,b\n", 'dossier/résumé "v2".txt': b"cv\n"}
    assert r.result["files_out"] == {"out put ü.csv": {"size": 4}, 'dossier/résumé "v2".txt': {"size": 3}}
    # The runner's frames are compact UTF-8 JSON with sorted keys, as the orvo's.
    assert frame({"data": b64(b"a,b\n"), "file": "out put ü.csv"}) in r.raw


def test_a_name_that_is_not_utf8_is_refused():
    request = b'{"argv":["/bin/true"],"files_out":["\xff.png"],"timeout_s":5}'
    r = run_files_raw(None, struct.pack(">I", len(request)) + request)
    assert r.frames[0]["error"] == "bad_request" and r.status == 2


def test_patterns_collect_regular_files_in_byte_order_and_pass_over_the_rest(host_secret, walk):
    script = f"""
        mkdir -p plots/sub m/a empty && echo a > plots/a.png && echo bb > plots/b.png && echo c > plots/sub/c.png
        echo h > plots/.hidden.png && ln -s {os.path.dirname(host_secret)} plots/host && ln -s /proc plots/proc
        ln -s sub plots/in-tree && ln -s {host_secret} plots/secret.png && mkfifo plots/fifo.png
        python3 -c 'import socket; socket.socket(socket.AF_UNIX).bind("plots/sock.png")'
        echo t > top.png && echo . > .top.png && echo n > "$(printf 'new\\nline.png')" && echo x > "$(printf '\\377.png')"
        echo 1 > m/a-c && echo 2 > m/a/b && echo 3 > 'm/a b'
    """
    collect = ["plots/", "*.png", "m/", "nothing/*.txt", "empty/", "plots/?.png", "plots/fifo.png", "plots/sub/c.png"]
    r = run_files(sh(script), collect=collect, wrapper=walk)
    assert r.result["exit"] == 0, r.err
    # Each file once, the first entry that finds it sends it; a pattern
    # that found nothing is named missing, a name asked for is judged.
    assert r.result["files_out"] == {
        "plots/.hidden.png": {"size": 2}, "plots/a.png": {"size": 2}, "plots/b.png": {"size": 3},
        "plots/sub/c.png": {"size": 2},
        "top.png": {"size": 2},
        "m/a b": {"size": 2}, "m/a-c": {"size": 2}, "m/a/b": {"size": 2},
        "nothing/*.txt": {"error": "missing"}, "empty/": {"error": "missing"},
        "plots/fifo.png": {"error": "not a regular file"},
    }
    sent = [f["file"] for f in r.frames if "file" in f]
    assert sent == ["plots/.hidden.png", "plots/a.png", "plots/b.png", "plots/sub/c.png", "top.png",
                    "m/a b", "m/a-c", "m/a/b"]
    assert b"SECRET" not in r.raw


def test_pattern_bounds_a_directory_of_10000_files():
    script = "mkdir many && cd many && seq -w 10000 | xargs touch && head -c 20971520 /dev/zero > ../big1 && cp ../big1 ../big2"
    r = run_files(sh(script), collect=["many/", "big*"], timeout_s=20)
    out = r.result["files_out"]
    sent = [f["file"] for f in r.frames if "file" in f]
    assert sent == [f"many/{i:05d}" for i in range(1, 65)]
    over = sorted(p for p, v in out.items() if v == {"error": "over the limit"})
    # 64 files go; as many again are named over the limit, then the
    # pattern itself says there was more.
    assert over == sorted([f"many/{i:05d}" for i in range(65, 129)] + ["many/", "big*"])
    assert len(out) == 64 + 64 + 2


def test_byte_bound_under_a_pattern():
    script = "mkdir d && head -c 20971520 /dev/zero > d/a && head -c 20971520 /dev/zero > d/b && echo small > d/c"
    r = run_files(sh(script), collect=["d/"])
    assert r.result["files_out"] == {"d/a": {"size": 20 * MiB}, "d/b": {"error": "over the limit"}, "d/c": {"size": 6}}


def test_a_walk_sees_what_the_run_left_while_files_were_renamed():
    # Renames go on until the run ends; the walk comes after the last
    # process is gone: one name, whole, never both or neither.
    script = "mkdir r && echo data > r/x && ( while :; do mv r/x r/y; mv r/y r/x; done ) >/dev/null 2>&1 & sleep 0.3"
    for _ in range(3):
        r = run_files(sh(script), collect=["r/"])
        assert list(r.result["files_out"].values()) == [{"size": 5}]
        assert list(r.files.values()) == [b"data\n"]


def test_small_file_frames_all_sent_at_once_are_taken_in_time():
    # 4 MiB in frames of 3 bytes each: 42 MiB on the wire, sent at once,
    # within the 5.5 s allowed only at well under a microsecond a frame
    # (the sanitizers' build takes some 3 us a frame: a quarter of it there).
    sanitized = os.environ.get("OSTREL_SANITIZE") == "1"
    data = bytes(range(256)) * ((1 if sanitized else 4) * MiB // 256)
    head = b'{"data":"'
    frames = []
    for i in range(0, len(data), 3):
        payload = head + base64.b64encode(data[i:i + 3]) + b'","file":"x"}'
        frames.append(struct.pack(">I", len(payload)) + payload)
    wire = b"".join(frames)
    assert len(wire) > (10 if sanitized else 40) * MiB
    request = {"argv": ["/usr/bin/cksum", "x"], "timeout_s": 10, "files_in": {"x": len(data)}}
    proc, end = spawn()
    r = drive(proc, end, frame(request) + wire)
    assert r.frames[0] == {"started": True}, r.frames
    assert r.result["exit"] == 0
    assert r.out.split()[1] == str(len(data)).encode()
