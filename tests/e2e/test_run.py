"""One socket-protocol run end to end: the real runner, the real bubblewrap."""
import array
import fcntl
import os
import re
import socket
import struct
import subprocess
import tempfile
import termios
import time

import pytest

from orvo import (RUNNER, SOURCE, any_process_with, drive, file_frames, frame, no_process_with, private_mounts, run,
                  spawn)


def test_normal_run_frame_by_frame():
    r = run(["/bin/echo", "hi"])
    assert r.status == 0
    assert r.frames == [
        {"started": True},
        {"data": "aGkK", "stream": "out"},
        {"exit": 0, "timed_out": False, "truncated": False},
    ]
    assert r.raw == frame({"started": True}) + frame(r.frames[1]) + frame(r.frames[2])
    assert r.raw.endswith(b'{"exit":0,"timed_out":false,"truncated":false}')


@pytest.mark.parametrize("pipes", [False, True], ids=["socket", "pipes"])
@pytest.mark.parametrize(
    "script, exit_code, out, err",
    [
        ("exit 7", 7, b"", b""),
        ("echo oops >&2", 0, b"", b"oops\n"),
        ("kill -TERM $$", 128 + 15, b"", b""),
        ("kill -KILL $$", 137, b"", b""),
        ("printf '\\303\\251\\000\\377'", 0, b"\xc3\xa9\x00\xff", b""),
    ],
)
def test_exit_status_and_streams(pipes, script, exit_code, out, err):
    r = run(["/bin/sh", "-c", script], pipes=pipes)
    assert r.status == 0
    assert (r.result["exit"], r.out, r.err) == (exit_code, out, err)
    if not out:
        assert all(f.get("stream") != "out" for f in r.frames)


def unread(sock):
    """Bytes sent on `sock` that its peer has not read yet."""
    n = array.array("i", [0])
    fcntl.ioctl(sock.fileno(), termios.TIOCOUTQ, n)
    return n[0]


def test_request_in_pieces_is_accepted():
    proc, end = spawn()
    data = frame({"argv": ["/bin/true"], "timeout_s": 5})
    for piece in (data[:2], data[2:9], data[9:]):
        end.send(piece)
        # Each piece is read on its own: the next goes once the runner has
        # taken this one off the socket.
        deadline = time.monotonic() + 10
        while unread(end.sock):
            assert time.monotonic() < deadline, "the runner does not read the request"
            time.sleep(0.01)
    r = drive(proc, end)
    assert r.result["exit"] == 0


def test_no_request_within_5_s():
    proc, end = spawn()
    end.send(frame({"argv": ["/bin/true"]})[:10])
    r = drive(proc, end)
    assert r.status == 2
    assert 4.9 < r.elapsed < 6.5
    payload = b'{"detail":"no request frame within 5 s","error":"bad_request"}'
    assert r.raw == b"\x00\x00\x00\x3e" + payload and len(r.raw) == 66


def test_connect_and_close_sends_nothing():
    proc, end = spawn()
    end.close_write()
    r = drive(proc, end)
    assert (r.status, r.raw) == (2, b"")


def test_oversized_prefix_refused_before_the_payload():
    proc, end = spawn()
    end.send(struct.pack(">I", 65537))  # and never a payload byte
    r = drive(proc, end, limit=3)
    assert r.status == 2
    assert r.frames == [{"detail": "frame of 65537 bytes exceeds 65536", "error": "bad_request"}]


@pytest.mark.parametrize(
    "request_bytes, detail",
    [
        (frame({"argv": [], "timeout_s": 5}), "argv: a non-empty array of strings"),
        (frame({"argv": ["ls", 1], "timeout_s": 5}), "argv: strings only"),
        (frame({"argv": ["ls"], "timeout_s": 5.0}), "timeout_s: an integer"),
        (frame({"argv": ["ls"], "timeout_s": 51}), "timeout_s: 1..50"),
        (frame({"argv": ["ls"], "timeout_s": 5, "tools": 1}), "tools: a boolean"),
        (frame({"argv": ["ls"], "timeout_s": 5, "stub_python": "x"}), "stub_python: needs tools"),
        (frame({"argv": ["ls"], "timeout_s": 5, "tools": True, "stub_python": "x" * 49153}),
         "stub_python: at most 49152 bytes"),
        (struct.pack(">I", 3) + b"[1]", "frame is not a JSON object"),
    ],
)
def test_refusals_reach_the_orvo(request_bytes, detail):
    proc, end = spawn()
    r = drive(proc, end, request_bytes)
    assert r.status == 2
    assert r.frames == [{"detail": detail, "error": "bad_request"}]


def test_command_line_and_socket_protocol_refused():
    proc, end = spawn([RUNNER, "--socket-protocol", "--", "/bin/true"])
    r = drive(proc, end)
    assert r.status == 2
    assert r.frames == [{"detail": "--socket-protocol takes the command from the request frame", "error": "bad_request"}]


def unique_seconds(whole):
    """A sleep's argument no other test on this machine uses, to look for
    its processes by: other runs of these tests may be going on beside."""
    return f"{whole}.{time.monotonic_ns() % 10**9:09d}"


def test_time_limit_kills_the_program():
    r = run(["/bin/sleep", "30"], timeout_s=1)
    assert r.result == {"exit": 137, "timed_out": True, "truncated": False}
    assert r.elapsed < 2.5


def test_background_child_goes_with_the_program():
    # The sandbox's pid namespace ends with its first process, so a child
    # left holding the output pipes cannot keep the run alive.
    marker = unique_seconds(30)
    r = run(["/bin/sh", "-c", f"sleep {marker} & exit 4"], timeout_s=5)
    assert r.result == {"exit": 4, "timed_out": False, "truncated": False}
    assert r.elapsed < 2.5
    assert no_process_with(marker)


# Half of `size` to standard output, then half to standard error: what the
# 1 MiB cap holds back of standard error, up to its last 64 KiB, still
# comes, after the rest of the output.
@pytest.mark.parametrize("size, truncated, total", [
    (1048576, False, 1048576),
    (1048577, True, 1048577),
    (1048576 + 40000, True, 1048576 + 40000),
    (1048576 + 200000, True, 1048576 + 65536),
])
def test_output_cap(size, truncated, total):
    r = run(["/bin/sh", "-c", f"head -c {size // 2} /dev/zero; head -c {size - size // 2} /dev/zero >&2"])
    assert (len(r.out), len(r.err)) == (size // 2, total - size // 2)
    assert r.result["truncated"] is truncated
    assert r.result["exit"] == 0
    assert all(len(f["data"]) <= 4 * 16384 // 3 + 4 for f in r.frames if "data" in f)


@pytest.mark.parametrize("noise", ["", ">&2"], ids=["stdout", "stderr"])
def test_the_end_of_stderr_reaches_the_orvo_past_the_cap(noise):
    # 2 MB of output, then the traceback: its end arrives, before the result.
    code = (f"head -c 2000000 /dev/zero {noise}; "
            "python3 -c 'import sys; sys.stderr.write(\"x\" * 70000 + \"Traceback: the end\\n\"); sys.exit(1)'")
    r = run(["/bin/sh", "-c", code])
    assert r.result["truncated"] is True and r.result["exit"] == 1
    assert r.err.endswith(b"x" * (65536 - 19) + b"Traceback: the end\n"), r.err[-100:]
    assert len(r.out) + len(r.err) <= 1048576 + 65536
    assert "exit" in r.frames[-1] and all("data" in f for f in r.frames[1:-1])


def test_large_output_is_drained_with_little_memory():
    proc, end = spawn()
    r = drive(proc, end, {"argv": ["/bin/sh", "-c", "head -c 52428800 /dev/zero; echo done"], "timeout_s": 30})
    assert r.result == {"exit": 0, "timed_out": False, "truncated": True}
    assert len(r.out) == 1048576


def peak_rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(next(line for line in f if line.startswith("VmHWM")).split()[1])


def test_runner_memory_stays_small_under_50_mb_of_output():
    proc, end = spawn()
    end.send(frame({"argv": ["/bin/sh", "-c", "head -c 52428800 /dev/zero"], "timeout_s": 30}))
    peak = 0
    while end.recv():
        try:
            peak = peak_rss_kib(proc.pid)  # it only grows; the last reading is the peak
        except (OSError, StopIteration):
            pass
    assert proc.wait() == 0
    assert peak > 0
    if os.environ.get("OSTREL_SANITIZE") != "1":  # the sanitizers' shadow memory counts too
        assert peak < 8 * 1024


@pytest.mark.parametrize("how", ["byte", "close"])
def test_orvo_input_during_a_run_without_tools_ends_it(how):
    proc, end = spawn()
    marker = unique_seconds(31)

    def poke(f, end):
        if f.get("started"):
            deadline = time.monotonic() + 10
            while not any_process_with(marker):  # the run is under way
                assert time.monotonic() < deadline, "the program did not start"
                time.sleep(0.01)
            end.send(b"x") if how == "byte" else end.close_write()

    r = drive(proc, end, {"argv": ["/bin/sleep", marker], "timeout_s": 40}, on_frame=poke)
    assert r.status == 3
    assert r.frames == [{"started": True}]
    assert r.elapsed < 5
    assert no_process_with(marker)


@pytest.mark.parametrize("members", [{}, {"tools": True}, {"files_in": {"x": 1}}, {"files_in": {"x": 1}, "tools": True}],
                         ids=["plain", "tools", "files", "files-tools"])
def test_orvo_input_is_judged_alike_in_the_read_of_the_request_and_later(members):
    # A stray tool result, or any byte without tools: sent in the same
    # write as the request (and its file), or once the program runs, it
    # ends the run the same way.
    stray = frame({"tool_result": {"call_id": "c9", "ok": True, "result": 1}}) if members.get("tools") else b"x"
    files = file_frames("x", b"1") if "files_in" in members else b""
    outcomes = []
    for together in (True, False):
        marker = unique_seconds(33)
        proc, end = spawn()

        def poke(f, end):
            if f.get("started") and not together:
                deadline = time.monotonic() + 10
                while not any_process_with(marker):
                    assert time.monotonic() < deadline, "the program did not start"
                    time.sleep(0.01)
                end.send(stray)

        request = frame({"argv": ["/bin/sleep", marker], "timeout_s": 40, **members}) + files
        r = drive(proc, end, request + (stray if together else b""), on_frame=poke)
        assert r.elapsed < 5 and no_process_with(marker)
        # Judged at once, the stray input may end the run before the
        # program was executed: the result then also says it never started.
        outcomes.append((r.status, [sorted(set(f) - {"start_error"}) for f in r.frames],
                         r.frames[-1].get("protocol_error")))
    assert outcomes[0] == outcomes[1]
    status, frames, error = outcomes[0]
    if members.get("tools"):
        assert (status, error) == (0, "tool_protocol: tool_result for call_id c9, which is not open")
    else:
        assert (status, frames) == (3, [["started"]])


def test_no_process_left_after_a_time_out():
    marker = unique_seconds(27)
    r = run(["/bin/sh", "-c", f"sleep {marker} & sleep {marker}"], timeout_s=1)
    assert r.result["timed_out"]
    assert no_process_with(marker)


def test_program_sees_only_its_standard_descriptors():
    keep_r, keep_w = os.pipe()
    secret = os.open("/etc/hostname", os.O_RDONLY)
    try:
        r = run(["/bin/ls", "-l", "/proc/self/fd"], pass_fds=(keep_r, keep_w, secret))
    finally:
        for fd in (keep_r, keep_w, secret):
            os.close(fd)
    entries = [line.split()[-3:] for line in r.out.decode().splitlines() if "->" in line]
    fds = {int(num): target for num, _, target in entries}
    assert set(fds) == {0, 1, 2, 3}
    assert fds[3].startswith("/proc/")  # ls's own directory handle


# Runs argv[1:] in a user namespace of its own (root of the host mapped)
# where no further user namespace may be made: bubblewrap cannot build
# its sandbox there.
NO_NESTED_USERNS = """
import ctypes, os, sys
r, w = os.pipe()
helper = os.fork()
if helper == 0:  # maps the parent's ids once it has unshared
    os.close(w); os.read(r, 1)
    for name in ("uid_map", "gid_map"):
        with open(f"/proc/{os.getppid()}/{name}", "w") as f:
            f.write("0 0 65536")
    os._exit(0)
if ctypes.CDLL(None, use_errno=True).unshare(0x10000000) != 0:  # CLONE_NEWUSER
    sys.exit("unshare: " + os.strerror(ctypes.get_errno()))
os.write(w, b"x")
os.waitpid(helper, 0)
with open("/proc/sys/user/max_user_namespaces", "w") as f:
    f.write("0")
os.execv(sys.argv[1], sys.argv[1:])
"""
NAMESPACE_REFUSED = "bwrap: Creating new namespace failed: nesting depth or /proc/sys/user/max_*_namespaces exceeded (ENOSPC)"


def runner_argv(setup, *args):
    """The runner with `args`, after `setup`: a shell line run in a private
    mount namespace, "no-userns", or nothing."""
    if setup == "no-userns":
        return ["/usr/bin/python3", "-c", NO_NESTED_USERNS, RUNNER, *args]
    if setup:
        quoted = " ".join(f"'{a}'" for a in args)
        return ["unshare", "-m", "--propagation", "private", "/bin/sh", "-c", f'{setup} && exec "{RUNNER}" {quoted}']
    return [RUNNER, *args]


HIDE_BWRAP = "mount -t tmpfs none /usr/bin"
BWRAP_NOT_EXECUTABLE = "f=$(mktemp) && chmod 644 $f && mount --bind $f /usr/bin/bwrap && rm $f"


@pytest.mark.parametrize(
    "setup, argv, status, start_error, bwrap_said",
    [
        (None, ["nosuch"], 127, "execvp nosuch: No such file or directory", None),
        (None, ["/etc/passwd"], 126, "execvp /etc/passwd: Permission denied", None),
        (None, ["/etc"], 126, "execvp /etc: Permission denied", None),
        (None, [""], 127, "execvp : No such file or directory", None),
        (HIDE_BWRAP, ["/bin/true"], 125, "exec bwrap: No such file or directory", None),
        (BWRAP_NOT_EXECUTABLE, ["/bin/true"], 125, "exec bwrap: Permission denied", None),
        ("no-userns", ["/bin/true"], 125, NAMESPACE_REFUSED, NAMESPACE_REFUSED),
        # Programs that ran and chose these statuses themselves.
        (None, ["/bin/sh", "-c", "exit 1"], 1, None, None),
        (None, ["/bin/sh", "-c", "exit 126"], 126, None, None),
        (None, ["/bin/sh", "-c", "exit 127"], 127, None, None),
        (None, ["/bin/sh", "-c", "exit 125"], 125, None, None),
    ],
    ids=["missing", "not-executable", "directory", "empty", "no-bwrap", "bwrap-not-executable", "no-namespaces",
         "exit-1", "exit-126", "exit-127", "exit-125"],
)
def test_start_failures_are_named(setup, argv, status, start_error, bwrap_said):
    proc, end = spawn(runner_argv(setup, "--socket-protocol"))
    r = drive(proc, end, {"argv": argv, "timeout_s": 10})
    expected = {"exit": status, "timed_out": False, "truncated": False}
    if start_error is not None:
        expected["start_error"] = start_error
    assert (r.status, r.frames[0], r.result) == (0, {"started": True}, expected), r.frames
    assert r.err == (f"{bwrap_said}\n".encode() if bwrap_said else b"")

    direct = subprocess.run(runner_argv(setup, "--", *argv), capture_output=True, timeout=30)
    assert direct.returncode == status
    if bwrap_said:
        assert direct.stderr.startswith(f"{bwrap_said}\n".encode()), direct.stderr
    elif start_error:
        assert direct.stderr == f"ostrel-run-exec: {start_error}\n".encode()
    else:
        assert direct.stderr == b""


def test_start_error_frame_is_the_one_documented():
    with open(os.path.join(SOURCE, "doc/protocol.md")) as f:
        shown = next(line for line in f if line.startswith("frame: ") and "start_error" in line)
    prefix, text = re.fullmatch(r"frame: ((?:[0-9a-f]{2} ){4})(.*)\n", shown).groups()
    r = run(["nosuch"])
    assert r.raw.endswith(bytes.fromhex(prefix) + text.encode())


# The runner's cgroup, as files of the test's: its kill count and its
# processes, the runner ($$, which execs it) and $OTHERS.
# The v2 tree is where mountinfo says, under the tmpfs.
V2_MOUNT = "awk '{for (i = 7; i <= NF; i++) if ($i == \"-\") { if ($(i + 1) == \"cgroup2\") m = $5; break } } END { print m }' /proc/self/mountinfo"
FIXTURE = (
    f"m=$({V2_MOUNT}) && p=$(sed -n 's/^0:://p' /proc/self/cgroup) && mount -t tmpfs none /sys/fs/cgroup && "
    'mkdir -p "$m$p" && touch "$m/cgroup.procs" && printf "%s" "$EVENTS" > "$m$p/memory.events" && '
    'echo $$ $OTHERS > "$m$p/cgroup.procs"'
)


def cgroup_events_path(pid):
    with open(f"/proc/{pid}/cgroup") as f:
        path = [line[3:].rstrip("\n") for line in f if line.startswith("0::")][-1]
    mount = subprocess.run(["/bin/sh", "-c", V2_MOUNT], capture_output=True, text=True).stdout.strip()
    return f"/proc/{pid}/root{mount}{path}/memory.events"


# Without a cgroup of its own, a kill in the runner's cgroup is the run's
# only when the runner was alone there (another process may have been the
# one killed) and the program was killed by SIGKILL: one that exited by
# itself was not killed, whoever was.
@pytest.mark.parametrize(
    "events, others, raise_to, end, killed",
    [
        ("oom 0\noom_kill 2\noom_group_kill 0\n", "", 3, "kill -KILL $$", True),
        ("oom 0\noom_kill 2\noom_group_kill 0\n", "", 3, "exit 0", False),
        ("oom 0\noom_kill 2\noom_group_kill 0\n", "1", 3, "kill -KILL $$", False),
        ("oom 0\noom_kill 2\n", "", None, "kill -KILL $$", False),
        ("oom 1\noom_group_kill 4\n", "", None, "kill -KILL $$", False),
        (None, "", None, "kill -KILL $$", False),
    ],
    ids=["rise-and-sigkill", "foreign-kill-while-the-program-exits-0", "rise-in-a-shared-cgroup", "unchanged",
         "no-oom_kill-line", "no-file"],
)
def test_memory_kill_detected_from_the_cgroup_count(events, others, raise_to, end, killed):
    script = FIXTURE if events is not None else "mount -t tmpfs none /sys/fs/cgroup"
    env = dict(os.environ, EVENTS=events or "", OTHERS=others)
    ours, theirs = socket.socketpair()
    proc = subprocess.Popen(private_mounts(script), stdin=theirs, stdout=theirs, env=env)
    theirs.close()
    from orvo import SocketEnd

    def bump(f, end):
        if f.get("stream") == "out" and raise_to is not None:
            with open(cgroup_events_path(proc.pid), "w") as ev:
                ev.write(f"oom 1\noom_kill {raise_to}\n")

    r = drive(proc, SocketEnd(ours), {"argv": ["/bin/sh", "-c", f"echo ready; sleep 0.5; {end}"], "timeout_s": 10},
              on_frame=bump)
    assert r.result["exit"] == (0 if end == "exit 0" else 137)
    assert ("killed" in r.result) is killed
    if killed:
        assert r.result["killed"] == "memory_limit"


def connect_when_listening(path, within=5.0):
    """The socket file appears at bind(), a moment before listen()."""
    deadline = time.monotonic() + within
    while True:
        s = socket.socket(socket.AF_UNIX)
        try:
            s.connect(path)
            return s
        except (FileNotFoundError, ConnectionRefusedError):
            s.close()
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)


def test_runs_through_a_real_accepted_connection():
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "slot.sock")
        activator = subprocess.Popen(
            ["systemd-socket-activate", "--accept", "--inetd", "-l", path, RUNNER, "--socket-protocol"],
            stderr=subprocess.DEVNULL,
        )
        try:
            for word in ("one", "two"):  # one runner per connection
                s = connect_when_listening(path)
                s.sendall(frame({"argv": ["/bin/echo", word], "timeout_s": 5}))
                data = b""
                while chunk := s.recv(65536):
                    data += chunk
                s.close()
                assert data.startswith(frame({"started": True}))
                assert frame({"data": __import__("base64").b64encode(word.encode() + b"\n").decode(), "stream": "out"}) in data
                assert data.endswith(frame({"exit": 0, "timed_out": False, "truncated": False}))
        finally:
            activator.terminate()
            activator.wait()
