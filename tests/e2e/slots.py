"""Slots for the library's tests and the bench: one served as the units
serve it, and a throwaway sshd on loopback to reach slots through."""
import contextlib
import os
import socket
import subprocess
import tempfile
import time

from orvo import RUNNER, SOURCE

SSHD_LIFETIME_S = 300  # the sshd ends by itself even if its caller is killed

SLOT_SERVER = os.path.join(SOURCE, "scripts/slot-server")


def slot(path, log=subprocess.DEVNULL):
    """A slot as the units serve it: one runner per accepted connection, a
    second connection dropped while it runs. `log` gets the runners' journal
    lines and the server's own."""
    proc = subprocess.Popen([SLOT_SERVER, path, RUNNER, "--socket-protocol"], stderr=log)
    deadline = time.monotonic() + 10
    while not os.path.exists(path):  # it exists once the server listens
        if proc.poll() is not None or time.monotonic() > deadline:
            raise RuntimeError(f"the slot server for {path} did not start")
        time.sleep(0.01)
    return proc


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def keygen(path):
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(path)], check=True, timeout=30)


@contextlib.contextmanager
def throwaway_sshd(addresses=("127.0.0.1",)):
    """(ssh command, port, sshd log path) of an sshd on a free loopback port
    with its own host key, accepting one throwaway client key for root: one
    sshd per address (such as 127.0.0.2, a host of its own), all on that
    port, the log the first one's."""
    with tempfile.TemporaryDirectory(prefix="ostrel-sshd-") as d:
        keygen(f"{d}/host_key")
        keygen(f"{d}/id")
        with open(f"{d}/id.pub") as f, open(f"{d}/authorized_keys", "w") as out:
            out.write(f.read())
        port = free_port()
        with open(f"{d}/host_key.pub") as f:
            host_key = f.read()
        with open(f"{d}/known_hosts", "w") as out:
            for address in addresses:
                out.write(f"[{address}]:{port} {host_key}")
        with open(f"{d}/ssh_config", "w") as f:
            f.write(f"Host *\n  IdentityFile {d}/id\n  IdentitiesOnly yes\n  UserKnownHostsFile {d}/known_hosts\n"
                    "  StrictHostKeyChecking yes\n")
        os.makedirs("/run/sshd", mode=0o755, exist_ok=True)  # sshd's privilege separation directory
        with contextlib.ExitStack() as stack:
            logs = []
            for n, address in enumerate(addresses):
                # Every setting it relies on, so that no system file bites.
                with open(f"{d}/sshd_config{n}", "w") as f:
                    f.write(f"ListenAddress {address}\nPort {port}\nHostKey {d}/host_key\n"
                            f"AuthorizedKeysFile {d}/authorized_keys\nStrictModes no\nUsePAM no\n"
                            "PermitRootLogin prohibit-password\nPubkeyAuthentication yes\n"
                            "PasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                            "AllowStreamLocalForwarding yes\nPidFile none\n")
                log_path = f"{d}/sshd{n}.log"
                with open(log_path, "w") as log:
                    sshd = subprocess.Popen(["timeout", "-k", "5", str(SSHD_LIFETIME_S), "/usr/sbin/sshd", "-D", "-e",
                                             "-f", f"{d}/sshd_config{n}"], stdout=log, stderr=log,
                                            stdin=subprocess.DEVNULL)
                stack.callback(sshd.wait, timeout=10)
                stack.callback(sshd.terminate)
                deadline = time.monotonic() + 10
                while "Server listening" not in open(log_path).read():
                    if sshd.poll() is not None or time.monotonic() > deadline:
                        raise RuntimeError("sshd did not start: " + open(log_path).read())
                    time.sleep(0.02)
                logs.append(log_path)
            yield ["ssh", "-F", f"{d}/ssh_config"], port, logs[0]


def _die_with_parent():
    import ctypes
    import signal
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


class ThrowawayRedis:
    """A redis-server of its own on a free loopback port, keeping nothing on
    disk, in `directory`; it dies with the process that started it, and
    start() after stop() brings it back empty on the same port."""

    def __init__(self, directory):
        self.directory = str(directory)
        self.port = free_port()
        self.url = f"redis://127.0.0.1:{self.port}/0"
        self.proc = None

    def start(self):
        log = open(os.path.join(self.directory, "redis.log"), "a")
        self.proc = subprocess.Popen(
            ["redis-server", "--bind", "127.0.0.1", "--port", str(self.port), "--save", "", "--appendonly", "no",
             "--dir", self.directory, "--daemonize", "no"],
            stdout=log, stderr=log, stdin=subprocess.DEVNULL, preexec_fn=_die_with_parent)
        log.close()
        deadline = time.monotonic() + 10
        while True:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1) as s:
                    s.sendall(b"PING\r\n")
                    if s.recv(16).startswith(b"+PONG"):
                        return self
            except OSError:
                pass
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("redis-server did not start: " + open(os.path.join(self.directory,
                                                                                     "redis.log")).read())
            time.sleep(0.02)

    def stop(self):
        if self.proc is not None:
            self.proc.kill()
            self.proc.wait(timeout=10)
            self.proc = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
