import os
import sys

sys.path.insert(0, os.path.dirname(__file__))

import time

import pytest

from orvo import cgroup2_mount, private_mounts


@pytest.fixture
def delegated():
    """A v2 cgroup made for the test, that a runner is told is its own: its
    wrapper joins it and sees the v2 tree at /sys/fs/cgroup. With `bare`,
    the cgroup is one level further down, below a cgroup that passes no
    controller down: the run's cgroup can have none."""
    mount = cgroup2_mount()
    if mount is None:
        pytest.skip("no cgroup v2 hierarchy")
    top = os.path.join(mount, f"ostrel-test-{os.getpid()}-{time.monotonic_ns()}")
    os.mkdir(top)
    made = [top]

    def runner(user=None, setup="", bare=False):
        path = top
        if bare:
            path = os.path.join(top, "bare")
            if not os.path.isdir(path):
                os.mkdir(path)
                made.append(path)
        if user is not None:
            for root, dirs, files in os.walk(path):
                for n in [root] + [os.path.join(root, f) for f in files]:
                    os.chown(n, user, user)
        drop = f"setpriv --reuid {user} --regid {user} --clear-groups " if user is not None else ""
        rel = os.path.relpath(path, mount)
        return private_mounts(f"{setup}mount --bind {mount} /sys/fs/cgroup && echo $$ > /sys/fs/cgroup/{rel}/cgroup.procs",
                              prefix=drop, args=["--delegated-cgroup"])

    yield top, runner
    for path in reversed(made):
        for sub in sorted(os.listdir(path)):
            full = os.path.join(path, sub)
            if os.path.isdir(full) and sub != "bare":
                os.rmdir(full)
        os.rmdir(path)
