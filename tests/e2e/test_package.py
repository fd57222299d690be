"""The Debian package: built from this tree, installed on this machine,
used, removed and purged. The machine is left as it was found: all of it
happens in overlays on /usr, /etc and /var that only this file sees."""
import glob
import os
import subprocess
import time

import pytest

from deb import built_deb

SOCKETS = [f"ostrel-run-{n}.socket" for n in range(4)]
UNITS = [u for n in range(4) for u in (f"ostrel-run-{n}.socket", f"ostrel-run-{n}@.service")]
FILES = (
    ["/usr/libexec/ostrel-orvo/ostrel-run-exec", "/usr/libexec/ostrel-orvo/ostrel-run-enter",
     "/usr/libexec/ostrel-orvo/ostrel-run-probe",
     "/usr/bin/ostrel-run-client", "/usr/bin/ostrel-run-check", "/usr/lib/sysusers.d/ostrel-orvo.conf",
     "/usr/share/man/man8/ostrel-run-exec.8.gz", "/usr/share/man/man1/ostrel-run-check.1.gz",
     "/usr/lib/python3/dist-packages/ostrel_orvo/__init__.py",
     "/usr/share/man/man1/ostrel-run-probe.1.gz", "/usr/share/man/man1/ostrel-run-client.1.gz",
     "/usr/share/doc/ostrel-orvo/copyright", "/usr/share/doc/ostrel-orvo/changelog.gz",
     "/usr/share/ostrel-orvo/ostrel.py"]
    + [f"/usr/lib/systemd/system/{u}" for u in UNITS]
)
WATCHED = ["/usr", "/etc", "/var/lib/systemd", "/var/lib/dpkg/info"]


def sh(*argv, **kw):
    return subprocess.run(argv, capture_output=True, text=True, timeout=300, **kw)


def added():
    """The paths below WATCHED that did not exist before the overlays went
    up. Every path made since is in an overlay's upper directory, so only
    those few are looked at, each against the host's own tree below
    /tmp/lower (a whiteout in the upper directory stands for a path that
    was there before, so it never counts)."""
    paths = set()
    for top in WATCHED:
        base = "/" + top.split("/")[1]
        upper = f"/tmp/overlay{base}/upper"
        for root, dirs, files in os.walk(upper + top[len(base) :]):
            for n in dirs + files:
                path = base + os.path.join(root, n)[len(upper) :]
                if not os.path.lexists("/tmp/lower" + path):
                    paths.add(path)
    return paths


def installed():
    return sh("dpkg-query", "-W", "-f=${Status}", "ostrel-orvo").stdout.startswith("install ok installed")


@pytest.fixture(scope="module", autouse=True)
def overlays():
    """/usr, /etc and /var as overlays whose changes land in this file's own
    /tmp (e2e/private-tmp gives it a mount namespace and a tmpfs there). What
    the package does to them is gone with the namespace, however the file
    ends, and the files running beside this one never see it."""
    with open("/proc/self/mountinfo") as f:
        private = any(line.split()[4] == "/tmp" and " - tmpfs ostrel-test-tmp " in line for line in f)
    assert private, "not under e2e/private-tmp: the overlays would cover the host's own directories"
    for top in ("/usr", "/etc", "/var"):
        lower, upper, work = f"/tmp/lower{top}", f"/tmp/overlay{top}/upper", f"/tmp/overlay{top}/work"
        for d in (lower, upper, work):
            os.makedirs(d)
        p = sh("mount", "--bind", top, lower)  # the host's tree, as the overlay's lower layer sees it
        assert p.returncode == 0, p.stderr
        p = sh("mount", "-t", "overlay", "overlay", "-o", f"lowerdir={top},upperdir={upper},workdir={work}", top)
        assert p.returncode == 0, p.stderr
    # man-db's trigger rebuilds the whole manual database when the package
    # installs and again when it goes, some seconds each; that is Debian's
    # doing, not the package's, and this copy of /var is thrown away.
    if os.path.exists("/var/lib/man-db/auto-update"):
        os.remove("/var/lib/man-db/auto-update")


@pytest.fixture(scope="module")
def deb():
    if installed():
        pytest.skip("ostrel-orvo is installed on this machine already; not touching it")
    return built_deb()


@pytest.fixture(scope="module")
def package(deb):
    group_before = sh("getent", "group", "ostrel").returncode == 0
    before = added()
    man_cache = set(glob.glob("/var/cache/man/**/ostrel-*", recursive=True))
    p = sh("dpkg", "-i", deb)
    assert p.returncode == 0, p.stdout + p.stderr
    try:
        yield before
    finally:
        sh("dpkg", "-P", "ostrel-orvo")
        for page in set(glob.glob("/var/cache/man/**/ostrel-*", recursive=True)) - man_cache:
            os.remove(page)  # cat pages that man made while verifying the units
        if not group_before:
            sh("groupdel", "ostrel")


def test_installed_files(package):
    for path in FILES:
        assert os.path.isfile(path), path
    assert sh("getent", "group", "ostrel").returncode == 0
    assert set(FILES) <= set(sh("dpkg", "-L", "ostrel-orvo").stdout.split())
    for binary in FILES[:4]:
        assert ".symtab" not in sh("readelf", "--sections", binary).stdout, binary  # stripped
    # Enabled for the next boot of systemd.
    for s in SOCKETS:
        assert os.path.islink(f"/etc/systemd/system/sockets.target.wants/{s}")


def test_installed_units_verify(package):
    units = [f"/usr/lib/systemd/system/{u}" for u in UNITS]
    p = sh("systemd-analyze", "verify", *units)
    assert (p.returncode, p.stdout, p.stderr) == (0, "", "")
    # The units are the program's own output, split.
    printed = sh("/usr/libexec/ostrel-orvo/ostrel-run-exec", "--print-units").stdout
    for u in UNITS:
        with open(f"/usr/lib/systemd/system/{u}") as f:
            assert f"# {u}\n{f.read()}\n" in printed


def test_security_exposure(package):
    p = sh("systemd-analyze", "security", "--offline=yes", "/usr/lib/systemd/system/ostrel-run-0@.service")
    assert "Overall exposure level for ostrel-run-0@" in p.stdout, p.stdout + p.stderr


def test_socket_activated_run_of_the_installed_runner(package, tmp_path):
    path = str(tmp_path / "slot.sock")
    activator = subprocess.Popen(["systemd-socket-activate", "--accept", "--inetd", "-l", path,
                                  "/usr/libexec/ostrel-orvo/ostrel-run-exec", "--socket-protocol"],
                                 stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 5
        while sh("python3", "-c", f"import socket; socket.socket(socket.AF_UNIX).connect({path!r})").returncode:
            assert time.monotonic() < deadline, "the activator does not listen"
            time.sleep(0.05)
        p = sh("ostrel-run-client", "--connect", path, "--tools", "--",
               "/usr/bin/python3", "-c", "print('slot ok')")
        assert (p.returncode, p.stdout) == (0, "slot ok\n"), p.stderr
        p = sh("ostrel-run-check", "--connect", path)
        assert p.returncode == 0, p.stdout + p.stderr
        assert "34 probes: 34 ok, 0 failed; 6 extra checks: 6 ok, 0 failed; host: 0 failed" in p.stdout
        # The library, installed for the system's python3.
        code = f"import ostrel_orvo; print(ostrel_orvo.run(['/bin/echo', 'lib ok'], 5, socket_path={path!r}).stdout)"
        p = sh("/usr/bin/python3", "-c", code, cwd="/")
        assert (p.returncode, p.stdout) == (0, "b'lib ok\\n'\n"), p.stderr
    finally:
        activator.terminate()
        activator.wait()


def test_remove_then_purge_leaves_nothing(package):
    assert sh("dpkg", "-r", "ostrel-orvo").returncode == 0
    for path in FILES:
        assert not os.path.exists(path), path
    assert sh("dpkg", "-P", "ostrel-orvo").returncode == 0
    assert not installed()
    assert added() - package == set()

