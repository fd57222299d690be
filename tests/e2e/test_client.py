"""ostrel-run-client against the real runner, and against runners that
answer what the real one would only on a bad day."""
import json
import os
import re
import signal
import subprocess
import tempfile
import time

import pytest

from orvo import BIN, SOURCE, processes_with

CLIENT = os.path.join(BIN, "ostrel-run-client")
HANDLER = os.path.join(SOURCE, "examples/tool-handler")


def client(*args, timeout=60, cwd=None):
    return subprocess.run([CLIENT, *args], capture_output=True, stdin=subprocess.DEVNULL, timeout=timeout, cwd=cwd)


@pytest.mark.parametrize(
    "args, status, out, err",
    [
        (["--", "/bin/echo", "hi"], 0, b"hi\n", b""),
        (["--", "/bin/sh", "-c", "echo out; echo err >&2; exit 7"], 7, b"out\n", b"err\n"),
        (["--timeout", "1", "--", "/bin/sleep", "10"], 124, b"",
         b"ostrel-run-client: the time limit of 1 s ended the program\n"),
        (["--", "/bin/sh", "-c", "kill -KILL $$"], 137, b"", b""),
        (["--tools", "--stub", "/dev/null", "--", "/bin/true"], 0, b"", b""),
        (["--connect", "/nonexistent.sock", "--", "/bin/true"], 125, b"",
         b"ostrel-run-client: /nonexistent.sock: No such file or directory\n"),
    ],
)
def test_client_statuses_and_output(args, status, out, err):
    p = client(*args)
    assert (p.returncode, p.stdout, p.stderr) == (status, out, err)


def test_client_with_a_runner_that_says_nothing():
    # /bin/true may be gone before the request is written: either way, 125.
    p = client("--spawn", "/bin/true", "--", "/bin/true")
    assert p.returncode == 125
    assert p.stderr == (b"ostrel-run-client: the runner closed the connection before answering"
                        b" (a busy slot drops new connections)\n")


@pytest.mark.parametrize(
    "args, message",
    [
        ([], "no command after --"),
        (["--bogus", "x", "--", "true"], "unknown option --bogus"),
        (["--timeout", "0", "--", "true"], "--timeout takes whole seconds from 1 to 50, not 0"),
        (["--timeout", "x", "--", "true"], "--timeout takes whole seconds from 1 to 50, not x"),
        (["--memory-mb", "15", "--", "true"], "--memory-mb takes an integer from 16 to 512, not 15"),
        (["--tasks", "65", "--", "true"], "--tasks takes an integer from 1 to 64, not 65"),
        (["--cpu-ms", "9", "--", "true"], "--cpu-ms takes an integer from 10 to 50000, not 9"),
        (["--wall-ms", "0.5", "--", "true"], "--wall-ms takes an integer from 10 to 50000, not 0.5"),
        (["--output-bytes", "1048577", "--", "true"], "--output-bytes takes an integer from 1 to 1048576, not 1048577"),
        (["--stdin", "a", "--put", "b:a", "--", "true"], "--stdin a: /work/a is put from b"),
        (["--stub", "f", "--", "true"], "--stub needs --tools"),
        (["--connect", "a", "--spawn", "b", "--", "true"], "--connect and --spawn exclude each other"),
    ],
)
def test_client_bad_options(args, message):
    p = client(*args)
    assert p.returncode == 2
    assert p.stderr.decode().startswith(f"ostrel-run-client: {message}\nusage: ostrel-run-client")


def test_client_refusal():
    with tempfile.NamedTemporaryFile("w", suffix=".py") as stub:
        stub.write("x" * 49153)
        stub.flush()
        p = client("--tools", "--stub", stub.name, "--", "/bin/true")
    assert p.returncode == 2
    assert p.stderr == b"ostrel-run-client: refused: bad_request: stub_python: at most 49152 bytes\n"


def test_client_sends_the_limits(tmp_path):
    # A runner that finds no cgroup v2 tree refuses them, naming the first.
    wrapper = tmp_path / "runner"
    wrapper.write_text("#!/bin/sh\nexec unshare -m --propagation private /bin/sh -c "
                       f"'mount -t tmpfs none /sys/fs/cgroup && exec {BIN}/ostrel-run-exec \"$@\"' sh \"$@\"\n")
    wrapper.chmod(0o755)
    p = client("--spawn", str(wrapper), "--tasks", "8", "--memory-mb", "64", "--", "/bin/true")
    assert p.returncode == 2
    assert p.stderr == (b"ostrel-run-client: refused: helper_failed: limits: memory_mb: the run has no cgroup"
                        b" of its own (no cgroup v2 tree is mounted)\n")


def test_client_gives_stdin_and_holds_the_runners_limits(tmp_path):
    (tmp_path / "input.txt").write_bytes(b"3 4\n")
    p = client("--stdin", f"{tmp_path}/input.txt", "--", "/bin/sh", "-c", "read a b; echo $((a + b)); ls")
    assert (p.returncode, p.stdout, p.stderr) == (0, b"7\ninput.txt\n", b"")
    p = client("--output-bytes", "10", "--", "/usr/bin/yes")
    assert (p.returncode, p.stdout) == (137, b"y\n" * 5)
    assert p.stderr == (b"ostrel-run-client: the output was cut at 10 bytes; the rest was dropped\n"
                        b"ostrel-run-client: the output limit of 10 bytes ended the program\n")
    p = client("--wall-ms", "200", "--", "/bin/sleep", "5")
    assert (p.returncode, p.stderr) == (124, b"ostrel-run-client: the time limit of 200 ms ended the program\n")


def test_client_puts_and_gets_files(tmp_path):
    data = bytes(range(256)) * 1000  # two frames in
    (tmp_path / "data.bin").write_bytes(data)
    p = client("--put", f"{tmp_path}/data.bin:in/data.bin", "--get", f"copy.bin:{tmp_path}/back.bin",
               "--get", "nope", "--", "/bin/sh", "-c", "cp in/data.bin copy.bin")
    assert (p.returncode, p.stderr) == (0, b"ostrel-run-client: --get nope: missing\n")
    assert (tmp_path / "back.bin").read_bytes() == data
    assert not os.path.exists("nope")
    p = client("--put", f"{tmp_path}/data.bin:../up", "--", "/bin/true")
    assert (p.returncode, p.stderr) == (2, b'ostrel-run-client: refused: bad_request: files_in: "../up": no . or .. component\n')


def test_client_gets_by_pattern_and_puts_executables(tmp_path):
    (tmp_path / "make.sh").write_text("mkdir -p plots/sub && echo a > plots/a.png && echo c > plots/sub/c.png"
                                      " && echo t > 'top 1.png' && echo x > notes.txt\n")
    os.chmod(tmp_path / "make.sh", 0o755)
    work = tmp_path / "here"
    work.mkdir()
    p = client("--put", f"{tmp_path}/make.sh", "--get", "plots/", "--get", "*.png:out/", "--get", "*.csv",
               "--", "./make.sh", cwd=work)
    assert (p.returncode, p.stderr) == (0, b"ostrel-run-client: --get *.csv: missing\n")
    assert (work / "plots/a.png").read_bytes() == b"a\n" and (work / "plots/sub/c.png").read_bytes() == b"c\n"
    assert (work / "out/top 1.png").read_bytes() == b"t\n"
    assert sorted(str(f.relative_to(work)) for f in work.rglob("*") if f.is_file()) == [
        "out/top 1.png", "plots/a.png", "plots/sub/c.png"]


def test_client_streams_as_output_arrives():
    # The program prints its second line only once the test has ended its
    # sleep: the first must come while it runs.
    seconds = f"30.{time.monotonic_ns() % 10**9:09d}"
    proc = subprocess.Popen([CLIENT, "--", "/bin/sh", "-c", f"echo first; sleep {seconds}; echo second"],
                            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
    assert proc.stdout.readline() == b"first\n"
    deadline = time.monotonic() + 10
    while not (sleeps := processes_with(seconds, "sleep")):
        assert time.monotonic() < deadline, "the program's sleep never started"
        time.sleep(0.01)
    os.kill(sleeps[0], signal.SIGKILL)
    assert proc.stdout.readline() == b"second\n"
    assert proc.wait(timeout=10) == 0


PROGRAM = """
import ostrel
print(ostrel.call("weather", city="Porto"))
for tool in ("nothing", "broken"):
    try:
        ostrel.call(tool)
    except ostrel.OstrelToolError as e:
        print(e.error, e.detail)
"""


def test_client_tool_handler_results_and_failures():
    p = client("--tools", "--tool-handler", HANDLER, "--", "/usr/bin/python3", "-c", PROGRAM)
    lines = p.stdout.decode().splitlines()
    assert p.returncode == 0, p.stderr
    assert lines == [
        "{'city': 'Porto', 'days': [{'day': 1, 'max_c': 19, 'sky': 'clear'}]}",
        "tool_failed no tool named nothing",
        "tool_failed no tool named broken",
    ]


def test_client_without_handler_answers_no_handler():
    p = client("--tools", "--", "/usr/bin/python3", "-c",
               "import ostrel\ntry:\n    ostrel.call('x')\nexcept ostrel.OstrelToolError as e:\n    print(e.error)")
    assert (p.returncode, p.stdout) == (0, b"no_handler\n")


def test_client_handler_output_that_is_not_json():
    p = client("--tools", "--tool-handler", "echo not json", "--", "/usr/bin/python3", "-c",
               "import ostrel\ntry:\n    ostrel.call('x')\nexcept ostrel.OstrelToolError as e:\n    print(e.error, e.detail)")
    assert p.stdout == b"tool_failed the handler's output is not JSON\n"


def alive(pid):
    """Whether `pid` is a process that has not ended (a zombie has)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


CALL_ONCE = "import ostrel\ntry:\n    print(ostrel.call('x'))\nexcept ostrel.OstrelToolError as e:\n    print(e.error, e.detail)"


@pytest.mark.parametrize(
    "handler, timeout, status, out",
    [
        # answers, leaving a child behind that holds its output open
        ("sleep 300 </dev/null >/dev/null 2>&1 & echo $! > {pids}; echo 42", "10", 0, b"42\n"),
        # never answers: its child outlives the shell unless the group ends
        ("sleep 300 & echo $! > {pids}; wait", "2", 124, b""),
    ],
    ids=["answered", "at-the-deadline"],
)
def test_client_ends_each_handler_with_its_children(tmp_path, handler, timeout, status, out):
    pids = tmp_path / "pids"
    p = client("--timeout", timeout, "--tools", "--tool-handler", handler.format(pids=pids), "--",
               "/usr/bin/python3", "-c", CALL_ONCE, timeout=40)
    assert (p.returncode, p.stdout) == (status, out), p.stderr
    pid = int(pids.read_text())
    deadline = time.monotonic() + 5
    while alive(pid) and time.monotonic() < deadline:
        time.sleep(0.02)
    assert not alive(pid), "the handler's child outlived the client"


@pytest.mark.parametrize(
    "handler, detail",
    [
        ("yes", "the handler printed more than 262144 bytes"),
        ("/usr/bin/python3 -c 'print(\"\\\"\" + \"a\" * 262150 + \"\\\"\")'",
         "the handler printed more than 262144 bytes"),
        ("/usr/bin/python3 -c 'print(\"\\\"\" + \"a\" * 262120 + \"\\\"\")'",
         r"the result cannot be sent: frame of 2621\d\d bytes exceeds 262144"),
        ("/usr/bin/python3 -c 'print(\"[\" * 300 + \"]\" * 300)'", "the handler's output nests too deeply"),
        ("/usr/bin/python3 -c 'import sys; sys.exit(\"e\" * 100000)'", "e" * 4096),
    ],
    ids=["endless", "over-a-frame", "frame-over-the-limit", "too-deep", "long-error"],
)
def test_client_bounds_what_a_handler_prints(handler, detail):
    p = client("--tools", "--tool-handler", handler, "--", "/usr/bin/python3", "-c", CALL_ONCE)
    assert p.returncode == 0 and re.fullmatch(f"tool_failed {detail}\n", p.stdout.decode()), (p.stdout, p.stderr)


def test_example_handler_clamps_its_input():
    for days, n in [(300000000, 16), (-5, 1), (3, 3)]:
        p = subprocess.run([HANDLER], input=json.dumps({"tool": "weather", "args": {"days": days}}).encode(),
                           capture_output=True, timeout=10)
        assert len(json.loads(p.stdout)["days"]) == n, p.stderr


def test_client_json_frames():
    p = client("--json", "--tools", "--tool-handler", HANDLER, "--", "/usr/bin/python3", "-c",
               "import ostrel; ostrel.call('weather', days='2'); print('x')")
    frames = [json.loads(line) for line in p.stdout.decode().splitlines()]
    assert frames[0] == {"started": True}
    assert frames[1]["tool_call"]["tool"] == "weather" and frames[1]["tool_call"]["args"] == {"days": "2"}
    assert frames[2] == {"data": "eAo=", "stream": "out"}
    assert frames[3] == {"exit": 0, "timed_out": False, "tool_calls": 1, "truncated": False}
    assert p.returncode == 0


ANSWERING_RUNNER = r"""#!/usr/bin/python3
import json, os, struct, sys
def send(obj):
    p = json.dumps(obj, sort_keys=True, separators=(",", ":")).encode()
    os.write(1, struct.pack(">I", len(p)) + p)
n = struct.unpack(">I", os.read(0, 4))[0]
os.read(0, n)
send({"started": True})
send(json.loads(os.environ["RESULT"]))
"""

USAGE = {"cpu_sys_ms": 3, "cpu_user_ms": 250, "ctx_involuntary": 4, "ctx_voluntary": 9, "max_rss_kib": 9000,
         "output_bytes": 2097152, "wall_ms": 312}


@pytest.mark.parametrize(
    "result, status, said",
    [
        ({"truncated": True}, 0, "the output was cut at 1 MiB; the rest was dropped"),
        ({"exit": 137, "killed": "memory_limit", "memory_kills": 1}, 137, "the memory limit killed the program"),
        ({"exit": 0, "memory_kills": 2}, 0, "the memory limit killed 2 of the run's processes, not the program"),
        ({"exit": 127, "start_error": "execvp /nope: No such file or directory"}, 127,
         "the program did not start: execvp /nope: No such file or directory"),
        ({"exit": 137, "timed_out": True}, 124, "the time limit of 10 s ended the program"),
        ({"exit": 137, "protocol_error": "tool_protocol: call_id: invalid"}, 125, "tool_protocol: call_id: invalid"),
        ({"exit": "7", "timed_out": "yes", "error": 1}, 125, ": "),
        ({"usage": USAGE}, 0, "usage: wall 312 ms, cpu at least 250 ms user + 3 ms system, max rss 9000 KiB, "
                              "output 2097152 bytes, context switches 9 voluntary + 4 involuntary"),
        ({"usage": {**USAGE, "cpu_lower_bound": False, "memory_peak_bytes": 7340032}}, 0,
         "usage: wall 312 ms, cpu 250 ms user + 3 ms system, max rss 9000 KiB, output 2097152 bytes, "
         "context switches 9 voluntary + 4 involuntary, memory peak 7340032 bytes"),
    ],
)
def test_client_says_what_happened(tmp_path, result, status, said):
    fake = tmp_path / "answering-runner"
    fake.write_text(ANSWERING_RUNNER)
    fake.chmod(0o755)
    frame = {"exit": 0, "timed_out": False, "truncated": False, **result}
    p = subprocess.run([CLIENT, "--spawn", str(fake), "--", "/bin/true"], capture_output=True, timeout=30,
                       env=dict(os.environ, RESULT=json.dumps(frame)))
    assert (p.returncode, p.stderr.decode()) == (status, f"ostrel-run-client: {said}\n")


def test_client_usage_from_the_real_runner():
    p = client("--usage", "--", "/bin/sh", "-c", "echo hi")
    assert p.returncode == 0 and p.stdout == b"hi\n"
    line = p.stderr.decode()
    assert line.startswith("ostrel-run-client: usage: wall ") and "output 3 bytes" in line, line


def test_client_help_names_every_option_and_status():
    p = client("--help")
    assert p.returncode == 0
    for word in ("--connect", "--spawn", "--timeout", "--memory-mb", "--tasks", "--tools", "--stub", "--tool-handler", "--usage", "--json",
                 "124", "125", "137"):
        assert word.encode() in p.stdout, word
