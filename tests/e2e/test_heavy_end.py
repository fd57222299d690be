"""The end of a run on a loaded machine: a fork bomb's run still ends with
its result frame, however long the kernel takes to take the bomb apart."""
import os
import socket
import subprocess

import pytest

from orvo import SocketEnd, drive, private_mounts

# It takes the machine's cores for one to two minutes, and on a machine
# busy with anything else its end waits on the scheduler: make soak runs it
# (OSTREL_HEAVY=1), make test does not.
pytestmark = pytest.mark.skipif(not os.environ.get("OSTREL_HEAVY"), reason="heavy: make soak runs it (OSTREL_HEAVY=1)")

# Processes a bomb may hold: RLIMIT_NPROC counts the processes of the
# runner's uid (65534 for a runner started as root) and is inherited by the
# sandbox, so the bomb stops there, far below the host's pid limit.
BOMB_PROCESSES = 1500
BOMB = ["/bin/sh", "-c", "echo up; f() { f | f & }; f; sleep 30"]


@pytest.fixture
def loaded():
    """Two busy processes per core at the highest priority, for as long as
    the test lasts: what the runner kills at the lowest gets little CPU to
    end with."""
    spinners = [subprocess.Popen(["nice", "-n", "-20", "/usr/bin/python3", "-c", "while True: pass"])
                for _ in range(2 * (os.cpu_count() or 1))]
    yield
    for p in spinners:
        p.kill()
        p.wait()


# A run with a cgroup of its own: the end that outlasted its grace. (A run
# without one ends by its anchor's pid namespace, which the kernel takes
# apart at the sandbox's priority: under these spinners the whole test
# then waits on the scheduler, not on the runner.)
def test_a_fork_bombs_run_ends_with_its_result_on_a_loaded_machine(loaded):
    setup = "true"
    # The sandbox inherits the lowest priority; the runner is raised to the
    # spinners' once the program runs, so that it is not starved itself.
    argv = private_mounts(setup, prefix=f"nice -n 19 prlimit --nproc={BOMB_PROCESSES} ")
    ours, theirs = socket.socketpair()
    proc = subprocess.Popen(argv, stdin=theirs, stdout=theirs, stderr=subprocess.PIPE)
    theirs.close()

    def raise_runner(f, end):
        if f.get("stream") == "out":
            os.setpriority(os.PRIO_PROCESS, proc.pid, -20)

    r = drive(proc, SocketEnd(ours), {"argv": BOMB, "timeout_s": 4}, on_frame=raise_runner, limit=120)
    err = proc.stderr.read()
    assert r.status == 0 and r.frames[-1].get("timed_out") is True, (r.status, r.frames[-1:], err)
