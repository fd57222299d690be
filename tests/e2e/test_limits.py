"""A request's "limits", held by the run's own cgroup or refused."""
import os

import pytest

from orvo import controllers, drive_wrapped, frame, private_mounts, run_dirs

PY = "/usr/bin/python3"


def request(argv, limits, timeout_s=10):
    return {"argv": argv, "timeout_s": timeout_s, "limits": limits}


@pytest.mark.parametrize(
    "limits, detail",
    [
        ([], "limits: an object of memory_mb, tasks, cpu_ms, wall_ms and output_bytes"),
        ({"memory": 64}, 'limits: unknown key "memory"'),
        ({"memory_mb": 64.0}, "limits: memory_mb: an integer 16..512"),
        ({"memory_mb": True}, "limits: memory_mb: an integer 16..512"),
        ({"memory_mb": 15}, "limits: memory_mb: an integer 16..512"),
        ({"memory_mb": 513}, "limits: memory_mb: an integer 16..512"),
        ({"tasks": 0}, "limits: tasks: an integer 1..64"),
        ({"tasks": 65}, "limits: tasks: an integer 1..64"),
    ],
)
def test_wrong_limits_are_refused_before_anything_else(limits, detail):
    r = drive_wrapped(private_mounts("true"), request(["/bin/true"], limits))
    assert r.raw == frame({"detail": detail, "error": "bad_request"}) and r.status == 2


def refused(r, detail_start):
    assert r.status == 2 and len(r.frames) == 1, r.frames
    assert r.frames[0]["error"] == "helper_failed" and r.frames[0]["detail"].startswith(detail_start), r.frames


def test_without_a_cgroup_of_its_own_a_limit_is_refused():
    # No v2 tree where the runner looks: a tmpfs hides it.
    r = drive_wrapped(private_mounts("mount -t tmpfs none /sys/fs/cgroup"),
                      request(["/bin/echo", "ran"], {"tasks": 8}))
    refused(r, "limits: tasks: the run has no cgroup of its own (no cgroup v2 tree is mounted)")
    # A runner started by hand as another user makes none.
    r = drive_wrapped(private_mounts("true", prefix="setpriv --reuid 65534 --regid 65534 --clear-groups "),
                      request(["/bin/echo", "ran"], {"memory_mb": 64}))
    refused(r, "limits: memory_mb: the run has no cgroup of its own (a runner started by hand as a user other")


def test_a_root_runner_in_a_cgroup_not_its_own_makes_none_beside_it(delegated):
    # Root, by hand, in a cgroup below the v2 tree's root (as in a unit or a
    # session) and not told it is delegated: a run's cgroup at the top would
    # escape that cgroup's limits, so there is none, and no limit is held.
    from orvo import cgroup2_mount

    top, _ = delegated
    if not os.access(cgroup2_mount(), os.W_OK):
        pytest.skip("no writable cgroup v2 tree")
    r = drive_wrapped(private_mounts(f"echo $$ > {top}/cgroup.procs"), request(["/bin/echo", "ran"], {"tasks": 8}))
    rel = "/" + os.path.relpath(top, cgroup2_mount())
    refused(r, f"limits: tasks: the run has no cgroup of its own (the runner's cgroup {rel} is neither delegated")
    assert run_dirs(top) == []


@pytest.mark.parametrize("user", [None, 65534], ids=["root", "uid-65534"])
def test_without_the_controller_a_limit_is_refused(delegated, user):
    path, runner = delegated
    r = drive_wrapped(runner(user, bare=True), request(["/bin/echo", "ran"], {"memory_mb": 64, "tasks": 8}))
    refused(r, "limits: memory_mb: no memory controller in the run's cgroup")
    assert r.frames[0]["detail"].endswith("(hybrid layout)") == memory_on_v1()


def memory_on_v1():
    with open("/proc/self/cgroup") as f:
        return any("memory" in line.split(":")[1].split(",") for line in f)


def with_controller(path, name):
    if name not in controllers(path):
        pytest.skip(f"no {name} controller in the v2 tree here")


# Touches `mb` MiB page by page, then says so.
def take(mb):
    return [PY, "-c", f"b = bytearray({mb} << 20)\nb[::4096] = b'x' * ({mb} << 8)\nprint('held')"]


@pytest.mark.parametrize("user", [None, 65534], ids=["root", "uid-65534"])
def test_memory_mb_kills_above_and_lets_below_finish(delegated, user):
    path, runner = delegated
    with_controller(path, "memory")
    r = drive_wrapped(runner(user), {**request(take(200), {"memory_mb": 64}), "usage": True})
    assert r.result.get("killed") == "memory_limit" and r.result["exit"] == 137 and r.out == b"", r.frames
    assert r.result["usage"]["memory_peak_bytes"] <= 64 << 20
    r = drive_wrapped(runner(user), request(take(32), {"memory_mb": 64}))
    assert r.result["exit"] == 0 and "killed" not in r.result and r.out == b"held\n", r.frames


# Forks children that wait on a pipe until the last fork; prints how many
# forks succeeded and the error of the first that did not.
FORKS = """
import os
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
print(n, error)
"""


def test_tasks_stops_the_fork_past_the_limit(delegated):
    path, runner = delegated
    with_controller(path, "pids")
    r = drive_wrapped(runner(), request([PY, "-c", FORKS], {"tasks": 8}))
    assert r.result["exit"] == 0 and r.out == b"8 11\n", r.frames  # EAGAIN


def test_describe_says_which_limits_a_run_here_can_hold():
    import json
    import subprocess

    from orvo import RUNNER

    script = f'mount -t tmpfs none /sys/fs/cgroup && exec "{RUNNER}" --describe'
    out = subprocess.run(["unshare", "-m", "--propagation", "private", "/bin/sh", "-c", script],
                         capture_output=True, check=True).stdout
    limits = json.loads(out)["limits"]
    assert {k: (v["range"], v["held_by"], v["here"]) for k, v in limits.items()} == {
        "memory_mb": ("16..512", "memory", "no cgroup v2 tree is mounted"),
        "tasks": ("1..64", "pids", "no cgroup v2 tree is mounted"),
        "cpu_ms": ("10..50000", "cpu", "no cgroup v2 tree is mounted"),
        "wall_ms": ("10..50000", "runner", "held"),
        "output_bytes": ("1..1048576", "runner", "held"),
    }
