"""What the runner's own process pays to start a run, seen in the system
calls it makes (counts, where time on a shared machine would not hold)."""
import os
import re
import shutil
import tempfile

import pytest

from orvo import RUNNER, cgroup2_mount, drive_wrapped, private_mounts


def clone3_calls(trace):
    with open(trace) as f:
        return [line for line in f if line.startswith("clone3(")]


# A clone3 the kernel refuses has copied the runner's address space before
# it is refused: the runner tries only the one the kernel will allow. A
# runner started as root by hand made the run's cgroup as root and gave
# root up, so its child joins the cgroup itself; one whose delegated cgroup
# is its own user's is born there.
@pytest.mark.parametrize("how", ["root by hand", "delegated to uid 65534"])
def test_one_clone_per_run_and_born_in_the_cgroup_where_allowed(how, delegated):
    if cgroup2_mount() is None or not os.access(cgroup2_mount(), os.W_OK):
        pytest.skip("no writable cgroup v2 tree: no cgroup of the run's own")
    # strace runs as the runner's user: a directory it may write in.
    where = tempfile.mkdtemp()
    os.chmod(where, 0o777)
    try:
        check_clones(how, delegated, os.path.join(where, "trace"))
    finally:
        shutil.rmtree(where)


def check_clones(how, delegated, trace):
    strace = f'strace -qq -e trace=clone3 -o "{trace}" '
    if how == "root by hand":
        argv = private_mounts("true", prefix=strace)
    else:
        _, runner = delegated
        argv = runner(65534)
        argv[-1] = argv[-1].replace(f'"{RUNNER}"', f'{strace}"{RUNNER}"')
    r = drive_wrapped(argv, {"argv": ["/bin/true"], "timeout_s": 10})
    assert r.result["exit"] == 0, r.frames
    calls = clone3_calls(trace)
    assert len(calls) == 1 and re.search(r"= [1-9]\d*$", calls[0].strip()), calls
    assert ("CLONE_INTO_CGROUP" in calls[0]) == (how != "root by hand"), calls
