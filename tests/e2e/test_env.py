"""The request's "env": variables the program finds after the runner's
own, refused names and bounds, and what they take from argv's words."""
import base64
import json
import os

import pytest

from orvo import STUB, drive, frame, processes_with, spawn
from test_bounds import max_words

ENVIRON = ["/usr/bin/python3", "-c", "import json, os; print(json.dumps(list(os.environ.items())))"]


def environ(r):
    """The program's environment in order, without the PWD that bubblewrap
    adds last."""
    assert r.result["exit"] == 0, r.err
    return [tuple(kv) for kv in json.loads(r.out) if kv[0] != "PWD"]


def test_variables_follow_the_fixed_three():
    values = {"MPLBACKEND": "Agg", "OMP_NUM_THREADS": "1", "NOTE": "two\nlines, é and \"quotes\"",
              "EMPTY": "", "BIG": "v" * 4096}
    r = run_with_env(ENVIRON, values)
    assert environ(r) == [("PATH", "/usr/bin:/bin"), ("HOME", "/work"), ("LANG", "C.UTF-8")] + sorted(values.items())


def test_with_tools_the_channel_s_variables_come_first():
    r = run_with_env(ENVIRON, {"A": "1"}, tools=True, stub=STUB)
    names = [k for k, _ in environ(r)]
    assert names == ["PATH", "HOME", "LANG", "OSTREL_TOOL_NONCE", "PYTHONPATH", "A"]
    assert dict(environ(r))["PATH"] == "/run/ostrel/bin:/usr/bin:/bin"


@pytest.mark.parametrize("env, detail", [
    ({"LD_PRELOAD": "/work/x.so"}, "env: LD_PRELOAD: set by the runner or the loader, refused"),
    ({"PATH": "/work"}, "env: PATH: set by the runner or the loader, refused"),
    ({"PWD": "/tmp"}, "env: PWD: set by the runner or the loader, refused"),
    ({"OSTREL_TOOL_NONCE": "0"}, "env: OSTREL_TOOL_NONCE: set by the runner or the loader, refused"),
    ({"A-B": "x"}, 'env: "A-B": a name of [A-Za-z_][A-Za-z0-9_]*, at most 64 bytes'),
    ({"A": "x\0y"}, "env: A: holds a NUL byte"),
    ({f"V{n}": "" for n in range(33)}, "env: at most 32 variables"),
    ({f"V{n}": "v" * 4096 for n in range(4)}, "env: at most 16384 bytes in all"),
])
def test_refused(env, detail):
    r = run_with_env(["/bin/true"], env)
    assert r.raw == frame({"detail": detail, "error": "bad_request"})
    assert r.status == 2


def test_each_variable_takes_three_words_of_argv():
    # bubblewrap counts what it reads with "--args FD" as it counts its
    # command line: three words a variable, and the two of "--args FD".
    env = {"A": "1", "B": "2"}
    most = max_words() - 3 * len(env) - 2
    count = ["/bin/sh", "-c", 'echo "$#"', "sh"]
    ok = run_with_env(count + ["a"] * (most - len(count)), env)
    assert ok.out == f"{most - len(count)}\n".encode(), ok.err
    r = run_with_env(count + ["a"] * (most - len(count) + 1), env)
    assert r.raw == frame({"detail": f"argv: at most {most} words", "error": "bad_request"})


def test_values_are_on_no_command_line_while_the_run_lasts():
    # Every local user may read any process's command line: while the
    # program runs, no process on the host (the runner, bubblewrap, the
    # sandbox's init seen from outside) shows a value of env there.
    values = {"TOKEN": f"token-{os.urandom(8).hex()}", "OTHER": f"other-{os.urandom(8).hex()}"}
    shown = {}

    def look_once_running(f, end):
        if f.get("stream") == "out" and not shown:
            shown.update({name: processes_with(value) for name, value in values.items()})
            end.send(b"x")  # ends the run

    proc, end = spawn()
    r = drive(proc, end, {"argv": ["/bin/sh", "-c", 'echo "$TOKEN $OTHER"; exec sleep 20'], "timeout_s": 20,
                          "env": values}, on_frame=look_once_running)
    assert base64.b64decode(r.frames[1]["data"]) == f"{values['TOKEN']} {values['OTHER']}\n".encode()
    assert shown == {"TOKEN": [], "OTHER": []}


def run_with_env(argv, env, tools=False, stub=None):
    request = {"argv": argv, "timeout_s": 10, "env": env}
    if tools:
        request["tools"] = True
    if stub is not None:
        request["stub_python"] = stub
    proc, end = spawn()
    return drive(proc, end, request)
