"""The package's live units under a real systemd: sockets, confinement,
limits, concurrency, vanishing orvos and the maintainer scripts."""
import base64
import json
import os
import re
import socket
import stat
import struct
import subprocess
import time

import pytest

from conftest import DEB, SHARE, SLOTS, install, instances, processes_with, sh, wait_for

CGROUP = os.environ.get("OSTREL_CGROUP", "v2")
v2_only = pytest.mark.skipif(CGROUP != "v2", reason="needs cgroup v2")


def client(slot, *args, timeout=120, user=None):
    argv = ["ostrel-run-client", "--connect", SLOTS[slot], *args]
    if user:
        argv = ["runuser", "-u", user, "--", *argv]
    return sh(*argv, timeout=timeout)


def frame(obj):
    data = json.dumps(obj).encode()
    return struct.pack(">I", len(data)) + data


def test_sockets_active_and_owned():
    for n, path in enumerate(SLOTS):
        assert sh("systemctl", "is-active", f"ostrel-run-{n}.socket").stdout.strip() == "active"
        st = os.stat(path)
        assert (stat.S_IMODE(st.st_mode), st.st_uid) == (0o660, 0)
        assert sh("getent", "group", str(st.st_gid)).stdout.startswith("ostrel:")


def test_group_member_runs_and_others_are_refused(users):
    member, stranger = users
    p = client(0, "--", "/bin/echo", "member", user=member)
    assert (p.returncode, p.stdout) == (0, "member\n"), p.stderr
    p = client(0, "--", "/bin/echo", "stranger", user=stranger)
    assert p.returncode == 125 and "Permission denied" in p.stderr


@pytest.mark.parametrize("slot", range(4))
def test_client_and_check_on_each_slot(slot):
    p = client(slot, "--", "/bin/echo", f"slot {slot}")
    assert (p.returncode, p.stdout) == (0, f"slot {slot}\n"), p.stderr
    p = sh("ostrel-run-check", "--connect", SLOTS[slot], timeout=300)
    print(p.stdout)
    assert p.returncode == 0, p.stdout + p.stderr
    assert "34 probes: 34 ok, 0 failed; 6 extra checks: 6 ok, 0 failed" in p.stdout


def test_tool_demo_through_a_slot():
    code = "import ostrel; print(ostrel.call('weather', city='Lisbon', days='1')['city'])"
    p = client(1, "--tools", "--stub", f"{SHARE}/ostrel.py", "--tool-handler", f"{SHARE}/tool-handler", "--",
               "/usr/bin/python3", "-c", code)
    assert (p.returncode, p.stdout) == (0, "Lisbon\n"), p.stderr


def test_python_library_through_the_pool():
    code = ("import ostrel_orvo; r = ostrel_orvo.Pool().run(['/bin/echo', 'pooled'], 10, usage=True); "
            "print(r.stdout.decode(), end=''); print(r.usage.memory_peak_bytes is not None)")
    p = sh("/usr/bin/python3", "-c", code, cwd="/")
    assert p.returncode == 0, p.stderr
    assert p.stdout == f"pooled\n{CGROUP == 'v2'}\n"


def test_memory_bomb_is_reported():
    # 200 MiB of /work pages and 400 MiB more of memory: past 512M together.
    code = "open('/work/x', 'wb').write(b'x' * (200 << 20)); b = bytearray(400 << 20); b[::4096] = b'y' * (100 << 10)"
    p = client(2, "--timeout", "30", "--", "/usr/bin/python3", "-c", code, timeout=120)
    assert p.returncode == 137, p.stderr
    assert "the memory limit killed the program" in p.stderr


@v2_only
def test_memory_mb_is_held_in_a_live_slot():
    take = "b = bytearray({} << 20); b[::4096] = b'y' * ({} << 8); print('held')"
    p = client(2, "--memory-mb", "64", "--", "/usr/bin/python3", "-c", take.format(200, 200))
    assert p.returncode == 137 and "the memory limit killed the program" in p.stderr, p.stderr
    p = client(2, "--memory-mb", "64", "--tasks", "8", "--", "/usr/bin/python3", "-c", take.format(32, 32))
    assert (p.returncode, p.stdout) == (0, "held\n"), p.stderr
    limits = json.loads(sh("/usr/libexec/ostrel-orvo/ostrel-run-exec", "--describe").stdout)["limits"]
    assert {k: v["here"] for k, v in limits.items()} == dict.fromkeys(
        ["memory_mb", "tasks", "cpu_ms", "wall_ms", "output_bytes"], "held")


def test_tasks_is_held_in_a_live_slot():
    # Eight children that wait for the end of a pipe; the ninth fork fails
    # with EAGAIN (11), and all of them end with the program.
    forks = ("import os\nr, w = os.pipe()\nn, error = 0, None\nfor _ in range(20):\n    try:\n"
             "        pid = os.fork()\n    except OSError as e:\n        error = e.errno\n        break\n"
             "    if pid == 0:\n        os.close(w); os.read(r, 1); os._exit(0)\n    n += 1\nos.close(w)\n"
             "print(n, error)")
    p = client(2, "--tasks", "8", "--", "/usr/bin/python3", "-c", forks)
    assert (p.returncode, p.stdout) == (0, "8 11\n"), p.stderr


def test_fork_bomb_is_held_at_tasks_max():
    code = ("import os, time\nn = 0\nwhile True:\n    try:\n        pid = os.fork()\n    except OSError:\n        break\n"
            "    if pid == 0:\n        time.sleep(5)\n        os._exit(0)\n    n += 1\nprint(n)")
    p = client(3, "--timeout", "20", "--", "/usr/bin/python3", "-c", code)
    assert p.returncode == 0, p.stderr
    assert int(p.stdout) < 64


@v2_only
def test_live_instance_limits_are_the_units():
    # The run lasts until the client goes away below, however slow the guest.
    proc = subprocess.Popen(["ostrel-run-client", "--connect", SLOTS[0], "--", "/bin/sleep", "40"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        assert wait_for(lambda: instances(0), 30)
        unit = instances(0)[0]
        group = sh("systemctl", "show", "-P", "ControlGroup", unit).stdout.strip()
        read = lambda name: open(f"/sys/fs/cgroup{group}/{name}").read().strip()  # noqa: E731
        assert read("cpu.max") == "100000 100000"
        assert read("memory.swap.max") == "0"
        assert read("memory.max") == str(512 << 20)
        assert read("pids.max") == "64"

        # The runner moves itself into a leaf of its own once it has taken
        # the request; its run's processes go into run.PID, named for it.
        def program_in_its_cgroup():
            try:
                runner_pid = int(read("runner/cgroup.procs"))
                return any(open(f"/proc/{p}/comm").read() == "sleep\n"
                           for p in read(f"run.{runner_pid}/cgroup.procs").split())
            except (OSError, ValueError):
                return False
        assert wait_for(program_in_its_cgroup, 30)
        assert read("cgroup.procs") == ""
        runner_pid = int(read("runner/cgroup.procs"))
        assert open(f"/proc/{runner_pid}/comm").read() == "ostrel-run-exec\n"
        score = sh("systemd-analyze", "security", unit).stdout
        assert "Overall exposure level" in score
        with open(f"{SHARE}/security.txt", "w") as f:  # the host prints it
            f.write(score.strip().splitlines()[-1] + "\n")
    finally:
        proc.kill()
        proc.wait(timeout=30)
        assert wait_for(lambda: not instances(0), 30)


# A child spins until the time limit kills it, printing the CPU it has had.
CHILD_UNTIL_KILLED = """
import os, time
if os.fork() == 0:
    while True:
        t = time.process_time()
        while time.process_time() - t < 0.02: pass
        os.write(1, b"%d\\n" % (time.process_time() * 1000))
os.wait()
"""


def test_the_report_counts_the_cpu_of_what_was_killed():
    p = client(3, "--json", "--usage", "--timeout", "2", "--", "/usr/bin/python3", "-c", CHILD_UNTIL_KILLED)
    frames = [json.loads(line) for line in p.stdout.splitlines()]
    out = b"".join(base64.b64decode(f["data"]) for f in frames if f.get("stream") == "out")
    usage = frames[-1]["usage"]
    if CGROUP == "v2":  # the run's own cgroup counted it
        assert usage["cpu_lower_bound"] is False, usage
        assert usage["cpu_user_ms"] + usage["cpu_sys_ms"] >= int(out.split()[-1]), usage
        assert usage["memory_peak_bytes"] > 0
    else:
        assert usage["cpu_lower_bound"] is True and "memory_peak_bytes" not in usage, usage


def test_time_out_and_the_longest_run(run_cost):
    p = client(1, "--timeout", "1", "--", "/bin/sleep", "5")
    assert p.returncode == 124 and "the time limit of 1 s ended the program" in p.stderr
    start = time.monotonic()
    p = client(1, "--timeout", "50", "--", "/bin/sleep", "55", timeout=120)
    took = time.monotonic() - start
    assert p.returncode == 124, p.stderr  # the runner's own limit, with its result frame
    # Not before the limit; after it, what a run costs on this guest, twice over.
    assert 49 < took < 50 + 2 * run_cost + 2, (took, run_cost)


def test_four_slots_at_once_and_a_fifth_connection_dropped():
    # Each run says when its program began and ended sleeping: the four
    # overlap when every one began before any ended, whatever the guest's speed.
    script = "date +%s.%N; sleep 10; date +%s.%N"
    procs = [subprocess.Popen(["ostrel-run-client", "--connect", SLOTS[n], "--timeout", "40", "--", "/bin/sh", "-c", script],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for n in range(4)]
    assert wait_for(lambda: len(instances()) == 4, 30)
    fifth = client(0, "--", "/bin/echo", "fifth")
    spans = []
    for proc in procs:
        out, err = proc.communicate(timeout=120)
        assert proc.returncode == 0, err
        spans.append([float(t) for t in out.split()])
    assert max(b for b, _ in spans) < min(e for _, e in spans), f"the four runs did not overlap: {spans}"
    assert fifth.returncode == 125
    assert "busy slot" in fifth.stderr


def test_orvo_going_away_ends_the_instance():
    marker = f"vanishing-{time.monotonic_ns()}"
    s = socket.socket(socket.AF_UNIX)
    s.connect(SLOTS[3])
    s.sendall(frame({"argv": ["/bin/sh", "-c", f"sleep 30; echo {marker}"], "timeout_s": 40}))
    assert s.recv(100)  # started
    assert wait_for(lambda: instances(3), 10)
    s.close()
    # Long before the program's own 30 s, on any guest.
    assert wait_for(lambda: not instances(3), 15)
    assert "sleep 30" not in sh("ps", "-eo", "args").stdout


def test_stopping_an_instance_ends_its_run():
    proc = subprocess.Popen(["ostrel-run-client", "--connect", SLOTS[2], "--tools", "--", "/bin/sleep", "40"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert wait_for(lambda: instances(2), 30)
    start = time.monotonic()
    sh("systemctl", "stop", instances(2)[0])
    assert proc.wait(timeout=60) == 125
    assert time.monotonic() - start < 20  # the stop ended it, not the program's 40 s
    assert not instances(2)


def test_maintainer_scripts():
    # A reinstall while a run goes on: the run ends with its result.
    proc = subprocess.Popen(["ostrel-run-client", "--connect", SLOTS[1], "--", "/bin/sh", "-c", "sleep 3; echo done"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert wait_for(lambda: instances(1), 30)
    p = sh("apt-get", "install", "-y", "--reinstall", DEB, timeout=300)
    assert p.returncode == 0, p.stderr
    out, err = proc.communicate(timeout=60)
    assert (proc.returncode, out) == (0, "done\n"), err
    assert wait_for(lambda: all(os.path.exists(s) for s in SLOTS), 30)

    assert sh("apt-get", "remove", "-y", "ostrel-orvo", timeout=300).returncode == 0
    assert wait_for(lambda: not any(os.path.exists(s) for s in SLOTS), 30)
    assert not os.path.exists("/usr/libexec/ostrel-orvo/ostrel-run-exec")
    assert sh("apt-get", "purge", "-y", "ostrel-orvo", timeout=300).returncode == 0
    assert not os.path.exists("/usr/lib/python3/dist-packages/ostrel_orvo")
    install()
    p = client(0, "--", "/bin/echo", "again")
    assert (p.returncode, p.stdout) == (0, "again\n"), p.stderr


def test_each_run_leaves_one_line_in_the_journal():
    secret = f"journal-secret-{time.monotonic_ns()}"
    since = sh("date", "+%Y-%m-%d %H:%M:%S").stdout.strip()
    p = client(3, "--", "/bin/sh", "-c", f"echo {secret}; exit 3", secret)
    assert p.returncode == 3, p.stderr

    def lines():
        out = sh("journalctl", "-u", "ostrel-run-3@*", "--since", since, "-g", "run ", "-o", "cat").stdout
        return [l for l in out.splitlines() if l.startswith("ostrel-run-exec: run ")]

    assert wait_for(lambda: len(lines()) == 1, 30), lines()
    landlock = re.search(r"landlock=(\d+|none)", lines()[0]).group()
    # bubblewrap starts below its anchor either way; on v2 the anchor is born
    # in the run's own cgroup, made by the unit's own user.
    cgroup = ("cgroup=own start=clone3-cgroup" if CGROUP == "v2"
              else re.search(r"cgroup=\w+ start=clone3\S*", lines()[0]).group())
    assert re.sub(r"wall_ms=\d+", "wall_ms=N", lines()[0]) == (
        "ostrel-run-exec: run outcome=result status=0 exit=3 start_error=false timed_out=false killed=none "
        f"truncated=false protocol_error=false tool_calls=- wall_ms=N output_bytes={len(secret) + 1} "
        f"files_in_bytes=0 files_out_bytes=0 {landlock} {cgroup} error=- argv0=/bin/sh words=4")
    everything = sh("journalctl", "--since", since, "-o", "cat").stdout
    assert secret not in everything


# The takeover of the sandbox's init: tests/takeover.py, copied beside
# these tests.
with open(os.path.join(os.path.dirname(__file__), "takeover.py")) as f:
    TAKEOVER = f.read()


@pytest.mark.parametrize("identity", [[], ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]],
                         ids=["root", "nobody"])
def test_nothing_outlives_a_killed_runner_on_this_kernel(identity):
    """Outside the units, where no cgroup cleans up: the program cannot take
    over the sandbox's init (a Landlock domain, on Debian's own kernel), so
    the whole sandbox dies with a runner killed by SIGKILL."""
    word = f"takeover-{os.getpid()}-{time.monotonic_ns()}"
    proc = subprocess.Popen(identity + ["/usr/libexec/ostrel-orvo/ostrel-run-exec", "--", "/usr/bin/python3", "-c",
                                        TAKEOVER, word], stdout=subprocess.PIPE)
    try:
        said = proc.stdout.readline()
        proc.kill()
        proc.wait()
        assert wait_for(lambda: not processes_with(word), within=2), said
        assert said.startswith(b"refused"), said
    finally:
        proc.kill()
        proc.wait()
        for pid in processes_with(word):
            os.kill(pid, 9)
