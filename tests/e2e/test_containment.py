"""Containment that holds without systemd's help: the program never holds
host root, nothing of a run outlives it, the runner's environment stays
outside, and odd signals and descriptors from the runner's parent change
nothing. Each case runs with the runner started as root and as uid 65534."""
import base64
import glob
import os
import select
import signal
import subprocess
import time

import pytest

from orvo import RUNNER, FrameReader, any_process_with, drive, frame, no_process_with, processes_with, run, spawn

AS_NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
IDENTITIES = pytest.mark.parametrize("wrapper", [(), tuple(AS_NOBODY)], ids=["root", "nobody"])

# The takeover of the sandbox's init: tests/takeover.py.
with open(os.path.join(os.path.dirname(__file__), "..", "takeover.py")) as f:
    TAKEOVER = f.read()


def marker():
    return f"containment-{os.getpid()}-{time.monotonic_ns()}"


@pytest.fixture
def no_tool_directory_left():
    before = set(glob.glob("/tmp/ostrel-tools-*"))
    yield
    assert set(glob.glob("/tmp/ostrel-tools-*")) <= before


def host_uids(word):
    """The real, effective, saved and file-system uids of every process
    whose command line holds `word`, as the host sees them."""
    uids = set()
    for status in glob.glob("/proc/[0-9]*/status"):
        try:
            if word.encode() in open(status.replace("status", "cmdline"), "rb").read():
                uids.update(next(l for l in open(status) if l.startswith("Uid:")).split()[1:])
        except (OSError, StopIteration):
            pass
    return uids


@IDENTITIES
def test_program_is_not_host_root(wrapper):
    word = marker()
    code = f"""
import os, signal
signal.pthread_sigmask(signal.SIG_BLOCK, {{signal.SIGUSR1}})
for path in ("/proc/sys/kernel/core_pattern", "/proc/sys/vm/drop_caches", "/etc/shadow"):
    try:
        os.close(os.open(path, os.O_WRONLY if path.startswith("/proc") else os.O_RDONLY))
        print(path, "opened")
    except OSError as e:
        print(path, e.errno)
print("done", flush=True)
signal.sigtimedwait({{signal.SIGUSR1}}, 20)  # until the test has looked: {word}
"""
    seen = {}

    def look(f, end):
        if f.get("stream") == "out" and b"done" in base64.b64decode(f["data"]):
            seen["uids"] = host_uids(word)
            for pid in processes_with(word, "python3"):
                os.kill(pid, signal.SIGUSR1)

    r = run(["/usr/bin/python3", "-c", code], wrapper=wrapper, on_frame=look)
    lines = r.out.decode().splitlines()
    assert lines[-1] == "done" and all(not line.endswith("opened") for line in lines), (lines, r.err)
    assert seen["uids"] == {"65534"}


@IDENTITIES
def test_nothing_outlives_a_protocol_run(wrapper):
    word = marker()
    left = {}

    def watch(f, end):
        if "exit" in f:
            left["at_result"] = any_process_with(word)

    r = run(["/usr/bin/python3", "-c", TAKEOVER, word], timeout_s=2, wrapper=wrapper, on_frame=watch)
    assert r.out.startswith((b"refused", b"init rewritten")), r.err
    assert r.result["timed_out"] is True
    assert left == {"at_result": False}
    time.sleep(1)
    assert not any_process_with(word)


@IDENTITIES
@pytest.mark.parametrize("how", ["bwrap killed", "runner signalled"])
def test_nothing_outlives_a_direct_run(wrapper, how):
    word = marker()
    proc = subprocess.Popen(list(wrapper) + [RUNNER, "--", "/usr/bin/python3", "-c", TAKEOVER, word],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        assert proc.stdout.readline().startswith((b"refused", b"init rewritten"))
        if how == "bwrap killed":
            bwrap = int(open(f"/proc/{proc.pid}/task/{proc.pid}/children").read().split()[0])
            os.kill(bwrap, signal.SIGKILL)
            expected = 137
        else:
            proc.send_signal(signal.SIGTERM)
            expected = 128 + signal.SIGTERM
        assert proc.wait(timeout=10) == expected
        assert not any_process_with(word)
        time.sleep(1)
        assert not any_process_with(word)
    finally:
        proc.kill()
        proc.wait()


@IDENTITIES
def test_runner_environment_stays_outside(wrapper):
    scan = """
import glob
found = []
for path in glob.glob("/proc/*/environ"):
    try:
        if b"ostrel-secret-value" in open(path, "rb").read():
            found.append(path)
    except OSError:
        pass
print(found)
"""
    env = dict(os.environ, OSTREL_TEST_SECRET="ostrel-secret-value")
    argv = ["/usr/bin/python3", "-c", scan]
    proc, end = spawn(wrapper=wrapper, env=env)
    r = drive(proc, end, {"argv": argv, "timeout_s": 10})
    assert r.out == b"[]\n", r.err
    direct = subprocess.run(list(wrapper) + [RUNNER, "--"] + argv, env=env, capture_output=True, timeout=20)
    assert direct.stdout == b"[]\n", direct.stderr


def ignore_sigchld():
    signal.signal(signal.SIGCHLD, signal.SIG_IGN)


@IDENTITIES
def test_ignored_sigchld_in_the_parent_changes_no_status(wrapper):
    proc, end = spawn(wrapper=wrapper, preexec_fn=ignore_sigchld)
    r = drive(proc, end, {"argv": ["/bin/sh", "-c", "exit 7"], "timeout_s": 10})
    assert (r.result["exit"], r.result["timed_out"]) == (7, False)
    direct = subprocess.run(list(wrapper) + [RUNNER, "--", "/bin/sh", "-c", "exit 7"],
                            preexec_fn=ignore_sigchld, timeout=20)
    assert direct.returncode == 7


def odd_signals():
    signal.signal(signal.SIGPIPE, signal.SIG_IGN)
    signal.signal(signal.SIGUSR1, signal.SIG_IGN)
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR2, signal.SIGALRM})


# What the program starts with, as it sees it: its open descriptors (the
# shell's builtin test opens none), what 0, 1 and 2 are, then the ignored
# and blocked signals it hands a child (read by the child itself: the shell
# blocks signals for a moment while it waits for one).
START_STATE = ["/bin/sh", "-c", "for f in $(seq 0 255); do [ -e /proc/$$/fd/$f ] && echo $f; done;"
               " readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2; grep -E '^Sig(Ign|Blk)' /proc/self/status"]


def check_start_state(out):
    lines = out.decode().splitlines()
    assert lines[:4] == ["0", "1", "2", "/dev/null"], lines
    assert lines[4].startswith("pipe:") and lines[5].startswith("pipe:") and lines[4] != lines[5], lines
    assert lines[6:] == ["SigBlk:\t0000000000000000", "SigIgn:\t0000000000000000"]


@IDENTITIES
@pytest.mark.parametrize("kind", [{}, {"tools": True}, {"files_in": {"x": 0}}, {"files_out": ["x"]}],
                         ids=["plain", "tools", "files_in", "files_out"])
def test_program_starts_with_null_input_the_pipes_and_default_signals(wrapper, kind):
    # A parent that ignores and blocks signals, in every kind of run.
    proc, end = spawn(preexec_fn=odd_signals, wrapper=wrapper)
    r = drive(proc, end, {"argv": START_STATE, "timeout_s": 10, **kind})
    assert r.err == b""
    check_start_state(r.out)


def test_direct_program_starts_with_default_signals():
    direct = subprocess.run([RUNNER, "--"] + START_STATE, preexec_fn=odd_signals, capture_output=True, timeout=20)
    assert direct.stderr == b""
    assert direct.stdout.decode().splitlines()[-2:] == ["SigBlk:\t0000000000000000", "SigIgn:\t0000000000000000"]


@IDENTITIES
@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGQUIT, signal.SIGUSR1, signal.SIGRTMIN + 3])
def test_signal_to_the_runner_ends_the_run_whole(no_tool_directory_left, wrapper, sig):
    word = marker()
    proc, end = spawn(wrapper=wrapper)

    def signal_runner(f, end):
        if f.get("stream") == "out":
            proc.send_signal(sig)

    code = f"import time; print('up', flush=True); time.sleep(30) # {word}"
    r = drive(proc, end, {"argv": ["/usr/bin/python3", "-c", code], "timeout_s": 40, "tools": True},
              on_frame=signal_runner)
    assert r.status == 128 + sig
    assert "exit" not in r.frames[-1]
    assert not any_process_with(word)


def test_inherited_descriptors_never_reach_the_program():
    r, w = os.pipe()
    os.set_inheritable(r, True)
    proc, end = spawn(pass_fds=(r,))
    result = drive(proc, end, {"argv": ["/bin/sh", "-c", "ls /proc/self/fd"], "timeout_s": 10})
    os.close(r)
    os.close(w)
    assert result.out.split() == [b"0", b"1", b"2", b"3"]  # 3: ls's own directory


def test_closed_standard_descriptors_of_the_parent():
    # Started with standard error closed, the runner still keeps the
    # program's error stream apart from its pipes.
    proc, end = spawn(preexec_fn=lambda: os.close(2))
    r = drive(proc, end, {"argv": ["/bin/sh", "-c", "echo out; echo err >&2"], "timeout_s": 10})
    assert (r.out, r.err, r.result["exit"]) == (b"out\n", b"err\n", 0)


def first_line(proc, timeout=20):
    """The first line the runner passes on: a stream frame's text in the
    protocol run, its standard output in the direct run."""
    ready, _, _ = select.select([proc.stdout], [], [], timeout)
    assert ready, "no output"
    return proc.stdout.readline()


@IDENTITIES
@pytest.mark.parametrize("mode", ["protocol", "direct"])
def test_nothing_outlives_a_runner_killed_after_the_takeover(wrapper, mode):
    word = marker()
    argv = ["/usr/bin/python3", "-c", TAKEOVER, word]
    if mode == "protocol":
        proc, end = spawn(wrapper=wrapper)
        end.send(frame({"argv": argv, "timeout_s": 30}))
        reader, said = FrameReader(), None
        deadline = time.monotonic() + 20
        while said is None:
            assert time.monotonic() < deadline, "no output"
            select.select([end], [], [], 1)
            reader.feed(end.recv())
            said = next((base64.b64decode(f["data"]) for f in reader.frames() if f.get("stream") == "out"), None)
    else:
        proc = subprocess.Popen(list(wrapper) + [RUNNER, "--"] + argv, stdout=subprocess.PIPE)
        said = first_line(proc)
    try:
        proc.kill()
        proc.wait()
        assert no_process_with(word), said
        assert said.startswith(b"refused"), said
    finally:
        proc.kill()
        proc.wait()
        for pid in pids_with(word):
            os.kill(pid, signal.SIGKILL)


@IDENTITIES
def test_nothing_outlives_a_runner_killed_during_the_start(wrapper):
    """A runner killed by SIGKILL at any moment of its first 50 ms, while
    bubblewrap and the sandbox's init are being made, leaves nothing: no
    process of the run waits for a parent that is gone."""
    import random

    word = marker()
    rng = random.Random(word)
    try:
        for _ in range(200):
            proc, end = spawn(wrapper=wrapper)
            end.send(frame({"argv": ["/bin/sh", "-c", "sleep 30", word], "timeout_s": 30}))
            time.sleep(rng.uniform(0, 0.05))  # the moment of the kill, not a wait
            proc.kill()
            proc.wait()
            end.close()
        deadline = time.monotonic() + 5
        while pids_with(word) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert pids_with(word) == []
    finally:
        for pid in pids_with(word):
            os.kill(pid, signal.SIGKILL)


@IDENTITIES
def test_a_foreign_child_of_the_runner_is_left_alone(wrapper):
    """A process the runner's parent left it (`logger & exec runner`) is
    neither killed nor waited for; the run gets its result."""
    word = marker()
    script = (f'/usr/bin/python3 -c "import time; time.sleep(60)" {word} </dev/null >/dev/null 2>&1 & '
              f'exec "{RUNNER}" --socket-protocol')
    proc, end = spawn(["/bin/sh", "-c", script], wrapper=wrapper)
    try:
        r = drive(proc, end, {"argv": ["/bin/sh", "-c", "exit 3"], "timeout_s": 10}, limit=20)
        assert (r.status, r.result["exit"]) == (0, 3), r.frames
        assert r.elapsed < 3
        assert any_process_with(word)
    finally:
        for pid in pids_with(word):
            os.kill(pid, signal.SIGKILL)


def pids_with(word):
    pids = []
    for status in glob.glob("/proc/[0-9]*/cmdline"):
        try:
            if word.encode() in open(status, "rb").read():
                pids.append(int(status.split("/")[2]))
        except OSError:
            pass
    return pids
