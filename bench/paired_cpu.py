"""Paired CPU of a --socket-protocol run of /bin/true, two runner binaries
interleaved (A B, B A, ...), as root and as uid 65534: the runner's user +
system time and that of everything it waited for (wait4's rusage).

    /usr/bin/python3 bench/paired_cpu.py BEFORE/ostrel-run-exec AFTER/ostrel-run-exec ROUNDS
"""
import os, socket, statistics, struct, subprocess, sys, json
old, new, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
REQ = json.dumps({"argv": ["/bin/true"], "timeout_s": 5}).encode()
def cpu(binary, wrapper):
    a, b = socket.socketpair()
    p = subprocess.Popen(wrapper + [binary, "--socket-protocol"], stdin=b, stdout=b, stderr=subprocess.DEVNULL)
    b.close()
    a.sendall(struct.pack(">I", len(REQ)) + REQ)
    while a.recv(65536):
        pass
    _, status, ru = os.wait4(p.pid, 0)
    p.returncode = 0
    a.close()
    assert os.waitstatus_to_exitcode(status) == 0
    return (ru.ru_utime + ru.ru_stime) * 1000
for name, wrapper in (("root", []), ("uid 65534", ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"])):
    a, b = [], []
    l0 = os.getloadavg()[0]
    for i in range(rounds):
        pair = [(old, a), (new, b)] if i % 2 else [(new, b), (old, a)]
        for binary, into in pair:
            into.append(cpu(binary, wrapper))
    d = [y - x for x, y in zip(a, b)]
    q = statistics.quantiles(d, n=4)
    print(f"{name}: before {statistics.median(a):.2f} ms, after {statistics.median(b):.2f} ms, "
          f"pair differences median {statistics.median(d):+.2f} ms (p25 {q[0]:+.2f}, p75 {q[2]:+.2f}); "
          f"load {l0:.1f} -> {os.getloadavg()[0]:.1f}")
