"""The resource report of a run, asked for with "usage": true."""
import os
import socket
import subprocess
import time

import pytest

from orvo import SocketEnd, drive, drive_wrapped, frame, private_mounts, run, run_dirs

PY = "/usr/bin/python3"
# Burns 0.3 s of CPU, however long a busy machine takes to give it that;
# mostly in user mode, as the clock is read only now and then.
SPIN = "import time\nt = time.process_time()\nwhile time.process_time() - t < 0.3:\n    for _ in range(10000): pass"

KEYS = {"cpu_sys_ms", "cpu_user_ms", "ctx_involuntary", "ctx_voluntary", "max_rss_kib", "output_bytes", "wall_ms",
        "cpu_lower_bound"}


def usage_of(argv, timeout_s=10):
    r = run(argv, timeout_s=timeout_s, usage=True)
    assert set(r.result["usage"]) - {"memory_peak_bytes"} == KEYS
    assert all(isinstance(v, int) for v in r.result["usage"].values())
    return r, r.result["usage"]


@pytest.mark.parametrize(
    "argv, check",
    [
        ([PY, "-c", SPIN], lambda r, u: u["cpu_user_ms"] + u["cpu_sys_ms"] >= 290 and u["cpu_user_ms"] >= 200),
        (["/bin/sleep", "0.3"], lambda r, u: u["wall_ms"] >= 300 and u["cpu_user_ms"] + u["cpu_sys_ms"] < 150),
        ([PY, "-c", "b = bytearray(64 << 20)\nb[::4096] = b'x' * (64 << 8)"], lambda r, u: u["max_rss_kib"] >= 65536),
        ([PY, "-c", "import sys; sys.stdout.write('x' * (2 << 20))"],
         lambda r, u: u["output_bytes"] == 2 << 20 and len(r.out) == 1 << 20 and r.result["truncated"]),
        ([PY, "-c", "import os\nif os.fork() == 0:\n" + "\n".join("    " + l for l in SPIN.splitlines()) +
          "\n    os._exit(0)\nos.wait()"], lambda r, u: u["cpu_user_ms"] + u["cpu_sys_ms"] >= 290 and u["cpu_user_ms"] >= 200),
        ([PY, "-c", "print('x'); import sys; sys.stderr.write('yy')"], lambda r, u: u["output_bytes"] == 4),
    ],
    ids=["cpu", "sleep", "memory", "output", "forked-child", "both-streams"],
)
def test_known_costs(argv, check):
    r, u = usage_of(argv)
    assert check(r, u), u


# Writes a line every 20 ms of CPU until the time limit kills it.
SPIN_UNTIL_KILLED = """
import os, time
while True:
    t = time.process_time()
    while time.process_time() - t < 0.02: pass
    os.write(1, b"%d\\n" % (time.process_time() * 1000))
"""


def test_report_after_a_time_out():
    r, u = usage_of([PY, "-c", SPIN_UNTIL_KILLED], timeout_s=2)
    assert r.result["timed_out"] and r.result["exit"] == 137
    assert 2000 <= u["wall_ms"] < 4000
    # What the program wrote up to the kill is counted.
    assert u["output_bytes"] == len(r.out) > 0, u


def test_without_the_key_nothing_changes():
    r = run(["/bin/echo", "hi"])
    assert r.raw.endswith(frame({"exit": 0, "timed_out": False, "truncated": False}))


@pytest.mark.parametrize("value", ["yes", 1, None, []])
def test_usage_must_be_a_boolean(value):
    r = run(["/bin/true"], usage=value)
    assert r.raw == frame({"detail": "usage: a boolean", "error": "bad_request"})


# A child spins until the time limit kills it, and its parent with it:
# neither is reaped by anyone who counts.
CHILD_UNTIL_KILLED = "import os\nif os.fork() == 0:\n" + "\n".join(
    "    " + line for line in SPIN_UNTIL_KILLED.strip().splitlines()) + "\nos.wait()"


@pytest.mark.parametrize("user", [None, 65534], ids=["root", "uid-65534"])
def test_a_run_of_its_own_cgroup_counts_the_cpu_of_what_was_killed(delegated, user):
    path, runner = delegated
    r = drive_wrapped(runner(user), {"argv": [PY, "-c", CHILD_UNTIL_KILLED], "timeout_s": 2, "usage": True})
    assert r.result["timed_out"], r.frames
    u = r.result["usage"]
    # What the child saw of its own CPU, up to its last line.
    seen = int(r.out.split()[-1])
    assert u["cpu_lower_bound"] is False and u["cpu_user_ms"] + u["cpu_sys_ms"] >= seen, (u, seen)
    # The run's cgroup is empty, and removed by a runner that made it as
    # the user it is; one started as root made it before giving root up,
    # and leaves it to the next runner. The runner stays in its leaf.
    assert r.status == 0
    left = run_dirs(path)
    assert len(left) == (user is None)
    assert all(open(os.path.join(d, "cgroup.procs")).read() == "" for d in left)
    assert open(os.path.join(path, "cgroup.procs")).read() == ""


# A sandbox born in the run's cgroup is a copy of the runner, not a vfork
# child: its failures come back on a pipe.
@pytest.mark.parametrize("user", [None, 65534], ids=["root", "uid-65534"])
@pytest.mark.parametrize(
    "setup, argv, status, start_error",
    [
        ("", ["nosuch"], 127, "execvp nosuch: No such file or directory"),
        ("f=$(mktemp) && chmod 644 $f && mount --bind $f /usr/bin/bwrap && rm $f && ", ["/bin/true"], 125,
         "exec bwrap: Permission denied"),
        ("", ["/bin/sh", "-c", "exit 3"], 3, None),
    ],
    ids=["missing", "bwrap-not-executable", "exit-3"],
)
def test_start_failures_in_a_run_of_its_own_cgroup(delegated, user, setup, argv, status, start_error):
    path, runner = delegated
    r = drive_wrapped(runner(user, setup), {"argv": argv, "timeout_s": 10})
    assert (r.result["exit"], r.result.get("start_error")) == (status, start_error), r.frames


def test_without_a_cgroup_of_its_own_the_cpu_is_a_lower_bound_and_no_peak():
    # The runner's cgroup reports a peak, but it is everyone's.
    script = ("p=$(sed -n 's/^0:://p' /proc/self/cgroup) && mount -t tmpfs none /sys/fs/cgroup && "
              'mkdir -p "/sys/fs/cgroup$p" && echo 123456789 > "/sys/fs/cgroup$p/memory.peak"')
    r = drive_wrapped(private_mounts(script), {"argv": [PY, "-c", CHILD_UNTIL_KILLED], "timeout_s": 1, "usage": True})
    u = r.result["usage"]
    assert u["cpu_lower_bound"] is True and "memory_peak_bytes" not in u, u


@pytest.mark.parametrize("user", [None, 65534], ids=["root", "uid-65534"])
def test_two_runners_in_one_delegated_cgroup_both_get_their_results(delegated, user):
    import threading

    path, runner = delegated
    results = [None, None]

    def one(i):
        results[i] = drive_wrapped(runner(user), {"argv": ["/bin/sh", "-c", f"sleep 1; echo {i}"], "timeout_s": 10})

    threads = [threading.Thread(target=one, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    for i, r in enumerate(results):
        assert r is not None and r.status == 0 and r.result["exit"] == 0 and r.out == f"{i}\n".encode(), r and r.frames


def test_an_earlier_runners_leftover_is_killed_and_removed(delegated):
    path, runner = delegated
    # What a runner killed in the middle of a run leaves: its run's cgroup,
    # a process still in it, and no runner of that pid.
    left = os.path.join(path, "run.999999")
    os.mkdir(left)
    sleeper = subprocess.Popen(["/bin/sleep", "60"])
    try:
        with open(os.path.join(left, "cgroup.procs"), "w") as f:
            f.write(str(sleeper.pid))
        r = drive_wrapped(runner(), {"argv": ["/bin/true"], "timeout_s": 5})
        assert r.result["exit"] == 0
        assert sleeper.wait(timeout=5) == -9 and not os.path.exists(left)
    finally:
        sleeper.kill()
        sleeper.wait()


def v2_writable():
    from orvo import cgroup2_mount

    return cgroup2_mount() is not None and os.access(cgroup2_mount(), os.W_OK)


# Every process of the run is in the run's cgroup, the anchor too, on every
# path: born there (a runner of the delegated cgroup's own user), or moved
# there by the anchor itself first (a runner that made it as root and gave
# root up may no longer clone into it). The anchor is named, so that no one
# takes it for a runner.
@pytest.mark.parametrize("how", ["by-hand-as-root", "delegated-root", "delegated-uid-65534"])
def test_the_anchor_and_all_below_it_are_in_the_runs_cgroup(delegated, how):
    from test_journal import held

    if how == "by-hand-as-root":
        if not v2_writable():
            pytest.skip("no writable cgroup v2 tree")
        argv = private_mounts("true")
    else:
        argv = delegated[1](65534 if how.endswith("65534") else None)
    ours, theirs = socket.socketpair()
    proc = subprocess.Popen(argv, stdin=theirs, stdout=theirs, stderr=subprocess.PIPE)
    theirs.close()
    seen = {}

    def look(f, end):
        if f.get("stream") != "out" or seen:
            return
        runner = proc.pid
        with open(f"/proc/{runner}/task/{runner}/children") as c:
            (anchor,) = c.read().split()
        with open(f"/proc/{anchor}/comm") as c:
            seen["comm"] = c.read()
        with open(f"/proc/{anchor}/cgroup") as c:
            path = [line[3:].strip() for line in c if line.startswith("0::")][0]
        seen["cgroup"] = os.path.basename(path)
        mount = __import__("orvo").cgroup2_mount()
        with open(os.path.join(mount, path.lstrip("/"), "cgroup.procs")) as c:
            seen["procs"] = len(c.read().split())
        end.send(b"x")  # the orvo goes: the run ends

    r = drive(proc, SocketEnd(ours), {"argv": [PY, "-c", "import time; print('up', flush=True); time.sleep(30)"],
                                      "timeout_s": 20}, on_frame=look)
    err = proc.stderr.read()
    # The anchor, bubblewrap, its init and the program.
    assert seen == {"comm": "ostrel-anchor\n", "cgroup": f"run.{proc.pid}", "procs": 4}, (seen, err)
    born = b"clone3-cgroup" if how.endswith("65534") else b"clone3-joined"
    assert held(err)[1:] == (b"own", born), err


# A runner holds its run's cgroup by a lock while it lives: another runner
# looking for leftovers leaves it alone even when it cannot tell the first
# for a runner by its name (here one started through a link of another
# name).
def test_a_live_runs_cgroup_is_no_leftover_whatever_its_runner_is_called(delegated):
    import tempfile

    from orvo import RUNNER

    path, runner = delegated
    links = tempfile.mkdtemp()
    os.chmod(links, 0o755)
    other = os.path.join(links, "other-name")
    os.symlink(RUNNER, other)
    first = [w.replace(RUNNER, other) for w in runner(65534)]
    ours, theirs = socket.socketpair()
    proc = subprocess.Popen(first, stdin=theirs, stdout=theirs)
    theirs.close()
    seen = {}

    def look(f, end):
        if f.get("stream") != "out" or seen:
            return
        seen["second"] = drive_wrapped(runner(65534), {"argv": ["/bin/true"], "timeout_s": 10}).result
        with open(os.path.join(path, f"run.{proc.pid}", "cgroup.procs")) as c:
            seen["procs"] = len(c.read().split())
        end.send(b"x")

    drive(proc, SocketEnd(ours), {"argv": [PY, "-c", "import time; print('up', flush=True); time.sleep(30)"],
                                  "timeout_s": 20}, on_frame=look)
    assert seen["second"]["exit"] == 0 and seen["procs"] == 4, seen


# A step of the anchor's own that fails (here its maps, with no /proc to
# write them to) is named as the anchor's, not as bubblewrap's exec.
def test_a_failed_step_of_the_anchor_is_its_own_start_error():
    r = drive_wrapped(private_mounts("mount -t tmpfs none /proc"), {"argv": ["/bin/true"], "timeout_s": 5})
    assert (r.result["exit"], r.result.get("start_error")) == (125, "anchor: setgroups: No such file or directory")
