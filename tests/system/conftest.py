"""Runs inside the test guest: systemd is PID 1, the package is installed
from the share, and the tests use its live units."""
import glob
import os
import subprocess
import time

import pytest

SHARE = "/mnt/share"
DEB = glob.glob(os.path.join(SHARE, "ostrel-orvo_*.deb"))[0]
SLOTS = [f"/run/ostrel-run-{n}.sock" for n in range(4)]


def sh(*argv, timeout=120, **kw):
    return subprocess.run(argv, capture_output=True, text=True, timeout=timeout, **kw)


def wait_for(predicate, within, step=0.1):
    deadline = time.monotonic() + within
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


def instances(slot=None):
    """The running service instances (of one slot, or of all)."""
    pattern = f"ostrel-run-{slot}@*" if slot is not None else "ostrel-run-*@*"
    out = sh("systemctl", "list-units", "--plain", "--no-legend", "--state=active,activating,deactivating",
             pattern).stdout
    return [line.split()[0] for line in out.splitlines() if line.strip()]


def processes_with(word):
    """The processes whose command line holds `word`."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if word.encode() in f.read():
                    found.append(int(pid))
        except OSError:
            pass
    return found


def install():
    p = sh("apt-get", "install", "-y", DEB, timeout=300)
    assert p.returncode == 0, p.stdout + p.stderr
    assert wait_for(lambda: all(os.path.exists(s) for s in SLOTS), 30)


@pytest.fixture(scope="session", autouse=True)
def package():
    install()
    yield


@pytest.fixture(scope="session")
def run_cost():
    """Seconds one /bin/true run takes through a slot on this guest, from
    the client's start to its end: what bounds of time scale by, as the
    guest may be several times slower than the machine they were set on."""
    start = time.monotonic()
    p = sh("ostrel-run-client", "--connect", SLOTS[0], "--", "/bin/true")
    assert p.returncode == 0, p.stderr
    return time.monotonic() - start


@pytest.fixture(scope="session")
def users():
    """A member of the group ostrel and a user outside it."""
    sh("useradd", "-M", "-G", "ostrel", "orvo-member")
    sh("useradd", "-M", "stranger")
    return "orvo-member", "stranger"
