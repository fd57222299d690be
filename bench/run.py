#!/usr/bin/python3
"""make bench: what a run costs, measured against its references side by
side in one invocation, interleaved (A, B, A, B ...). Prints one table of
medians, spreads (p25..p75) and ratios."""
import argparse
import ctypes
import json
import os
import resource
import shutil
import select
import socket
import statistics
import subprocess
import sys
import tempfile
import textwrap
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "../tests/e2e"))
from orvo import FrameReader, drive, frame, spawn  # noqa: E402

sys.path.insert(0, os.path.join(HERE, "../python"))
import ostrel_orvo  # noqa: E402

p = argparse.ArgumentParser()
p.add_argument("--bin", default=os.path.join(HERE, "../build/bin"))
p.add_argument("--rounds", type=int, default=30)
p.add_argument("--quick", action="store_true", help="fewer rounds, for a smoke run")
p.add_argument("--start-only", action="store_true", help="only the run-overhead figures and the peers' table")
p.add_argument("--library-only", action="store_true", help="only the figures of the Python library")
p.add_argument("--everyday-only", action="store_true", help="only the everyday workloads' table")
p.add_argument("--output-only", action="store_true", help="only the output streaming figures")
p.add_argument("--files-only", action="store_true", help="only the files figures (10 and 32 MiB round trips, "
               "files on a short run)")
p.add_argument("--replicas-only", action="store_true", help="only the scarce-slots figures: 3 replicas on 16 ssh "
               "slots, today's Pool and the leased Pool, and one Pool alone")
p.add_argument("--record-runner-cost", action="store_true", help="write this invocation's figures of the runner's "
               "own cost per run to bench/runner-cost.json, the baseline that later invocations are checked against")
p.add_argument("--workloads", default="", help="everyday workloads whose names contain one of these words, "
               "comma-separated (default: all)")
args = p.parse_args()
BIN = os.path.abspath(args.bin)
RUNNER = os.path.join(BIN, "ostrel-run-exec")
START_AS = os.path.join(BIN, "start_as")
ROUNDS = 5 if args.quick else args.rounds
print(f"load average at the start: {' '.join(f'{x:.2f}' for x in os.getloadavg())}", flush=True)
with open(os.path.join(HERE, "../python/ostrel_orvo/ostrel.py")) as f:
    STUB = f.read()

REPORT = json.loads(subprocess.check_output([RUNNER, "--describe"]))
FIXED = list(REPORT["bwrap_args"])
if not os.path.lexists("/etc/ostrel"):
    i = FIXED.index("/etc/ostrel")
    del FIXED[i - 1 : i + 1]
FILTER = tempfile.NamedTemporaryFile(prefix="ostrel-bench-filter-")
subprocess.run([os.path.join(BIN, "export_filter")], stdout=FILTER, check=True)
ALLOW_ALL = tempfile.NamedTemporaryFile(prefix="ostrel-bench-allow-all-")
subprocess.run([os.path.join(BIN, "export_filter"), "--allow-all"], stdout=ALLOW_ALL, check=True)

rows = []


def cpu_cgroup():
    """A cgroup that every candidate joins as it starts (start_as --cgroup),
    whose CPU count holds all of a candidate's processes, whoever reaps
    them: getrusage misses most of a sandbox's, as nobody who waits for
    this driver reaps its init. cpuacct where the host has it (a hybrid
    layout), else cgroup v2; None when neither can be made (not root)."""
    for root, usage in (("/sys/fs/cgroup/cpuacct", "cpuacct.usage"), ("/sys/fs/cgroup", "cpu.stat")):
        if not os.path.exists(os.path.join(root, usage if usage == "cpuacct.usage" else "cgroup.controllers")):
            continue
        path = os.path.join(root, f"ostrel-bench-{os.getpid()}")
        try:
            os.mkdir(path)
        except OSError:
            continue
        return path, os.path.join(path, usage)
    return None


CGROUP = cpu_cgroup()


def cpu_used():
    """CPU seconds of every candidate so far: the cgroup's count, or the
    reaped children's without one."""
    if CGROUP:
        with open(CGROUP[1]) as f:
            text = f.read()
        if CGROUP[1].endswith("cpuacct.usage"):
            return int(text) / 1e9
        return int(text.split("usage_usec ", 1)[1].split()[0]) / 1e6
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def remove_cgroup():
    if CGROUP:
        try:
            os.rmdir(CGROUP[0])
        except OSError:
            pass


import atexit  # noqa: E402
atexit.register(remove_cgroup)


def quartiles(xs):
    q = statistics.quantiles(xs, n=4) if len(xs) > 1 else [xs[0]] * 3
    return q[0], statistics.median(xs), q[2]


def row(figure, values, unit, ref_name=None, ref_values=None, target=None, higher_is_better=False, scale=1.0):
    lo, med, hi = quartiles(values)
    line = {"figure": figure, "median": med * scale, "spread": f"{lo * scale:.3g}..{hi * scale:.3g}", "unit": unit}
    if ref_values:
        ratio = med / statistics.median(ref_values)
        line.update(ref=ref_name, ratio=ratio)
        if target is not None:
            line["target"] = (">= " if higher_is_better else "<= ") + f"{target:g}"
            line["met"] = ratio >= target if higher_is_better else ratio <= target
    rows.append(line)


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


# The CPU of the children of the last interleave() per name: what each
# candidate cost in CPU clocks (its processes and what they waited for),
# which a busy machine inflates far less than wall time.
CPU = {}


def interleave(named, rounds):
    """Runs each function once per round, in turn; returns name -> times,
    and leaves name -> CPU seconds in CPU."""
    out = {name: [] for name, _ in named}
    CPU.clear()
    CPU.update({name: [] for name, _ in named})
    for _ in range(rounds):
        for name, fn in named:
            before = cpu_used()
            out[name].append(timed(fn))
            CPU[name].append(cpu_used() - before)
    return out


def own_cost(proc):
    """The CPU seconds and page faults of `proc`'s own process, read once it
    has exited and before it is reaped (its children not counted); then
    reaps it. Returns (status, cpu, faults)."""
    os.waitid(os.P_PID, proc.pid, os.WEXITED | os.WNOWAIT)
    with open(f"/proc/{proc.pid}/schedstat") as f:
        cpu = int(f.read().split()[0]) / 1e9
    with open(f"/proc/{proc.pid}/stat") as f:
        faults = int(f.read().rsplit(")", 1)[1].split()[7])
    return proc.wait(), cpu, faults


# 1. Run overhead ------------------------------------------------------------

def started(argv, who, unmount=None):
    """argv started as `who` (None: as this driver, root), the same way for
    every candidate: through start_as, so that Python's subprocess uses
    vfork for each. Given an identity to set, it would fork instead, and the
    copy of this driver's memory (4 to 5 ms here) would count against the
    candidates started as uid 65534 only."""
    return [START_AS, *(["--cgroup", CGROUP[0]] if CGROUP else []), *(["--unmount", unmount] if unmount else []),
            "-" if who is None else str(who), *argv]


RUNNER_OWN = {}  # who -> [(CPU seconds, page faults)] of the runner's own process per protocol run


def protocol_run(argv, who=None, runner=None):
    """One run as the orvo sees it, with no more client work than reading
    the frames' bytes to the end: request in, frames out, process gone."""
    ours, theirs = socket.socketpair()
    proc = subprocess.Popen(started([runner or RUNNER, "--socket-protocol"], who), stdin=theirs, stdout=theirs)
    theirs.close()
    ours.sendall(frame({"argv": argv, "timeout_s": 10}))
    data = bytearray()
    while chunk := ours.recv(1 << 20):
        data += chunk
    ours.close()
    status, cpu, faults = own_cost(proc)
    RUNNER_OWN.setdefault((runner, who), []).append((cpu, faults))
    assert status == 0 and b'{"exit":0,' in data[-60:], bytes(data[-200:])


def bare_bwrap(argv, filter_file=FILTER, **kw):
    extra, fds = [], ()
    if filter_file:
        fd = os.open(filter_file.name, os.O_RDONLY)
        extra, fds = ["--seccomp", str(fd)], (fd,)
    try:
        return subprocess.run(["/usr/bin/bwrap", *FIXED, *extra, "--", *argv], pass_fds=fds, check=True, **kw)
    finally:
        for fd in fds:
            os.close(fd)


def direct_run(argv, who=None):
    subprocess.run(started([RUNNER, "--", *argv], who), check=True, stdout=subprocess.DEVNULL)


NOBODY = 65534


# Peers, each with what it isolates next to it. Absent ones are shown as such.

def oci_seccomp():
    """The runner's filter in the OCI form that crun takes."""
    plain = [n for n in REPORT["allowed"] if "(" not in n]
    return {
        "defaultAction": "SCMP_ACT_ERRNO", "defaultErrnoRet": REPORT["denied_errno"],
        "architectures": ["SCMP_ARCH_X86_64"],
        "syscalls": [
            {"names": plain, "action": "SCMP_ACT_ALLOW"},
            {"names": ["socket", "socketpair"], "action": "SCMP_ACT_ALLOW",
             "args": [{"index": 0, "value": 1, "op": "SCMP_CMP_EQ"}]},
            {"names": ["clone"], "action": "SCMP_ACT_ALLOW",
             "args": [{"index": 0, "value": 0x7E020080, "valueTwo": 0, "op": "SCMP_CMP_MASKED_EQ"}]},
            {"names": ["clone3"], "action": "SCMP_ACT_ERRNO", "errnoRet": 38},
        ],
    }


def crun_bundle(argv):
    """An OCI bundle with the runner's mounts and filter; crun runs as root,
    without a user namespace."""
    bundle = tempfile.mkdtemp(prefix="ostrel-bench-crun-")
    root = os.path.join(bundle, "rootfs")
    for d in ("usr", "etc", "proc", "dev", "tmp", "work"):
        os.makedirs(os.path.join(root, d))
    for link, target in (("lib", "usr/lib"), ("lib64", "usr/lib64"), ("bin", "usr/bin"), ("sbin", "usr/sbin")):
        os.symlink(target, os.path.join(root, link))
    mounts = [
        {"destination": "/proc", "type": "proc", "source": "proc"},
        {"destination": "/dev", "type": "tmpfs", "source": "tmpfs", "options": ["nosuid", "strictatime", "mode=755"]},
        {"destination": "/usr", "type": "bind", "source": "/usr", "options": ["rbind", "ro"]},
        {"destination": "/etc", "type": "bind", "source": "/etc", "options": ["rbind", "ro"]},
        {"destination": "/work", "type": "tmpfs", "source": "tmpfs", "options": ["size=268435456"]},
        {"destination": "/tmp", "type": "tmpfs", "source": "tmpfs", "options": []},
    ]
    c = {
        "ociVersion": "1.0.2",
        "process": {"terminal": False, "user": {"uid": 0, "gid": 0}, "args": argv, "cwd": "/work",
                    "env": ["PATH=/usr/bin:/bin", "HOME=/work", "LANG=C.UTF-8"], "noNewPrivileges": True,
                    "capabilities": {k: [] for k in ("bounding", "effective", "inheritable", "permitted", "ambient")}},
        "root": {"path": "rootfs", "readonly": True},
        "hostname": "sandbox",
        "mounts": mounts,
        "linux": {"namespaces": [{"type": t} for t in ("pid", "network", "ipc", "uts", "mount", "cgroup")]},
    }
    c["linux"]["seccomp"] = oci_seccomp()
    with open(os.path.join(bundle, "config.json"), "w") as f:
        json.dump(c, f)
    return bundle


CRUN = shutil.which("crun")
FIREJAIL = shutil.which("firejail")
NSJAIL = os.environ.get("NSJAIL")
crun_count = [0]


def crun_run(bundle):
    # crun refuses a hybrid cgroup layout: a private mount namespace without
    # the v2 tree, as root, entered by start_as itself (no exec more).
    crun_count[0] += 1
    subprocess.run(started([CRUN, "--cgroup-manager=disabled", "run", "-b", bundle,
                            f"ostrel-bench-{os.getpid()}-{crun_count[0]}"], None, unmount="/sys/fs/cgroup/unified"),
                   check=True, stdout=subprocess.DEVNULL)


def firejail_argv(argv):
    return [FIREJAIL or "", "--quiet", "--noprofile", "--net=none", "--caps.drop=all", "--nonewprivs",
            "--private-tmp", "--private-dev", "--seccomp", "--", *argv]


def firejail_run(argv, who=None):
    subprocess.run(started(firejail_argv(argv), who), check=True, stdout=subprocess.DEVNULL)


def kafel_policy():
    """The runner's filter in kafel, nsjail's policy language: the same
    allowed calls (by number, as libseccomp resolves them), the same
    conditions, clone3 ENOSYS, every other call ENOTRECOVERABLE."""
    lib = ctypes.CDLL("libseccomp.so.2")
    lib.seccomp_syscall_resolve_name.argtypes = [ctypes.c_char_p]
    plain = [n for n in REPORT["allowed"] if "(" not in n]
    numbers = sorted({lib.seccomp_syscall_resolve_name(n.encode()) for n in plain})
    assert numbers and numbers[0] >= 0, "a name of the report does not resolve"
    allow = ", ".join(f"SYSCALL[{nr}]" for nr in numbers)
    return (f"POLICY ostrel {{ ALLOW {{ {allow}, socket(domain) {{ domain == 1 }}, "
            f"socketpair(domain) {{ domain == 1 }}, clone(flags) {{ (flags & {CLONE_MASK:#x}) == 0 }} }}, "
            f"ERRNO(38) {{ clone3 }} }} USE ostrel DEFAULT ERRNO({REPORT['denied_errno']})")


CLONE_MASK = 0x7E020080


def nsjail_argv(argv, who):
    # Started as root, nsjail would leave the program uid 0 of the host; the
    # runner's program is uid 65534 there, so nsjail gets the same mapping.
    same_identity = [] if who is not None else ["-u", "0:65534", "-g", "0:65534"]
    return [NSJAIL, "-Mo", "--quiet", *same_identity, "-R", "/usr", "-R", "/etc", "-s", "/usr/lib:/lib",
            "-s", "/usr/lib64:/lib64", "-s", "/usr/bin:/bin", "-T", "/work", "-T", "/tmp",
            "--cwd", "/work", "--seccomp_string", KAFEL, "--", *argv]


def nsjail_run(argv, who=None):
    subprocess.run(started(nsjail_argv(argv, who), who), check=True, stdout=subprocess.DEVNULL)


KAFEL = kafel_policy() if NSJAIL else ""


ISOLATION = {
    "bare bwrap + filter": "the limit: bubblewrap with the runner's options and filter",
    "direct run": "the runner's sandbox; bubblewrap as a child",
    "protocol run": "the runner's sandbox, frames, tool channel ready",
    "bare bwrap as uid 65534": "the limit for a runner that gives up root first",
    "crun": "pid, net, ipc, uts, mount, cgroup ns; same mounts and filter; no capabilities; no user ns",
    "firejail": "its own namespaces, net=none, caps dropped, its default filter; no user ns as root",
    "nsjail": "all namespaces incl. user, same mounts, the same filter in kafel, program uid 65534 on the host",
}
PEERS_ROWS = []


def run_overhead(workload, argv):
    for who, ident in (("root", None), ("uid 65534", NOBODY)):
        named = [
            ("bare bwrap + filter", lambda i=ident: bare_bwrap_as(argv, i)),
            ("direct run", lambda i=ident: direct_run(argv, i)),
            ("protocol run", lambda i=ident: protocol_run(argv, i)),
        ]
        if ident is None:
            # What the runner started as root actually starts: bubblewrap as
            # uid 65534, after it gave up root.
            named.append(("bare bwrap as uid 65534", lambda: bare_bwrap_as(argv, NOBODY)))
        absent = []
        if CRUN and ident is None:
            bundle = crun_bundle(argv)
            named.append(("crun", lambda b=bundle: crun_run(b)))
        else:
            absent.append(("crun", "not installed" if not CRUN else "as root only"))
        if FIREJAIL and ident is None:
            named.append(("firejail", lambda: firejail_run(argv)))
        else:
            absent.append(("firejail", "not installed" if not FIREJAIL else
                           "as root only: firejail.users admits no uid 65534"))
        if NSJAIL:
            named.append(("nsjail", lambda i=ident: nsjail_run(argv, i)))
        else:
            absent.append(("nsjail", "NSJAIL=/path not given"))
        RUNNER_OWN.pop((None, ident), None)
        t = interleave(named, ROUNDS)
        cpu = dict(CPU)
        base = t["bare bwrap + filter"]
        second = second_driver(argv, ident, [name for name, _ in named])
        for name, _ in named:
            ratio2 = (statistics.median(second[name]) / statistics.median(second["bare bwrap + filter"])
                      if name in second else None)
            PEERS_ROWS.append((workload, who, name, statistics.median(t[name]) * 1e3,
                               statistics.median(t[name]) / statistics.median(base), ratio2, ISOLATION[name]))
        for name, why in absent:
            PEERS_ROWS.append((workload, who, name, None, None, None, f"absent: {why}"))
        # Targets against bare bubblewrap under the identity it really runs
        # as: uid 65534 for a runner started as root, which gives up root.
        target = {"/bin/true": 1.15, "python3": 1.08}[workload]
        same = t["bare bwrap as uid 65534"] if who == "root" else base
        same_name = "bwrap as uid 65534" if who == "root" else "bwrap, uid 65534"
        label = f"run {workload}{', as uid 65534' if who != 'root' else ''}"
        row(f"{label}: protocol run", t["protocol run"], "ms", same_name, same, target, scale=1e3)
        row(f"{label}: direct run", t["direct run"], "ms", same_name, same, scale=1e3)
        if who == "root":
            row(f"{label}: protocol run", t["protocol run"], "ms", "bare bwrap as root", base, scale=1e3)
        for peer in ("crun", "firejail", "nsjail"):
            if peer in t:
                row(f"{label}: protocol run", t["protocol run"], "ms", peer, t[peer], 1.0, scale=1e3)
        # The floor, in CPU clocks: what the runner's chain costs beyond
        # bubblewrap under the same identity, and its own process's share.
        same_cpu = cpu["bare bwrap as uid 65534"] if who == "root" else cpu["bare bwrap + filter"]
        row(f"{label}: CPU, protocol run", cpu["protocol run"], "ms", same_name, same_cpu, scale=1e3)
        for peer in ("crun", "firejail", "nsjail"):
            if peer in cpu:
                row(f"{label}: CPU, protocol run", cpu["protocol run"], "ms", peer, cpu[peer], scale=1e3)
        own = RUNNER_OWN[(None, ident)]
        row(f"{label}: CPU, the runner's own process", [c for c, _ in own], "ms", scale=1e3)
        row(f"{label}: page faults, the runner's own", [f for _, f in own], "faults")
        if workload == "/bin/true" and who == "root":
            check_runner_cost(own, same_cpu)
        if who == "root":
            row(f"{label}: CPU, bwrap as uid 65534", cpu["bare bwrap as uid 65534"], "ms", "bare bwrap as root",
                cpu["bare bwrap + filter"], scale=1e3)


def second_driver(argv, ident, names):
    """The same candidates timed by start_driver (fork and exec from C++,
    interleaved), to check the Python driver against; crun needs a fresh
    container name per run and is left to the first driver."""
    uid = {"uid": ident} if ident is not None else {}
    bwrap = ["/usr/bin/bwrap", *FIXED, "--seccomp", "3", "--", *argv]
    how = {
        "bare bwrap + filter": {"argv": bwrap, "fd_file": FILTER.name, **uid},
        "direct run": {"argv": [RUNNER, "--", *argv], **uid},
        "protocol run": {"argv": [RUNNER, "--socket-protocol"],
                         "request": json.dumps({"argv": argv, "timeout_s": 10}), **uid},
        "bare bwrap as uid 65534": {"argv": bwrap, "fd_file": FILTER.name, "uid": 65534},
        "firejail": {"argv": firejail_argv(argv)},
        "nsjail": {"argv": nsjail_argv(argv, ident) if NSJAIL else [], **uid},
    }
    wanted = [{"name": n, **how[n]} for n in names if n in how]
    out = subprocess.run([os.path.join(BIN, "start_driver"), str(ROUNDS)], input=json.dumps(wanted),
                         capture_output=True, text=True, check=True)
    return json.loads(out.stdout)


def bare_bwrap_as(argv, who):
    fd = os.open(FILTER.name, os.O_RDONLY)
    try:
        subprocess.run(started(["/usr/bin/bwrap", *FIXED, "--seccomp", str(fd), "--", *argv], who), pass_fds=(fd,),
                       check=True, stdout=subprocess.DEVNULL)
    finally:
        os.close(fd)


# The runner's own cost per run, checked -----------------------------------------
# Every run starts the runner afresh, so its own process's cost is paid per
# run. Two figures of a protocol run of /bin/true as root, each with a
# baseline in bench/runner-cost.json: its CPU over that of bare bubblewrap
# (as uid 65534, the identity the runner gives bubblewrap) in the same
# round, a ratio that the machine's speed and load move far less than the
# time itself; and its page faults, a count. The bench fails when either
# median grows past the baseline's median by more than the baseline's
# spread (p25..p75; two faults at least). Instructions would be steadier
# still, but the machines this was written on count none (no hardware
# counters in the guest).

COST_FILE = os.path.join(HERE, "runner-cost.json")
COST_FAILED = []


def check_runner_cost(own, bwrap_cpu):
    ratios = [c / b for (c, _), b in zip(own, bwrap_cpu) if b > 0]
    now = {"cpu_over_bwrap": quartiles(ratios), "faults": quartiles([f for _, f in own])}
    row("run /bin/true: runner's own CPU / bwrap's", ratios, "x")
    if args.record_runner_cost:
        with open(COST_FILE, "w") as f:
            json.dump({"recorded": time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()), "rounds": len(own),
                       "load average": os.getloadavg()[0], **now}, f, indent=1)
            f.write("\n")
        print(f"runner cost recorded in {COST_FILE}", flush=True)
        return
    try:
        with open(COST_FILE) as f:
            base = json.load(f)
    except OSError as e:
        COST_FAILED.append(f"no baseline ({e.strerror}): record one with --record-runner-cost")
        return
    # Two faults at least: the size of the environment and argv moves the
    # stack's page count by one.
    for key, least in (("cpu_over_bwrap", 0.0), ("faults", 2.0)):
        lo, med, hi = base[key]
        allowed = med + max(hi - lo, least)
        if now[key][1] > allowed:
            COST_FAILED.append(f"{key} {now[key][1]:.3g} > {allowed:.3g} (recorded {base['recorded']}: "
                               f"{med:.3g}, spread {lo:.3g}..{hi:.3g})")


def finish():
    print_tables()
    if COST_FAILED:
        print("\nthe runner's own cost per run grew: " + "; ".join(COST_FAILED))
        sys.exit(1)
    sys.exit(0)


# The table --------------------------------------------------------------------

def print_tables():
    print(f"\n{'figure':<42} {'median':>10} {'unit':<8} {'spread':<16} {'reference':<22} {'ratio':>6}  target")
    for r in rows:
        ratio = f"{r['ratio']:.2f}" if "ratio" in r else ""
        target = f"{r.get('target', '')} {'met' if r.get('met') else 'MISSED' if 'met' in r else ''}"
        print(f"{r['figure']:<42} {r['median']:>10.3g} {r['unit']:<8} {r['spread']:<16} {r.get('ref', ''):<22} "
              f"{ratio:>6}  {target}")
    print(f"\nload average at the end: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    if PEERS_ROWS:
        print(f"\n{'workload':<10} {'as':<10} {'candidate':<24} {'median':>9} {'ratio':>6} {'C++ drv':>7}  isolation")
    for workload, who, name, ms, ratio, ratio2, what in PEERS_ROWS:
        figures = f"{ms:>6.2f} ms {ratio:>6.2f}" if ms is not None else f"{'-':>9} {'-':>6}"
        figures += f" {ratio2:>7.2f}" if ratio2 is not None else f" {'-':>7}"
        print(f"{workload:<10} {who:<10} {name:<24} {figures}  {what}")
    print_everyday()
    missed = [f"{r['figure']} against {r['ref']}" if "ref" in r else r["figure"] for r in rows if r.get("met") is False]
    missed += [f"everyday: {r['workload']}" for r in EVERYDAY_ROWS if r["ratio"] > 1.05]
    print(f"\n{len(missed)} targets missed" + (": " + "; ".join(missed) if missed else ""))


# 10. Everyday workloads ---------------------------------------------------------
# Each workload of bench/everyday.py inside, a protocol run as uid 65534, and
# outside: the same command as uid 65534 through the same start_as, with the
# environment the sandbox gives (PATH, HOME, LANG, PWD) plus the workload's
# own variables, in a fresh empty directory that is HOME and the working
# directory, on a tmpfs as /work is; TMPDIR names a tmpfs on both sides
# (/tmp inside, a fresh directory outside). The same CPU set (this
# driver's) on both sides. Paired and interleaved; wall time and CPU
# (the cgroup's count: inside that is the runner, bubblewrap and the
# program; outside the program).

EVERYDAY_ROWS = []
START_ROW = "start: /bin/true"
START_COST = []  # inside minus outside for /bin/true, per workload's rounds
OUTSIDE_ROOT = "/dev/shm"


def inside_run(argv, env, timeout_s=50):
    """A protocol run as uid 65534; the program's standard output."""
    ours, theirs = socket.socketpair()
    proc = subprocess.Popen(started([RUNNER, "--socket-protocol"], NOBODY), stdin=theirs, stdout=theirs,
                            stderr=subprocess.DEVNULL)
    theirs.close()
    request = {"argv": argv, "timeout_s": timeout_s}
    if env:
        request["env"] = env
    ours.sendall(frame(request))
    reader, frames = FrameReader(), []
    while chunk := ours.recv(1 << 20):
        reader.feed(chunk)
        frames += reader.frames()
    ours.close()
    status = proc.wait()
    import base64
    out = b"".join(base64.b64decode(f["data"]) for f in frames if f.get("stream") == "out")
    err = b"".join(base64.b64decode(f["data"]) for f in frames if f.get("stream") == "err")
    last = frames[-1] if frames else {}
    assert status == 0 and last.get("exit") == 0, (last, err[-2000:])
    return out


def outside_run(argv, env):
    """The same command as uid 65534 in a fresh HOME and working directory."""
    home = tempfile.mkdtemp(prefix="ostrel-bench-home-", dir=OUTSIDE_ROOT)
    tmp = os.path.join(home, ".tmp-of-run")
    try:
        os.mkdir(tmp)
        for d in (home, tmp):
            os.chown(d, NOBODY, NOBODY)
        full = {"PATH": "/usr/bin:/bin", "HOME": home, "LANG": "C.UTF-8", "PWD": home, "TMPDIR": tmp, **env}
        # A session of its own, as bubblewrap's --new-session gives the
        # program inside: with autogrouping, the scheduler shares the CPU
        # between sessions first, and this driver's session may hold other
        # work.
        done = subprocess.run(started(argv, NOBODY), cwd=home, env=full, stdin=subprocess.DEVNULL,
                              capture_output=True, check=False, start_new_session=True)
        assert done.returncode == 0, done.stderr[-2000:]
        return done.stdout
    finally:
        shutil.rmtree(home, ignore_errors=True)


def cpu_of_children(fn):
    before = cpu_used()
    start = time.perf_counter()
    out = fn()
    wall = time.perf_counter() - start
    return wall, cpu_used() - before, out


def everyday_rows(variants, rounds):
    """Each variant (name, argv, env) inside and outside, all interleaved;
    one row of the everyday table each. Returns name -> side -> times."""
    wall, cpu, outs = {}, {}, {}
    for name, _, _ in variants:
        for side in ("in", "out"):
            wall[name, side], cpu[name, side], outs[name, side] = [], [], set()
    for _ in range(rounds):
        for name, argv, env in variants:
            inside_env = {"TMPDIR": "/tmp", **env}
            for side, fn in (("in", lambda: inside_run(argv, inside_env)), ("out", lambda: outside_run(argv, env))):
                w, c, out = cpu_of_children(fn)
                wall[name, side].append(w)
                cpu[name, side].append(c)
                outs[name, side].add(out)
    start_in, start_out = (statistics.median(wall[START_ROW, side]) for side in ("in", "out"))
    start_cpu = statistics.median(cpu[START_ROW, "in"]) - statistics.median(cpu[START_ROW, "out"])
    for name, _, _ in variants:
        if name == START_ROW:
            START_COST.append(start_in - start_out)
            continue
        w_in, w_out = wall[name, "in"], wall[name, "out"]
        same = outs[name, "in"] == outs[name, "out"] and len(outs[name, "in"]) == 1
        EVERYDAY_ROWS.append({
            "work_ratio": (statistics.median(w_in) - (start_in - start_out)) / statistics.median(w_out),
            "cpu_work_ratio": (statistics.median(cpu[name, "in"]) - start_cpu) / statistics.median(cpu[name, "out"]),
            "workload": name, "inside": statistics.median(w_in), "outside": statistics.median(w_out),
            "ratio": statistics.median(w_in) / statistics.median(w_out),
            "spread": f"{quartiles(w_in)[0] * 1e3:.0f}..{quartiles(w_in)[2] * 1e3:.0f}/"
                      f"{quartiles(w_out)[0] * 1e3:.0f}..{quartiles(w_out)[2] * 1e3:.0f}",
            "cpu_in": statistics.median(cpu[name, "in"]), "cpu_out": statistics.median(cpu[name, "out"]),
            "same": "yes" if same else "DIFFERS"})
    return wall


def everyday():
    import everyday as ed
    words = [w.strip().lower() for w in args.workloads.split(",") if w.strip()]
    rounds = 3 if args.quick else min(args.rounds, 10)
    print(f"everyday workloads, load average {' '.join(f'{x:.2f}' for x in os.getloadavg())}", flush=True)
    for name, (argv, env) in ed.WORKLOADS.items():
        if words and not any(w in name.lower() for w in words):
            continue
        print(f"everyday: {name}", flush=True)
        # A run of /bin/true beside each, inside and outside: what the start
        # alone costs in the same rounds, to tell it from the work's own.
        variants = [(name, argv, env), (START_ROW, ["/bin/true"], {})]
        warm = name.startswith("matplotlib")
        if warm:
            # The same with the warm read-only cache of doc/programs.md,
            # interleaved with the cold one.
            os.makedirs(ed.WARM_CACHE, exist_ok=True)
            subprocess.run(ed.PREPARE_WARM, env={**os.environ, "MPLCONFIGDIR": ed.WARM_CACHE, "MPLBACKEND": "Agg"},
                           check=True, capture_output=True)
            variants.append((f"{name}, warm cache", *ed.MATPLOTLIB_WARM))
        try:
            wall = everyday_rows(variants, rounds)
        finally:
            if warm:
                shutil.rmtree(os.path.dirname(ed.WARM_CACHE), ignore_errors=True)
        if warm:
            w = f"{name}, warm cache"
            row(f"{name}: inside, warm cache", wall[w, "in"], "ms", "inside, cold", wall[name, "in"], scale=1e3)
            row(f"{name}: outside, warm cache", wall[w, "out"], "ms", "outside, cold", wall[name, "out"], scale=1e3)


def print_everyday():
    if not EVERYDAY_ROWS:
        return
    print(f"\n{'everyday workload':<30} {'inside':>9} {'outside':>9} {'ratio':>6} {'spread in/out (ms)':<22} "
          f"{'CPU in':>8} {'CPU out':>8} {'ratio':>6} {'work':>5} {'same out':<8} target")
    # work: the ratio of wall time, and of CPU, with the start taken off
    for r in EVERYDAY_ROWS:
        met = "met" if r["ratio"] <= 1.05 else "MISSED"
        print(f"{r['workload']:<30} {r['inside'] * 1e3:>6.0f} ms {r['outside'] * 1e3:>6.0f} ms {r['ratio']:>6.2f} "
              f"{r['spread']:<22} {r['cpu_in'] * 1e3:>5.0f} ms {r['cpu_out'] * 1e3:>5.0f} ms "
              f"{r['cpu_in'] / r['cpu_out']:>6.2f} {r['work_ratio']:>5.2f} {r['same']:<8} <= 1.05 {met}"
              f"   CPU work {r['cpu_work_ratio']:.2f}")
    print(f"(work: the ratio with the start taken off, inside minus outside for /bin/true in the same rounds: "
          f"{statistics.median(START_COST) * 1e3:.1f} ms, median over the workloads)")


# 9. The Python library ------------------------------------------------------------
# Pool.run of /bin/true on a slot served as systemd serves it, against the
# C++ client on the same slot; and four slots kept busy by one Pool with
# python3 -c pass, against four bare bubblewraps at a time.

def library():
    import asyncio
    import concurrent.futures

    sys.path.insert(0, os.path.join(HERE, "../python"))
    from slots import slot
    import ostrel_orvo

    client = os.path.join(BIN, "ostrel-run-client")
    with tempfile.TemporaryDirectory(prefix="ostrel-bench-slots-") as d:
        socks = [f"{d}/slot{n}.sock" for n in range(4)]
        procs = [slot(s) for s in socks]
        try:
            one = ostrel_orvo.Pool(socks[:1])
            cpu = {"client": [], "pool": []}  # the orvo's side only: the runner's CPU is the slot's

            def via_client():
                before = resource.getrusage(resource.RUSAGE_CHILDREN)
                subprocess.run([client, "--connect", socks[0], "--", "/bin/true"], check=True)
                after = resource.getrusage(resource.RUSAGE_CHILDREN)
                cpu["client"].append(after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime)

            def via_pool():
                before = time.process_time()
                one.run(["/bin/true"], 10, check=True)
                cpu["pool"].append(time.process_time() - before)

            t = interleave([("client", via_client), ("pool", via_pool)], ROUNDS)
            row("run /bin/true: Pool.run, local slot", t["pool"], "ms", "ostrel-run-client --connect", t["client"],
                1.10, scale=1e3)
            row("  CPU of the orvo's side per run", cpu["pool"], "ms", "ostrel-run-client --connect", cpu["client"],
                scale=1e3)

            four = ostrel_orvo.Pool(socks)
            batch = 8 if args.quick else 40
            py = ["/usr/bin/python3", "-c", "pass"]

            async def through_pool():
                await asyncio.gather(*(four.run_async(py, 10, check=True) for _ in range(batch)))

            workers = concurrent.futures.ThreadPoolExecutor(4)

            def bare_four():
                list(workers.map(lambda _: bare_bwrap_as(py, None), range(batch)))

            def bare_four_nobody():
                list(workers.map(lambda _: bare_bwrap_as(py, NOBODY), range(batch)))

            def clients_four():
                def on_slot(n):
                    for _ in range(batch // 4):
                        subprocess.run([client, "--connect", socks[n], "--", *py], check=True)

                list(workers.map(on_slot, range(4)))

            rounds = 3 if args.quick else 7
            t = interleave([("pool", lambda: asyncio.run(through_pool())), ("bare", bare_four),
                            ("nobody", bare_four_nobody), ("clients", clients_four)], rounds)
            rate = {k: [batch / x for x in v] for k, v in t.items()}
            row("python3 -c pass, 4 slots: one Pool", rate["pool"], "runs/s", "bare bwrap, 4 at a time", rate["bare"],
                0.95, higher_is_better=True)
            row("python3 -c pass, 4 slots: one Pool", rate["pool"], "runs/s", "bwrap as uid 65534, 4",
                rate["nobody"], higher_is_better=True)
            row("python3 -c pass, 4 slots: one Pool", rate["pool"], "runs/s", "4 ostrel-run-clients", rate["clients"],
                higher_is_better=True)

            workers.shutdown()
        finally:
            for proc in procs:
                proc.terminate()
                proc.wait()



# 4. Output streaming ----------------------------------------------------------

DD = ["/bin/dd", "if=/dev/zero", "bs=16384", "count=64", "status=none"]
# A chatty program: 1 MiB, one byte per write.
DD1 = ["/bin/dd", "if=/dev/zero", "bs=1", "count=1048576", "status=none"]


def plain_pipe(argv=DD):
    """The reference: bubblewrap with the runner's options and filter, under
    the identity the runner gives it (uid 65534), into a plain pipe read in
    16 KiB chunks and Base64-encoded."""
    import base64
    fd = os.open(FILTER.name, os.O_RDONLY)
    try:
        proc = subprocess.Popen(started(["/usr/bin/bwrap", *FIXED, "--seccomp", str(fd), "--", *argv], NOBODY),
                                pass_fds=(fd,), stdout=subprocess.PIPE)
    finally:
        os.close(fd)
    total = 0
    while chunk := os.read(proc.stdout.fileno(), 16384):
        total += len(chunk)
        base64.b64encode(chunk)
    assert proc.wait() == 0 and total == 1048576


def output():
    """1 MiB of output through a protocol run and through a plain pipe, and
    /bin/true both ways in the same rounds: the difference is what moving
    the 1 MiB costs, apart from the start. CPU here is the children's and
    this driver's own (the reference encodes Base64 in this process)."""
    def with_self(name, fn):
        def timed_self():
            before = time.process_time()
            fn()
            SELF_CPU.setdefault(name, []).append(time.process_time() - before)
        return timed_self

    SELF_CPU = {}
    # A million writes take seconds: fewer rounds of those.
    for label, argv, target, rounds in (("16 KiB writes", DD, 1.3, ROUNDS), ("1-byte writes", DD1, None, min(ROUNDS, 5))):
        fns = {"protocol": lambda a=argv: protocol_run(a), "pipe": lambda a=argv: plain_pipe(a),
               "protocol true": lambda: protocol_run(["/bin/true"]), "pipe true": lambda: plain_pipe_true()}
        SELF_CPU.clear()
        wrapped = {k: with_self(k, f) for k, f in fns.items()}
        RUNNER_OWN.pop((None, None), None)
        t = interleave(list(wrapped.items()), rounds)
        cpu = {k: [c + s for c, s in zip(CPU[k], SELF_CPU[k])] for k in fns}
        own = RUNNER_OWN[(None, None)]  # protocol and protocol true alternate
        row(f"1 MiB of output in {label}", t["protocol"], "ms", "bwrap | pipe | base64", t["pipe"], target,
            scale=1e3)
        moving = [p - q for p, q in zip(t["protocol"], t["protocol true"])]
        moving_ref = [p - q for p, q in zip(t["pipe"], t["pipe true"])]
        row("  less the start (each minus /bin/true)", moving, "ms", "the same of the pipe", moving_ref, scale=1e3)
        row("  CPU of the run", cpu["protocol"], "ms", "bwrap | pipe | base64", cpu["pipe"], scale=1e3)
        row("  CPU of the runner's own process", [c for c, _ in own[0::2]], "ms", "the same, /bin/true",
            [c for c, _ in own[1::2]], scale=1e3)


def plain_pipe_true():
    fd = os.open(FILTER.name, os.O_RDONLY)
    try:
        subprocess.run(started(["/usr/bin/bwrap", *FIXED, "--seccomp", str(fd), "--", "/bin/true"], NOBODY),
                       pass_fds=(fd,), stdout=subprocess.PIPE, check=True)
    finally:
        os.close(fd)


# 4b. A 10 MiB file in and out -------------------------------------------------

def files_through_runner(data):
    """The file put into /work and brought back, as the orvo does it:
    Base64 frames in, the run, Base64 frames out, decoded."""
    import base64
    ours, theirs = socket.socketpair()
    proc = subprocess.Popen([RUNNER, "--socket-protocol"], stdin=theirs, stdout=theirs)
    theirs.close()
    out = [frame({"argv": ["/bin/true"], "timeout_s": 10, "files_in": {"f": len(data)}, "files_out": ["f"]})]
    for at in range(0, len(data), 131072):
        out.append(frame({"data": base64.b64encode(data[at : at + 131072]).decode(), "file": "f"}))
    ours.sendall(b"".join(out))
    reader, back = FrameReader(), []
    while chunk := ours.recv(1 << 20):
        reader.feed(chunk)
        back += [base64.b64decode(f["data"]) for f in reader.frames() if "file" in f]
    ours.close()
    assert proc.wait() == 0 and sum(map(len, back)) == len(data)


def files_through_pipes(data):
    """The same bytes through bubblewrap's standard input into /work and
    back out of its standard output, Base64 on the orvo's side as well."""
    import base64
    proc = subprocess.Popen(["/usr/bin/bwrap", *FIXED, "--", "/bin/sh", "-c", "cat > f && cat f"],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    proc.stdin.write(base64.b64decode(base64.b64encode(data)))
    proc.stdin.close()
    total = 0
    while chunk := os.read(proc.stdout.fileno(), 131072):
        base64.b64encode(chunk)
        total += len(chunk)
    assert proc.wait() == 0 and total == len(data)


# 4c. Files through the library, end to end ------------------------------------
# ostrel_orvo's encoding, the frames, the runner's intake and collection,
# the library's decoding: against the same bytes through bare bubblewrap's
# standard input and output, with the same options; and the cost of files
# on a run that does nothing.

def big_through_library(data):
    r = ostrel_orvo.run(["/bin/true"], 20, files={"f": data}, collect=["f"], runner=RUNNER)
    assert len(r.files["f"]) == len(data)


def big_through_cat(data):
    proc = subprocess.Popen(["/usr/bin/bwrap", *FIXED, "--", "/bin/cat"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    out, _ = proc.communicate(data)
    assert proc.returncode == 0 and len(out) == len(data)


def files():
    ten, big = os.urandom(10 * 1048576), os.urandom(32 * 1048576)
    t = interleave([("files", lambda: files_through_runner(ten)), ("pipes", lambda: files_through_pipes(ten))],
                   ROUNDS)
    row("10 MiB file in and out (files frames)", t["files"], "ms", "bwrap stdin/stdout", t["pipes"], 3, scale=1e3)
    row("  as throughput, both ways", [20 / x for x in t["files"]], "MiB/s", "bwrap stdin/stdout",
        [20 / x for x in t["pipes"]], 1 / 3, higher_is_better=True)
    t = interleave([("library", lambda: big_through_library(big)), ("cat", lambda: big_through_cat(big))], ROUNDS)
    row("32 MiB file in and out, ostrel_orvo.run", t["library"], "ms", "bwrap stdin/stdout (cat)", t["cat"], 1.3,
        scale=1e3)
    t = interleave([("files", lambda: ostrel_orvo.run(["/bin/true"], 10, files={"in.txt": b"x"}, collect=["in.txt"],
                                                      runner=RUNNER)),
                    ("none", lambda: ostrel_orvo.run(["/bin/true"], 10, runner=RUNNER))], ROUNDS)
    row("run /bin/true, one small file in and out", t["files"], "ms", "the same without files", t["none"], 1.10,
        scale=1e3)


# 11. Scarce slots, several replicas ----------------------------------------------
# 16 slots on 4 simulated hosts (an sshd per loopback address, 127.0.0.2 to
# 127.0.0.5; host k serves slots 4k to 4k+3), each slot served with the
# units' one-connection rule; 3 replicas of a service (processes of
# bench/replica.py), each with its own Pool over the 16 slots and 8 users
# making runs of `sleep 0.5` back to back. Today's Pool, which learns that a
# slot is busy when it drops the connection, against the Pool with leases in
# a redis-server of the bench's own, alternating in each round. Then one
# Pool alone on 4 local slots with 8 users, releasing a slot at the result
# (as before) or once the runner has closed its end; and what a lease adds
# to a run of /bin/true on a free local slot.

def percentile(xs, q):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(q * len(xs)))]


def replicas():
    import asyncio

    from slots import ThrowawayRedis, slot, throwaway_sshd
    from ostrel_orvo.leases import RedisLeases

    rounds = 1 if args.quick else 3
    runs = 3 if args.quick else 6
    hosts = [f"127.0.0.{k + 2}" for k in range(4)]
    with tempfile.TemporaryDirectory(prefix="ostrel-bench-replicas-") as d, throwaway_sshd(hosts) as (ssh, port, _), \
            ThrowawayRedis(d) as redis:
        socks = [f"{d}/slot{n}.sock" for n in range(16)]
        logs = [open(f"{d}/slot{n}.log", "w") for n in range(16)]
        procs = [slot(s, log) for s, log in zip(socks, logs)]
        remote = [f"ssh://root@{hosts[n // 4]}:{port}/{n}" for n in range(16)]

        def drops():
            return sum(open(f"{d}/slot{n}.log").read().count("busy, dropped") for n in range(16))

        def shape(slots, replicas, group=None, extra=()):
            if group:
                RedisLeases(redis.url, group=group).publish(slots)
            cmd = [sys.executable, os.path.join(HERE, "replica.py"), "--slots", json.dumps(slots), "--ssh",
                   json.dumps(ssh), "--remote-socket", f"{d}/slot{{}}.sock", "--runs", str(runs), *extra]
            if group:
                cmd += ["--redis", redis.url, "--group", group]
            ps = [subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
                  for _ in range(replicas)]
            for p in ps:
                assert p.stdout.readline() == "ready\n"
            before = drops()
            start = time.monotonic()
            for p in ps:
                p.stdin.write("go\n")
                p.stdin.flush()
            outs = [json.loads(p.stdout.readline()) for p in ps]
            wall = time.monotonic() - start
            for p in ps:
                p.wait(timeout=60)
            times = [t for o in outs for t in o["times"]]
            return {"rate": len(times) / wall, "p50": statistics.median(times), "p95": percentile(times, 0.95),
                    "p99": percentile(times, 0.99), "drops": (drops() - before) / len(times)}

        try:
            got = {k: [] for k in ("today", "leased", "before", "after")}
            for r in range(rounds):
                got["today"].append(shape(remote, 3))
                got["leased"].append(shape(remote, 3, group=f"bench{r}"))
                got["before"].append(shape(socks[:4], 1, extra=["--no-settle"]))
                got["after"].append(shape(socks[:4], 1))

            plain = ostrel_orvo.Pool(socks[:1])
            leases = RedisLeases(redis.url, group="cost")
            leases.publish(socks[:1])
            leased = ostrel_orvo.Pool(socks[:1], leases=leases)
            t = interleave([("plain", lambda: plain.run(["/bin/true"], 10, check=True)),
                            ("leased", lambda: leased.run(["/bin/true"], 10, check=True))], ROUNDS)

            # The lease alone, as a run takes and gives it: from the run's
            # event loop through the pool's thread to Redis and back.
            async def lease_once():
                start = time.perf_counter()
                lease = await leased._take_lease(leases, 0)
                assert lease is not None
                leased._give_now(leases, lease)
                return time.perf_counter() - start

            async def lease_many():
                return [await lease_once() for _ in range(10 * ROUNDS)]

            lease_times = asyncio.run(lease_many())
        finally:
            for proc in procs:
                proc.terminate()
                proc.wait()
            for log in logs:
                log.close()

    def of(name, key):
        return [x[key] for x in got[name]]

    label = "16 ssh slots, 3 replicas x 8 users, sleep 0.5"
    print(f"\n{label}: runs/s, p50/p95/p99 s, dropped connections per run, per round", flush=True)
    for name in got:
        print(f"  {name:<7} " + "  ".join(f"{x['rate']:.1f} {x['p50']:.2f}/{x['p95']:.2f}/{x['p99']:.2f} "
                                          f"{x['drops']:.2f}" for x in got[name]))
    row("scarce: leased Pool, throughput", of("leased", "rate"), "runs/s", "today's Pool", of("today", "rate"),
        1.25, higher_is_better=True)
    row("scarce: leased Pool, p99 of a run", of("leased", "p99"), "s", "today's Pool", of("today", "p99"), 0.5)
    row("scarce: leased Pool, p95 of a run", of("leased", "p95"), "s", "today's Pool", of("today", "p95"))
    row("scarce: leased Pool, drops per run", of("leased", "drops"), "drops", "today's Pool", of("today", "drops"))
    row("scarce: today's Pool, drops per run", of("today", "drops"), "drops")
    row("one Pool, 4 slots, 8 users: throughput", of("after", "rate"), "runs/s", "release at the result",
        of("before", "rate"), higher_is_better=True)
    row("one Pool, 4 slots, 8 users: p95 of a run", of("after", "p95"), "s", "release at the result",
        of("before", "p95"))
    row("one Pool, 4 slots, 8 users: drops per run", of("after", "drops"), "drops", "release at the result",
        of("before", "drops"))
    row("run /bin/true: leased Pool, local slot", t["leased"], "ms", "Pool without leases", t["plain"], scale=1e3)
    lo, med, hi = quartiles([x * 1e3 for x in lease_times])
    rows.append({"figure": "  a lease taken and given back", "median": med, "spread": f"{lo:.3g}..{hi:.3g}",
                 "unit": "ms", "target": "<= 5 ms", "met": med <= 5})


if args.replicas_only:
    replicas()
    print_tables()
    sys.exit(0)
if args.everyday_only:
    everyday()
    print_tables()
    sys.exit(0)
if args.library_only:
    library()
    print_tables()
    sys.exit(0)
if args.output_only:
    output()
    print_tables()
    sys.exit(0)
if args.files_only:
    files()
    print_tables()
    sys.exit(0)
def helper_cost():
    """The entry helper's exec in front of the program, by CPU clocks."""
    enter = os.path.join(BIN, "ostrel-run-enter")

    report = os.open("/dev/null", os.O_WRONLY)  # the helper's report descriptor, on both sides

    def run(argv):
        subprocess.run(started(argv, None), check=True, stdout=subprocess.DEVNULL, pass_fds=(report,))

    try:
        interleave([("direct", lambda: run(["/bin/true"])),
                    ("helper", lambda: run([enter, str(report), "/bin/true"]))], ROUNDS * 2)
    finally:
        os.close(report)
    extra = [h - d for h, d in zip(CPU["helper"], CPU["direct"])]
    row("entry helper: CPU of its exec (paired)", extra, "ms", scale=1e3)


helper_cost()
run_overhead("/bin/true", ["/bin/true"])
if args.start_only:
    run_overhead("python3", ["/usr/bin/python3", "-c", "print(1)"])
    finish()
t = interleave([
    ("bwrap", lambda: bare_bwrap(["/bin/true"])),
    ("nofilter", lambda: bare_bwrap(["/bin/true"], filter_file=None)),
    ("allowall", lambda: bare_bwrap(["/bin/true"], filter_file=ALLOW_ALL)),
], ROUNDS)
row("run /bin/true: bare bwrap, no filter", t["nofilter"], "ms", "bare bwrap + filter", t["bwrap"], scale=1e3)
row("run /bin/true: bare bwrap, allow-all filter", t["allowall"], "ms", "bare bwrap + filter", t["bwrap"], scale=1e3)
run_overhead("python3", ["/usr/bin/python3", "-c", "print(1)"])

# The resource report costs nothing a run that does not ask for it can see.
def protocol_with_usage(usage):
    ours, theirs = socket.socketpair()
    proc = subprocess.Popen([RUNNER, "--socket-protocol"], stdin=theirs, stdout=theirs)
    theirs.close()
    request = {"argv": ["/bin/true"], "timeout_s": 10}
    if usage:
        request["usage"] = True
    ours.sendall(frame(request))
    while ours.recv(1 << 20):
        pass
    ours.close()
    assert proc.wait() == 0


t = interleave([("plain", lambda: protocol_with_usage(False)), ("usage", lambda: protocol_with_usage(True))], ROUNDS)
row("run /bin/true: protocol run with usage", t["usage"], "ms", "protocol run without", t["plain"], scale=1e3)

# 8. A slot on another host, through ssh ----------------------------------------
# The same slot, served as systemd serves it, reached through a throwaway
# sshd on loopback (one master connection, a channel per run) and directly.

def through_ssh():
    sys.path.insert(0, os.path.join(HERE, "../python"))
    from slots import slot, throwaway_sshd
    import ostrel_orvo

    with throwaway_sshd() as (ssh, port, _), tempfile.TemporaryDirectory(prefix="ostrel-bench-slot-") as d:
        proc = slot(f"{d}/slot0.sock")
        try:
            local = ostrel_orvo.Pool([f"{d}/slot0.sock"])
            remote = ostrel_orvo.Pool([f"ssh://root@127.0.0.1:{port}/0"], ssh=ssh, remote_socket=f"{d}/slot{{}}.sock")
            with remote:
                first = [timed(lambda: remote.run(["/bin/true"], 10, check=True))]
                t = interleave([("local", lambda: local.run(["/bin/true"], 10, check=True)),
                                ("ssh", lambda: remote.run(["/bin/true"], 10, check=True))], ROUNDS)
        finally:
            proc.terminate()
            proc.wait()
    row("run /bin/true: ssh slot, first (handshake)", first, "ms", scale=1e3)
    row("run /bin/true: ssh slot, later runs", t["ssh"], "ms", "local slot", t["local"], scale=1e3)


through_ssh()


library()

replicas()

everyday()

# 2 and 7. In-process pieces (Google Benchmark) --------------------------------

micro = json.loads(subprocess.check_output(
    [os.path.join(BIN, "micro_bench"), "--benchmark_format=json", "--benchmark_min_time=0.2"],
    stderr=subprocess.DEVNULL))
for b in micro["benchmarks"]:
    unit = b["time_unit"]
    line = {"figure": b["name"], "median": b["real_time"], "spread": "", "unit": unit + "/op"}
    if "bytes_per_second" in b:
        line["spread"] = f"{b['bytes_per_second'] / 1e9:.2f} GB/s"
        if b["name"].startswith("BM_Base64"):
            line.update(target=">= 1 GB/s", met=b["bytes_per_second"] >= 1e9)
    rows.append(line)

# 3. Tool call round trips -----------------------------------------------------

CALLER = textwrap.dedent(
    """
    import json, os, socket, struct, sys, time
    path, nonce, calls, inflight = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    s = socket.socket(socket.AF_UNIX); s.connect(path)
    def send(o):
        p = json.dumps(o).encode(); s.sendall(struct.pack(">I", len(p)) + p)
    buf = b""
    def recv():
        global buf
        while True:
            if len(buf) >= 4:
                n = struct.unpack(">I", buf[:4])[0]
                if len(buf) >= 4 + n:
                    o = json.loads(buf[4:4 + n]); buf = buf[4 + n:]; return o
            buf += s.recv(65536)
    send({"hello": {"nonce": nonce}}); recv()
    start = time.perf_counter(); sent = done = 0
    while done < calls:
        while sent < calls and sent - done < inflight:
            send({"tool_call": {"call_id": "c%d" % sent, "tool": "t", "args": {"i": sent}}}); sent += 1
        recv(); done += 1
    print(calls / (time.perf_counter() - start))
    """
)


def answer(f):
    if "hello" in f:
        return {"hello": "ok"}
    call = f["tool_call"]
    return {"tool_result": {"call_id": call["call_id"], "ok": True, "result": call["args"]}}


def calls_through_runner(calls, inflight):
    proc, end = spawn()
    # The nonce is known only inside: a shell passes it on.
    shell = 'exec /usr/bin/python3 -c "$0" /run/ostrel/tools.sock "$OSTREL_TOOL_NONCE" "$1" "$2"'
    request = {"argv": ["/bin/sh", "-c", shell, CALLER, str(calls), str(inflight)], "timeout_s": 50, "tools": True}
    r = drive(proc, end, request, handler=lambda call: answer({"tool_call": call}))
    assert r.result["tool_calls"] == calls, r.frames[-1]
    return float(r.out)


def calls_through_echo(calls, inflight):
    """The same exchange over two plain Unix-socket hops: program -> a
    forwarder -> the orvo's answerer, and back. No sandbox, no checks."""
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "echo.sock")
        listener = socket.socket(socket.AF_UNIX)
        listener.bind(path)
        listener.listen(1)
        hop2_a, hop2_b = socket.socketpair()

        def forwarder():
            conn, _ = listener.accept()
            pairs = {conn: hop2_a, hop2_a: conn}
            while True:
                ready, _, _ = select.select(list(pairs), [], [])
                for s in ready:
                    data = s.recv(65536)
                    if not data:
                        return
                    pairs[s].sendall(data)

        def orvo():
            reader = FrameReader()
            while data := hop2_b.recv(65536):
                reader.feed(data)
                for f in reader.frames():
                    hop2_b.sendall(frame(answer(f)))

        threads = [threading.Thread(target=forwarder, daemon=True), threading.Thread(target=orvo, daemon=True)]
        for th in threads:
            th.start()
        out = subprocess.check_output(["/usr/bin/python3", "-c", CALLER, path, "x", str(calls), str(inflight)])
        hop2_a.close()
        return float(out)


for inflight in (1, 4):
    runner_rates, echo_rates = [], []
    for _ in range(3 if args.quick else 5):
        runner_rates.append(calls_through_runner(2000, inflight))
        echo_rates.append(calls_through_echo(2000, inflight))
    row(f"tool calls/s, {inflight} in flight", runner_rates, "calls/s", "two-hop Unix echo", echo_rates, 0.5,
        higher_is_better=True)

output()

files()

# 5. System calls inside the sandbox ---------------------------------------------

def loop_ns(how):
    # The loop program sits in the build tree; a private mount namespace
    # binds it below /usr, where the sandbox can see it.
    inner = ["/usr/local/src/getppid_loop", "10000000"]
    fds = ()
    if how == "runner":
        cmd = f'exec "{RUNNER}" -- "$@"'
    else:
        cmd = 'exec /usr/bin/bwrap "$@"'
        if how == "allow-all":
            fd = os.open(ALLOW_ALL.name, os.O_RDONLY)
            fds = (fd,)
            inner = ["--seccomp", str(fd), "--", *inner]
        else:
            inner = ["--", *inner]
        inner = [*FIXED, *inner]
    try:
        out = subprocess.check_output(["unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                                       f'mount --bind "{BIN}" /usr/local/src && {cmd}', "sh", *inner], pass_fds=fds)
    finally:
        for fd in fds:
            os.close(fd)
    return float(out)


loops = {"runner": [], "none": [], "allow-all": []}
for _ in range(3 if args.quick else 7):
    for how in loops:
        loops[how].append(loop_ns(how))
row("getppid x 10M under the filter", loops["runner"], "ns/call", "bwrap, no filter", loops["none"], 1.05)
row("getppid x 10M, allow-all filter", loops["allow-all"], "ns/call", "bwrap, no filter", loops["none"])

# 6. Memory ------------------------------------------------------------------

MEMPROG = textwrap.dedent(
    """
    import os, ostrel
    for i in range(200):
        ostrel.call("t", i=i, pad="p" * 2000)
    os.write(1, b"x" * 2097152)
    """
)
peaks = []
for _ in range(3):
    proc, end = spawn()
    peak = [0]

    def sample(f, end):
        try:
            with open(f"/proc/{proc.pid}/status") as st:
                peak[0] = max(peak[0], int(next(l for l in st if l.startswith("VmHWM")).split()[1]))
        except (OSError, StopIteration):
            pass

    r = drive(proc, end, {"argv": ["/usr/bin/python3", "-c", MEMPROG], "timeout_s": 30, "tools": True,
                          "stub_python": STUB}, handler=lambda call: answer({"tool_call": call}), on_frame=sample)
    assert r.result["truncated"] and r.result["tool_calls"] == 200
    peaks.append(peak[0] / 1024)
rows.append({"figure": "runner peak RSS, tools + full output", "median": statistics.median(peaks),
             "spread": f"{min(peaks):.3g}..{max(peaks):.3g}", "unit": "MiB", "target": "<= 8 MiB",
             "met": max(peaks) <= 8})

finish()
