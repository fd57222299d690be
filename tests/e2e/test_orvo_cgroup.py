"""An orvo that spawns its runners, in a cgroup delegated to it: each run
gets a cgroup of its own below the orvo's, and none beside or above it."""
import json
import os
import subprocess
import sys

from orvo import RUNNER, SOURCE, run_dirs

# The orvo: joins the test's cgroup, then runs /bin/true through the library.
ORVO = f"""
import json, sys
sys.path.insert(0, {os.path.join(SOURCE, "python")!r})
import ostrel_orvo
cgroup = ostrel_orvo.delegated_cgroup() if sys.argv[1] == "delegated" else None
r = ostrel_orvo.run(["/bin/true"], runner={RUNNER!r}, usage=True, cgroup=cgroup)
print(json.dumps({{"exit": r.exit, "lower_bound": r.usage.cpu_lower_bound, "cgroup": cgroup}}))
"""


def orvo_in(cgroup, how):
    p = subprocess.run(["/bin/sh", "-c", f'echo $$ > "{cgroup}/cgroup.procs" && exec "$0" -c "$1" "$2"',
                        sys.executable, ORVO, how], capture_output=True, text=True, timeout=60)
    assert p.returncode == 0, p.stderr
    return json.loads(p.stdout)


def test_a_spawned_runner_divides_the_orvos_delegated_cgroup(delegated):
    top, _ = delegated
    # Root, in a cgroup below the tree's root and not delegated: no cgroup
    # of the run's own, its CPU a lower bound.
    assert orvo_in(top, "spawned") == {"exit": 0, "lower_bound": True, "cgroup": None}
    # The same cgroup, divided: the orvo in a leaf, each runner in a cgroup
    # of its own below "runners", removed with it.
    assert orvo_in(top, "delegated") == {"exit": 0, "lower_bound": False, "cgroup": os.path.join(top, "runners")}
    runners = os.path.join(top, "runners")
    assert [e.name for e in os.scandir(runners) if e.is_dir()] == [] and run_dirs(top) == []
    # The fixture removes what it made; the orvo's leaf and "runners" are ours.
    for d in (runners, os.path.join(top, "orvo")):
        os.rmdir(d)
