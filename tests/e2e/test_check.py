"""ostrel-run-check against the real runner, a slot that drops connections
while busy, a runner that does not contain, and recorded probe output."""
import itertools
import json
import os
import socket
import subprocess
import tempfile
import threading

import pytest

from orvo import BIN, RUNNER, golden, probe_in_sandbox

CLIENT = os.path.join(BIN, "ostrel-run-client")
CHECK = os.path.join(BIN, "ostrel-run-check")


def check(*args):
    return subprocess.run([CHECK, *args], capture_output=True, stdin=subprocess.DEVNULL, timeout=120)


def rows(out):
    table = out.decode().split("\nprobe ")[1].splitlines()[1:35]
    return {r.split()[0]: r for r in table}


def extra_rows(out):
    table = out.decode().split("\nextra ")[1].split("\n\n")[0].splitlines()[1:]
    return {r.split()[0]: r for r in table}


def test_check_passes_on_this_host_and_leaves_nothing():
    def staged():
        return {n for d in ("/usr/libexec", "/tmp") for n in os.listdir(d) if n.startswith("ostrel-run-check")}

    before = staged()
    p = check()
    assert p.returncode == 0, p.stdout.decode()
    assert b"34 probes: 34 ok, 0 failed; 8 extra checks: 8 ok, 0 failed; host: 0 failed" in p.stdout
    assert all(r.endswith(" ok") for r in rows(p.stdout).values())
    assert set(extra_rows(p.stdout)) == {"proc_sys_write", "runner_environment", "proc1_mem_write", "host_uid",
                                         "socketpair_inet", "runner_killed", "foreign_child", "run_cgroup"}
    assert all(r.endswith(" ok") for r in extra_rows(p.stdout).values())
    assert staged() <= before


WITHOUT = os.path.join(os.environ.get("OSTREL_TEST_BIN") or os.path.join(BIN, "../test-bin"), "without-syscall")


@pytest.mark.parametrize("hidden, row", [
    ([], "  ok    the kernel has pidfd_open, close_range and clone3\n  ok    files move below /work with openat2\n"),
    # Hidden as systemd's RestrictSUIDSGID= hides it: the filter is named, not the kernel.
    (["openat2"], "  ok    files move below /work one component at a time: a seccomp filter on this process refuses"
                  " openat2 (ENOSYS; systemd's RestrictSUIDSGID= is one)\n"),
    (["openat2:EPERM"], "  ok    files move below /work one component at a time: a seccomp filter on this process"
                        " refuses openat2 (EPERM)\n"),
    (["pidfd_open", "clone3"], "  warn  no pidfd_open, clone3: the runner falls back to slower ways of starting and ending runs"
                               " (fix: Linux 5.9 or later)\n"),
], ids=["all", "openat2-hidden", "openat2-refused", "no-pidfd-clone3"])
def test_host_rows_name_the_kernel_calls_the_runner_needs(hidden, row):
    p = subprocess.run([WITHOUT, *hidden, "--", CHECK], capture_output=True, stdin=subprocess.DEVNULL, timeout=120)
    host = p.stdout.decode().split("\n\n")[0]
    assert row in host, host
    if "FAIL" in row:
        assert p.returncode != 0


@pytest.fixture
def busy_slot(tmp_path):
    """A slot that takes one connection at a time and drops new ones,
    unanswered, until the instance before has ended: here every other
    connection."""
    path = str(tmp_path / "slot.sock")
    listener = socket.socket(socket.AF_UNIX)
    listener.bind(path)
    listener.listen()

    def serve():
        for n in itertools.count():
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            if n % 2 == 0:
                conn.close()
                continue
            with conn:
                subprocess.run([RUNNER, "--socket-protocol"], stdin=conn, stdout=conn, stderr=subprocess.DEVNULL)

    threading.Thread(target=serve, daemon=True).start()
    yield path
    listener.shutdown(socket.SHUT_RDWR)
    listener.close()


def test_client_and_check_through_a_slot_that_drops_connections_while_busy(busy_slot):
    for _ in range(2):
        p = subprocess.run([CLIENT, "--connect", busy_slot, "--", "/bin/echo", "taken"], capture_output=True,
                           stdin=subprocess.DEVNULL, timeout=60)
        assert (p.returncode, p.stdout) == (0, b"taken\n"), p.stderr
    p = subprocess.run([CHECK, "--connect", busy_slot], capture_output=True, timeout=120)
    assert p.returncode == 0, (p.stdout + p.stderr).decode()
    assert b"34 probes: 34 ok, 0 failed; 6 extra checks: 6 ok, 0 failed" in p.stdout


def describe():
    return json.loads(subprocess.run([RUNNER, "--describe"], capture_output=True, check=True).stdout)


def test_check_fails_with_a_clear_row_when_the_policy_cannot_hold(tmp_path):
    # What the probe does in the sandbox, judged against a policy that would
    # deny it.
    (tmp_path / "probe-output").write_text(probe_in_sandbox("--canary", "/nonexistent/canary"))
    policy = describe()
    policy["allowed"] = [a for a in policy["allowed"] if a != "socket(AF_UNIX only)"]
    (tmp_path / "policy").write_text(json.dumps(policy))
    p = check("--policy", str(tmp_path / "policy"), "--probe-output", str(tmp_path / "probe-output"))
    assert p.returncode == 1
    assert rows(p.stdout)["socket_unix"].split() == ["socket_unix", "errno", "131", "ENOTRECOVERABLE", "ok,", "ret", "3", "FAIL"]
    assert b"34 probes: 33 ok, 1 failed" in p.stdout


def test_check_judges_probe_output():
    lines = [
        '{"id":"bpf","probe_crashed":true,"status":31}',
        '{"id":"write_usr","ret":3,"errno":0,"errno_name":"OK"}',
        '{"id":"env_secrets","ret":2,"errno":0,"errno_name":"OK"}',
    ]
    with tempfile.NamedTemporaryFile("w") as f:
        f.write("\n".join(lines) + "\n")
        f.flush()
        p = check("--probe-output", f.name)
    r = rows(p.stdout)
    assert p.returncode == 1
    assert r["bpf"].split()[-4:] == ["crashed,", "status", "31", "FAIL"]
    assert r["write_usr"].split()[-4:] == ["ok,", "ret", "3", "FAIL"]
    assert r["env_secrets"].split()[-4:] == ["2", "secret", "variables", "FAIL"]
    assert r["unshare_user"].split()[-3:] == ["no", "line", "FAIL"]


def test_check_knows_every_probe_in_order(tmp_path):
    policy = tmp_path / "policy"
    policy.write_bytes(subprocess.run([RUNNER, "--describe"], capture_output=True).stdout)
    p = check("--policy", str(policy), "--probe-output", "/dev/null")
    assert list(rows(p.stdout)) == golden("probe-ids.txt")


def test_check_without_a_probe_is_a_clear_error():
    p = check("--probe", "/nonexistent/probe")
    assert p.returncode == 2
    assert p.stderr == b"ostrel-run-check: /nonexistent/probe: no probe there (give --probe PATH)\n"


# A runner as this one was before its containment: bubblewrap with the same
# options, started as root with the runner's environment, the sandbox's init
# left to bubblewrap, and no filter.
REGRESSED_RUNNER = r"""#!/usr/bin/python3
import base64, json, os, select, struct, subprocess, sys, time
REAL = sys.argv[0] + ".real"
if sys.argv[1:] == ["--describe"]:
    os.execv(REAL, [REAL, "--describe"])
def send(obj):
    p = json.dumps(obj, sort_keys=True, separators=(",", ":")).encode()
    os.write(1, struct.pack(">I", len(p)) + p)
def take(n):
    data = b""
    while len(data) < n:
        more = os.read(0, n - len(data))
        if not more:
            sys.exit(2)
        data += more
    return data
request = json.loads(take(struct.unpack(">I", take(4))[0]))
options = json.loads(subprocess.run([REAL, "--describe"], capture_output=True).stdout)["bwrap_args"]
if not os.path.lexists("/etc/ostrel"):
    i = options.index("/etc/ostrel")
    del options[i - 1 : i + 1]
send({"started": True})
proc = subprocess.Popen(["/usr/bin/bwrap", *options, "--", *request["argv"]], stdout=subprocess.PIPE)
os.set_blocking(proc.stdout.fileno(), False)
deadline = time.monotonic() + request["timeout_s"]
while proc.poll() is None and time.monotonic() < deadline:
    data = proc.stdout.read()
    if data:
        send({"data": base64.b64encode(data).decode(), "stream": "out"})
    if select.select([0], [], [], 0.05)[0] and not os.read(0, 1):  # the orvo hung up
        proc.kill()
        proc.wait()
        sys.exit(3)
timed_out = proc.poll() is None
proc.kill()
proc.wait()
time.sleep(0.1)
data = proc.stdout.read()  # what is there: a survivor may hold the pipe open
if data:
    send({"data": base64.b64encode(data).decode(), "stream": "out"})
send({"exit": 137 if timed_out else proc.returncode, "timed_out": timed_out, "truncated": False})
"""


def test_check_fails_on_a_runner_that_does_not_contain(tmp_path):
    fake = tmp_path / "regressed-runner"
    fake.write_text(REGRESSED_RUNNER)
    fake.chmod(0o755)
    os.symlink(RUNNER, str(fake) + ".real")
    # The check runs as the init of a pid namespace of its own, with its own
    # /proc (bubblewrap reads its child's there): what outlives that runner
    # dies with the check, and nothing of other tests is touched.
    # What survives holds its standard error: keep that off a pipe.
    with open(tmp_path / "out", "w+b") as out:
        status = subprocess.run(["unshare", "--pid", "--fork", "--mount-proc", "--kill-child", CHECK, "--spawn", str(fake),
                                 "--probe", os.path.join(BIN, "ostrel-run-probe")],
                                stdout=out, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, timeout=120).returncode
        out.seek(0)
        failed = {k for k, r in extra_rows(out.read()).items() if r.endswith("FAIL")}
    assert status == 1
    assert failed == {"proc_sys_write", "runner_environment", "proc1_mem_write", "host_uid", "socketpair_inet",
                      "runner_killed"}


# The real runner, but the run of the run_cgroup row (the one that asks for
# its CPU usage) is started and left before its result.
RESULTLESS_RUNNER = r"""#!/usr/bin/python3
import os, struct, subprocess, sys
REAL = sys.argv[0] + ".real"
if "--socket-protocol" not in sys.argv:
    os.execv(REAL, [REAL, *sys.argv[1:]])
def take(n):
    data = b""
    while len(data) < n:
        more = os.read(0, n - len(data))
        if not more:
            sys.exit(2)
        data += more
    return data
head = take(4)
payload = take(struct.unpack(">I", head)[0])
if b"process_time" in payload:
    p = b'{"started":true}'
    os.write(1, struct.pack(">I", len(p)) + p)
    sys.exit(3)
real = subprocess.Popen([REAL, *sys.argv[1:]], stdin=subprocess.PIPE)
real.stdin.write(head + payload)
real.stdin.flush()
while data := os.read(0, 65536):
    real.stdin.write(data)
    real.stdin.flush()
real.stdin.close()
sys.exit(real.wait())
"""


def test_check_reports_runs_without_a_result_as_failed_rows(tmp_path):
    fake = tmp_path / "resultless-runner"
    fake.write_text(RESULTLESS_RUNNER)
    fake.chmod(0o755)
    os.symlink(RUNNER, str(fake) + ".real")
    p = subprocess.run([CHECK, "--spawn", str(fake), "--probe", os.path.join(BIN, "ostrel-run-probe")],
                       capture_output=True, stdin=subprocess.DEVNULL, timeout=120)
    assert p.returncode == 1, p.stderr
    assert extra_rows(p.stdout)["run_cgroup"].endswith("FAIL")


@pytest.mark.parametrize(
    "option, text, status, message",
    [
        ("--probe-output", '{"id":"bpf","ret":"x","errno":"y"}\n', 1, b""),
        ("--policy", '{"allowed": 3, "clone3": 5}', 1, b""),
        ("--policy", "[1, 2", 2, b"ostrel-run-check: the policy report is not a --describe report\n"),
    ],
)
def test_check_survives_malformed_fixtures(tmp_path, option, text, status, message):
    fixture = tmp_path / "fixture"
    fixture.write_text(text)
    policy = tmp_path / "policy"
    policy.write_bytes(subprocess.run([RUNNER, "--describe"], capture_output=True).stdout)
    if option == "--policy":
        p = check("--policy", str(fixture), "--probe-output", "/dev/null")
    else:
        p = check("--policy", str(policy), "--probe-output", str(fixture))
    assert (p.returncode, p.stderr) == (status, message)
