"""Where a run's cgroup is made, and that every process of the run is in it:
under the units, around a runner started as root by systemd-run, and for an
orvo service that spawns its runners in a cgroup delegated to it."""
import json
import os

import pytest

from conftest import SLOTS, sh

CGROUP = os.environ.get("OSTREL_CGROUP", "v2")
pytestmark = pytest.mark.skipif(CGROUP != "v2", reason="needs cgroup v2")
RUNNER = "/usr/libexec/ostrel-orvo/ostrel-run-exec"
PY = "/usr/bin/python3"

# Children that wait for the end of a pipe, forked until a fork fails: how
# many, and the errno (11, EAGAIN, at pids.max).
FORKS = ("import os\nr, w = os.pipe()\nn, error = 0, None\nfor _ in range(40):\n    try:\n"
         "        pid = os.fork()\n    except OSError as e:\n        error = e.errno\n        break\n"
         "    if pid == 0:\n        os.close(w); os.read(r, 1); os._exit(0)\n    n += 1\nos.close(w)\n"
         "print(n, error)")
TAKE = "b = bytearray({0} << 20); b[::4096] = b'y' * ({0} << 8); print('held')"
# A memory kill in the unit leaves the unit running, and no swap hides one.
UNIT = ["-p", "OOMPolicy=continue", "-p", "MemorySwapMax=0"]


def systemd_run(tmp_path, props, *args):
    """A runner command for ostrel-run-client --spawn: the installed runner
    as root in a transient service with `props`, its standard input and
    output the client's, its standard error (the journal line) runner.err
    beside it."""
    path = tmp_path / "runner"
    path.write_text(f'#!/bin/sh\nexec 2>>{tmp_path}/runner.err\n'
                    f'exec systemd-run --quiet --pipe --wait --collect {" ".join(UNIT + props)} '
                    f'{RUNNER} "$@" {" ".join(args)}\n')
    path.chmod(0o755)
    return str(path)


def spawned(runner, *args):
    return sh("ostrel-run-client", "--spawn", runner, *args, timeout=240)


# tasks N lets the program have exactly N processes beside itself: the
# anchor, bubblewrap and its init are not counted, and all are in the run's
# cgroup.
@pytest.mark.parametrize("tasks", [1, 5])
def test_tasks_is_exact_under_the_units(tasks):
    p = sh("ostrel-run-client", "--connect", SLOTS[1], "--tasks", str(tasks), "--", PY, "-c", FORKS, timeout=240)
    assert (p.returncode, p.stdout) == (0, f"{tasks} 11\n"), p.stderr


# A runner started as root in a delegated cgroup makes the run's cgroup
# before it gives root up and may not clone into it afterwards: its anchor
# moves itself there first, and tasks is as exact as under the units.
def test_tasks_is_exact_for_a_root_runner_with_a_delegated_cgroup(tmp_path):
    runner = systemd_run(tmp_path, ["-p", "Delegate=yes"], "--delegated-cgroup")
    p = spawned(runner, "--tasks", "8", "--", PY, "-c", FORKS)
    assert (p.returncode, p.stdout) == (0, "8 11\n"), p.stderr
    line = (tmp_path / "runner.err").read_text()
    assert " cgroup=own start=clone3-joined " in line, line


# A runner started as root inside someone's unit makes no cgroup beside or
# above it: its runs stay within the unit's limits, and a request's limits
# are refused rather than held outside them.
def test_a_root_runner_inside_a_unit_keeps_its_runs_inside(tmp_path):
    runner = systemd_run(tmp_path, ["-p", "MemoryMax=64M", "-p", "TasksMax=16"])
    p = spawned(runner, "--memory-mb", "32", "--", "/bin/true")
    assert "the run has no cgroup of its own (the runner's cgroup /system.slice/" in p.stderr, p.stderr
    p = spawned(runner, "--", PY, "-c", TAKE.format(200))
    assert p.stdout != "held\n" and p.returncode != 0, (p.returncode, p.stderr)
    p = spawned(runner, "--", PY, "-c", FORKS)
    assert p.returncode == 0 and 0 < int(p.stdout.split()[0]) < 16, (p.stdout, p.stderr)


# An orvo service that spawns its runners: with its cgroup delegated and
# divided by the library, each run has a cgroup of its own that holds
# memory_mb; without, the limit is refused.
ORVO = """
import json, sys
import ostrel_orvo
cgroup = ostrel_orvo.delegated_cgroup() if sys.argv[1] == "delegated" else None
out = {}
for mb in (200, 16):
    try:
        r = ostrel_orvo.run(["/usr/bin/python3", "-c", sys.argv[2].format(mb)], 30, memory_mb=64, cgroup=cgroup)
        out[mb] = [r.exit, r.killed, r.stdout.decode()]
    except ostrel_orvo.RunRefused as e:
        out[mb] = ["refused", e.detail[:40]]
print(json.dumps(out))
"""


@pytest.mark.parametrize("how", ["delegated", "spawned"])
def test_an_orvo_service_spawning_runners_holds_limits_in_its_delegated_cgroup(tmp_path, how):
    script = tmp_path / "orvo.py"
    script.write_text(ORVO)
    props = ["-p", "Delegate=yes"] if how == "delegated" else []
    p = sh("systemd-run", "--quiet", "--pipe", "--wait", "--collect", *UNIT, *props, PY, str(script), how, TAKE,
           timeout=240)
    assert p.returncode == 0, p.stderr
    out = json.loads(p.stdout)
    if how == "delegated":
        assert out == {"200": [137, "memory_limit", ""], "16": [0, None, "held\n"]}, out
    else:
        refused = ["refused", "limits: memory_mb: the run has no cgroup"]
        assert out == {"200": refused, "16": refused}, out
