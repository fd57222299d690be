"""The one line a socket-protocol run leaves on standard error for the
journal: exact for every way a run ends, never a word of the program's
arguments beyond the first, nor its output; nothing from the other modes."""
import re
import signal
import subprocess

import pytest

from orvo import RUNNER, drive, spawn


def masked(line):
    return re.sub(rb"wall_ms=\d+", b"wall_ms=N", line)


def line(outcome, status, exit="-", error="-", argv0="-", words="-", **flags):
    keys = dict(start_error="false", timed_out="false", killed="none", truncated="false", protocol_error="false",
                tool_calls="-")
    keys.update(flags)
    return (f"ostrel-run-exec: run outcome={outcome} status={status} exit={exit} start_error={keys['start_error']} "
            f"timed_out={keys['timed_out']} killed={keys['killed']} truncated={keys['truncated']} "
            f"protocol_error={keys['protocol_error']} tool_calls={keys['tool_calls']} wall_ms=N "
            f"output_bytes={keys.get('output_bytes', 0)} files_in_bytes=0 files_out_bytes=0 error={error} "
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
        line("refused", 2, error="bad_request")),
    "refused with the command known": (
        {"argv": ["/bin/echo"] + ["a"] * 9000, "timeout_s": 5}, None,
        line("refused", 2, error="bad_request", argv0="/bin/echo", words=9001)),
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
    assert masked(proc.stderr.read()) == line("orvo_gone", 2)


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
