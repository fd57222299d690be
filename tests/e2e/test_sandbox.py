"""What the program in the sandbox can and cannot do, under the real
bubblewrap with the runner's real filter (direct run)."""
import subprocess
import textwrap

import pytest

from orvo import RUNNER

SYSCALLS = textwrap.dedent(
    """
    import ctypes, errno, os, socket, sys, threading
    libc = ctypes.CDLL(None, use_errno=True)
    def sc(nr, *args):
        ctypes.set_errno(0)
        r = libc.syscall(ctypes.c_long(nr), *[ctypes.c_long(a) for a in args])
        return r if r >= 0 else -ctypes.get_errno()
    """
)


def in_sandbox(code):
    p = subprocess.run([RUNNER, "--", "/usr/bin/python3", "-c", SYSCALLS + textwrap.dedent(code)],
                       capture_output=True, stdin=subprocess.DEVNULL, timeout=60)
    assert p.returncode == 0, p.stderr
    return p.stdout.decode().split()


def test_sockets_unix_only():
    out = in_sandbox(
        """
        for family in (socket.AF_INET, socket.AF_INET6):
            try:
                socket.socket(family, socket.SOCK_STREAM); print("open")
            except OSError as e:
                print(e.errno)
        a, b = socket.socketpair(); a.send(b"x"); print(b.recv(1).decode())
        """
    )
    assert out == ["131", "131", "x"]


CLONE_NEW = {"NEWTIME": 0x80, "NEWNS": 0x20000, "NEWCGROUP": 0x02000000, "NEWUTS": 0x04000000,
             "NEWIPC": 0x08000000, "NEWUSER": 0x10000000, "NEWPID": 0x20000000, "NEWNET": 0x40000000}


def test_clone_without_namespace_flags_only():
    out = in_sandbox(
        f"""
        for flag in {list(CLONE_NEW.values())}:
            print(sc(56, flag | 17, 0, 0, 0, 0))   # clone(flags | SIGCHLD)
        pid = os.fork()
        if pid == 0:
            os._exit(3)
        print(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
        t = threading.Thread(target=lambda: print("thread")); t.start(); t.join()
        print(sc(435, 0, 0))                      # clone3
        """
    )
    assert out == ["-131"] * len(CLONE_NEW) + ["3", "thread", "-38"]


@pytest.mark.parametrize(
    "name, call",
    [
        ("mount", "sc(165, 0, 0, 0, 0, 0)"),
        ("ptrace", "sc(101, 0, 0, 0, 0)"),
        ("unshare", "sc(272, 0x10000000)"),
        ("bpf", "sc(321, 0, 0, 0)"),
        ("keyctl", "sc(250, 0, -3, 0)"),
        ("sysfs, in neither table", "sc(139, 3)"),
    ],
)
def test_denied_calls_fail_with_131(name, call):
    assert in_sandbox(f"print({call})") == ["-131"]


def test_direct_run_environment_and_file_system():
    env = subprocess.run([RUNNER, "--", "/usr/bin/env"], capture_output=True, stdin=subprocess.DEVNULL, timeout=30,
                         env={"SECRET_TOKEN": "x", "PATH": "/usr/bin"})
    # bubblewrap itself adds PWD for its --chdir.
    assert sorted(env.stdout.decode().splitlines()) == ["HOME=/work", "LANG=C.UTF-8", "PATH=/usr/bin:/bin", "PWD=/work"]

    p = subprocess.run(
        [RUNNER, "--", "/bin/sh", "-c",
         "ls /root /home 2>&1; echo x > /work/f && cat /work/f; pwd; echo err >&2; exit 5"],
        capture_output=True, stdin=subprocess.DEVNULL, timeout=30)
    lines = p.stdout.decode().splitlines()
    assert p.returncode == 5
    assert "No such file or directory" in lines[0] and "No such file or directory" in lines[1]
    assert lines[2:] == ["x", "/work"]
    assert p.stderr == b"err\n"


def test_program_cannot_write_the_host_system():
    out = in_sandbox(
        """
        for path in ("/usr/ostrel-test", "/etc/ostrel-test"):
            try:
                open(path, "w"); print("written")
            except OSError as e:
                print(e.errno)
        """
    )
    assert out == ["30", "30"]
