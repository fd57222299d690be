"""The one line a socket-protocol run leaves on standard error for the
journal: exact for every way a run ends, never a word of the program's
arguments beyond the first, nor its output; nothing from the other modes."""
import re
import signal
import subprocess

import pytest

from orvo import RUNNER, drive, spawn


def masked(line):
    """The line without what depends on the host or the clock: the
    figures of what held are checked apart."""
    line = re.sub(rb"wall_ms=\d+", b"wall_ms=N", line)
    line = re.sub(rb"landlock=(\d+|none) cgroup=(own|shared|none)", b"landlock=L cgroup=C", line)
    return re.sub(rb"start=(clone3|vfork)(-cgroup|-joined)?", b"start=S", line)


def line(outcome, status, exit="-", error="-", argv0="-", words="-", start="S", **flags):
    keys = dict(start_error="false", timed_out="false", killed="none", truncated="false", protocol_error="false",
                tool_calls="-")
    keys.update(flags)
    return (f"ostrel-run-exec: run outcome={outcome} status={status} exit={exit} start_error={keys['start_error']} "
            f"timed_out={keys['timed_out']} killed={keys['killed']} truncated={keys['truncated']} "
            f"protocol_error={keys['protocol_error']} tool_calls={keys['tool_calls']} wall_ms=N "
            f"output_bytes={keys.get('output_bytes', 0)} files_in_bytes=0 files_out_bytes=0 "
            f"landlock=L cgroup=C start={start} error={error} "
            f"argv0={argv0} words={words}\n").encode()


def journal_of(request, on_frame=None, before=None):
    """Runs one request; the runner's status and its standard error."""
    proc, end = spawn(stderr=subprocess.PIPE)
    if before:
        before(end)
    r = drive(proc, end, request, on_frame=on_frame)
    return r, proc.stderr.read()


def send_byte(f, end):
    if f.get("stream") == "out":
        end.send(b"x")


def sigterm_runner(proc):
    def on_frame(f, end):
        if f.get("stream") == "out":
            proc.send_signal(signal.SIGTERM)
    return on_frame


CASES = {
    "result": (
        {"argv": ["/bin/sh", "-c", "echo hi; exit 3", "sh"], "timeout_s": 10}, None,
        line("result", 0, exit=3, argv0="/bin/sh", words=4, output_bytes=3)),
    "program never started": (
        {"argv": ["/nonexistent/program", "x"], "timeout_s": 10}, None,
        line("result", 0, exit=127, argv0="/nonexistent/program", words=2, start_error="true")),
    "timed out, with tools": (
        {"argv": ["/bin/sleep", "30"], "timeout_s": 1, "tools": True}, None,
        line("result", 0, exit=137, argv0="/bin/sleep", words=2, timed_out="true", tool_calls=0)),
    "tool protocol error": (
        {"argv": ["/usr/bin/python3", "-c",
                  "import socket,time; s=socket.socket(socket.AF_UNIX); s.connect('/run/ostrel/tools.sock');"
                  "s.sendall(b'\\0\\0\\0\\2[]'); time.sleep(30)"], "timeout_s": 20, "tools": True}, None,
        line("result", 0, exit=137, argv0="/usr/bin/python3", words=3, protocol_error="true", tool_calls=0)),
    "refused before the command is known": (
        {"argv": ["/bin/echo", "hi"], "timeout_s": 99}, None,
        line("refused", 2, error="bad_request", start="-")),
    "refused with the command known": (
        {"argv": ["/bin/echo"] + ["a"] * 9000, "timeout_s": 5}, None,
        line("refused", 2, error="bad_request", argv0="/bin/echo", words=9001, start="-")),
    "orvo gone during the run": (
        {"argv": ["/bin/sh", "-c", "echo up; sleep 30"], "timeout_s": 40}, send_byte,
        line("orvo_gone", 3, exit=137, argv0="/bin/sh", words=3, output_bytes=3)),
}


@pytest.mark.parametrize("request_, on_frame, expected", CASES.values(), ids=CASES.keys())
def test_one_exact_line_per_outcome(request_, on_frame, expected):
    r, err = journal_of(request_, on_frame)
    assert masked(err) == expected, r.frames[-1:]


def test_signal_and_silent_orvo_lines():
    proc, end = spawn(stderr=subprocess.PIPE)
    r = drive(proc, end, {"argv": ["/bin/sh", "-c", "echo up; sleep 30"], "timeout_s": 40},
              on_frame=sigterm_runner(proc))
    assert r.status == 143
    assert masked(proc.stderr.read()) == line("signal", 143, exit=137, argv0="/bin/sh", words=3, output_bytes=3)

    proc, end = spawn(stderr=subprocess.PIPE)
    end.close_write()
    r = drive(proc, end)
    assert masked(proc.stderr.read()) == line("orvo_gone", 2, start="-")


def test_secrets_in_argv_and_output_stay_out():
    secret = "hunter2-0f9d"
    r, err = journal_of({"argv": ["/bin/sh", "-c", f'echo "{secret}"; echo "{secret}" >&2', secret],
                         "timeout_s": 10})
    assert r.out == f"{secret}\n".encode()
    assert secret.encode() not in err
    assert masked(err) == line("result", 0, exit=0, argv0="/bin/sh", words=4, output_bytes=26)


@pytest.mark.parametrize("argv", [["--describe"], ["--print-units"], ["--", "/bin/true"]],
                         ids=["describe", "print-units", "direct run"])
def test_other_modes_write_nothing(argv):
    p = subprocess.run([RUNNER] + argv, capture_output=True, timeout=30)
    assert (p.returncode, p.stderr) == (0, b"")


# A filter that makes landlock_create_ruleset fail with ENOSYS, as on a
# kernel without Landlock, for the runner and everything it starts.
def without_landlock():
    import ctypes
    import struct

    libc = ctypes.CDLL(None, use_errno=True)
    insns = [(0x20, 0, 0, 0),  # ld [nr]
             (0x15, 0, 1, 444),  # jeq landlock_create_ruleset
             (0x06, 0, 0, 0x00050000 | 38),  # ret ERRNO(ENOSYS)
             (0x06, 0, 0, 0x7FFF0000)]  # ret ALLOW
    code = ctypes.create_string_buffer(b"".join(struct.pack("HBBI", *i) for i in insns))
    prog = struct.pack("HxxxxxxQ", len(insns), ctypes.addressof(code))
    buf = ctypes.create_string_buffer(prog)
    assert libc.prctl(38, 1, 0, 0, 0) == 0  # PR_SET_NO_NEW_PRIVS
    assert libc.prctl(22, 2, ctypes.c_void_p(ctypes.addressof(buf)), 0, 0) == 0  # PR_SET_SECCOMP, filter


def kernel_landlock():
    import ctypes

    abi = ctypes.CDLL(None, use_errno=True).syscall(444, None, 0, 1)
    return str(abi) if abi >= 2 else "none"


def held(err):
    return re.search(rb"landlock=(\S+) cgroup=(\S+) start=(\S+)", err).groups()


def wrapped(script, args=(), preexec_fn=None, request=None, argv=None):
    from orvo import SocketEnd, private_mounts

    ours, theirs = __import__("socket").socketpair()
    proc = subprocess.Popen(argv or private_mounts(script, args=args), stdin=theirs, stdout=theirs,
                            stderr=subprocess.PIPE, preexec_fn=preexec_fn)
    theirs.close()
    r = drive(proc, SocketEnd(ours), request or {"argv": ["/bin/true"], "timeout_s": 5})
    return r, proc.stderr.read()


def test_the_line_says_what_held():
    from orvo import cgroup2_mount

    # A runner started by hand as root: the run's cgroup where the v2 tree
    # lets it make one, which the anchor (made by clone3 in namespaces of
    # its own) joins first, as the runner gave root up.
    r, err = wrapped("true")
    own = cgroup2_mount() is not None and __import__("os").access(cgroup2_mount(), __import__("os").W_OK)
    assert held(err) == (kernel_landlock().encode(), b"own" if own else b"none",
                         b"clone3-joined" if own else b"clone3"), err
    # No cgroup tree at all.
    r, err = wrapped("mount -t tmpfs none /sys/fs/cgroup")
    assert held(err) == (kernel_landlock().encode(), b"none", b"clone3"), err


def test_delegated_run_is_born_in_its_cgroup(delegated):
    path, runner = delegated
    r, err = wrapped(None, argv=runner(65534))
    assert r.status == 0 and held(err)[1:] == (b"own", b"clone3-cgroup"), err


def test_without_landlock_the_line_says_so_and_require_landlock_refuses():
    if kernel_landlock() == "none":
        pytest.skip("the kernel has no Landlock: nothing to take away")
    r, err = wrapped("true", preexec_fn=without_landlock)
    assert r.result["exit"] == 0 and held(err)[0] == b"none", err
    r, err = wrapped("true", args=["--require-landlock"], preexec_fn=without_landlock)
    assert r.frames == [{"detail": "--require-landlock: the kernel offers no Landlock domain (ABI 2 or later) to enter",
                         "error": "helper_failed"}] and r.status == 2, r.frames
    r, err = wrapped("true", args=["--require-landlock"])
    assert r.result["exit"] == 0 and held(err)[0] == kernel_landlock().encode(), err
