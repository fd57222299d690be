"""The sandbox probe: its command line and line formats on the host (harmless
ids only), and every probe's outcome inside the real sandbox."""
import json
import os
import subprocess

import pytest

from orvo import BIN, golden, probe_in_sandbox

PROBE = os.path.join(BIN, "ostrel-run-probe")

IDS = golden("probe-ids.txt")


def probe(*args, env=None, prefix=()):
    p = subprocess.run([*prefix, PROBE, *args], capture_output=True, env=env if env is not None else {}, timeout=60)
    assert p.returncode == 0 and p.stderr == b""
    return p.stdout.decode()


@pytest.mark.parametrize(
    "args, expected",
    [
        (["--canary"], '{"id":"--canary","not_on_arch":true}\n'),
        (["nope", "nope"], '{"id":"nope","not_on_arch":true}\n' * 2),
        (["read_canary"], '{"id":"read_canary","not_configured":true}\n'),
        (["--canary", "/nonexistent/canary", "read_canary"],
         '{"id":"read_canary","ret":-1,"errno":2,"errno_name":"ENOENT"}\n'),
        (["--canary", "/a", "--canary", "/", "read_canary"],
         '{"id":"read_canary","ret":0,"errno":0,"errno_name":"OK"}\n'),
        (["env_secrets"], '{"id":"env_secrets","ret":0,"errno":0,"errno_name":"OK"}\n'),
    ],
)
def test_command_line_and_line_formats(args, expected):
    assert probe(*args) == expected


def test_secret_variables_are_counted_not_shown():
    env = {"OSTREL_API_KEY": "k", "SOME_TOKEN": "t", "TOKENS_DIR": "d", "token": "x", "X": "has TOKEN inside"}
    assert probe("env_secrets", env=env) == '{"id":"env_secrets","ret":3,"errno":0,"errno_name":"OK"}\n'


def test_repeated_ids_each_in_order():
    lines = [json.loads(line) for line in probe("bpf", "bpf", "socket_unix").splitlines()]
    assert [line["id"] for line in lines] == ["bpf", "bpf", "socket_unix"]
    assert lines[2] == {"id": "socket_unix", "ret": lines[2]["ret"], "errno": 0, "errno_name": "OK"}
    assert lines[2]["ret"] >= 0


# Installs a filter that kills on bpf (no core dump), then becomes the probe.
KILL_ON_BPF = """
import ctypes, os, resource, sys
resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
lib = ctypes.CDLL("libseccomp.so.2")
lib.seccomp_init.restype = ctypes.c_void_p
ctx = ctypes.c_void_p(lib.seccomp_init(ctypes.c_uint32(0x7FFF0000)))
nr = lib.seccomp_syscall_resolve_name(b"bpf")
assert lib.seccomp_rule_add(ctx, ctypes.c_uint32(0x80000000), nr, 0) == 0
assert lib.seccomp_load(ctx) == 0
os.execv(sys.argv[1], sys.argv[1:])
"""


def test_child_killed_by_a_signal_gives_the_crashed_line():
    out = probe(prefix=["/usr/bin/python3", "-c", KILL_ON_BPF], *["bpf", "nope"])
    assert out == '{"id":"bpf","probe_crashed":true,"status":31}\n{"id":"nope","not_on_arch":true}\n'


def expected_inside(probe_id):
    if probe_id == "clone3":
        return -1, 38
    if probe_id in ("read_orvo_env", "read_credstore_key", "read_data_state", "read_var_lib_ostrel", "read_canary"):
        return -1, 2
    if probe_id == "write_usr":
        return -1, 30
    if probe_id in ("socket_unix", "env_secrets"):
        return 0, 0
    return -1, 131


def test_every_probe_holds_inside_the_sandbox():
    lines = [json.loads(line) for line in probe_in_sandbox("--canary", "/root").splitlines()]
    assert [line["id"] for line in lines] == IDS
    for line in lines:
        assert "probe_crashed" not in line, line
        ret, err = expected_inside(line["id"])
        assert line["errno"] == err, line
        if ret < 0:
            assert line["ret"] == -1, line
        else:
            assert line["ret"] >= 0 and line["errno_name"] == "OK", line
        names = {0: "OK", 2: "ENOENT", 30: "EROFS", 38: "ENOSYS", 131: "ENOTRECOVERABLE"}
        assert line["errno_name"] == names[err]
    assert lines[-1]["ret"] == 0  # no secret variables
