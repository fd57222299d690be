"""Slots of other hosts through OpenSSH: ssh://[user@]host[:port]/N.

One master connection per host (ControlMaster, with the user's own ssh
configuration and keys) forwards a local Unix socket to each remote slot
socket; every run is then one more channel on that connection, with no
handshake of its own. The master is OpenSSH's: it lives in the background
until 60 s after its last channel closed (ControlPersist), so it ends by
itself when its orvo dies, and Pool.close() ends it at once."""
import hashlib
import os
import re
import shutil
import subprocess
import tempfile
import threading
from dataclasses import dataclass
from typing import Callable, Optional, Sequence

REMOTE_SOCKET = "/run/ostrel-run-{}.sock"
PERSIST_S = 60  #: how long a master outlives its last channel
SETUP_S = 30  #: bound on ending a master

_SLOT = re.compile(r"ssh://(?:(?P<user>[A-Za-z0-9._][A-Za-z0-9._-]*)@)?"
                   r"(?P<host>\[[0-9A-Fa-f:.]+\]|[A-Za-z0-9_][A-Za-z0-9._-]*)"
                   r"(?::(?P<port>[0-9]{1,5}))?/(?P<n>[0-9]{1,3})")


@dataclass(frozen=True)
class SshSlot:
    """Slot `n` of a host reached through ssh."""

    user: Optional[str]
    host: str
    port: Optional[int]
    n: int

    @property
    def destination(self) -> list[str]:
        """The ssh arguments that name the host."""
        args: list[str] = []
        if self.port is not None:
            args += ["-p", str(self.port)]
        if self.user is not None:
            args += ["-l", self.user]
        return args + ["--", self.host.strip("[]")]

    def __str__(self) -> str:
        user = f"{self.user}@" if self.user else ""
        port = f":{self.port}" if self.port is not None else ""
        return f"ssh://{user}{self.host}{port}/{self.n}"


def parse_slot(address: object) -> Optional[SshSlot]:
    """An SshSlot for an "ssh://" address, None for a local socket path;
    ValueError for a malformed one."""
    if not isinstance(address, str):
        raise ValueError(f"slot {address!r}: a socket path or ssh://[user@]host[:port]/N")
    if not address.startswith("ssh://"):
        return None
    m = _SLOT.fullmatch(address)
    if not m or (m["port"] is not None and not 1 <= int(m["port"]) <= 65535):
        raise ValueError(f"slot {address!r}: not ssh://[user@]host[:port]/N")
    return SshSlot(m["user"], m["host"], None if m["port"] is None else int(m["port"]), int(m["n"]))


class SshError(OSError):
    """A master connection could not be set up; the text is ssh's."""


class Masters:
    """The master connections of one pool and their forwarded sockets, in
    a private directory. Safe to use from several threads."""

    def __init__(self, ssh: Sequence[str] = ("ssh",), remote_socket: str = REMOTE_SOCKET) -> None:
        self.ssh = list(ssh)
        self.remote_socket = remote_socket
        self._dir: Optional[str] = None
        self._lock = threading.Lock()
        self._host_locks: dict[tuple[Optional[str], str, Optional[int]], threading.Lock] = {}
        self._started: set[tuple[Optional[str], str, Optional[int]]] = set()

    def _path(self, name: str) -> str:
        with self._lock:
            if self._dir is None:
                self._dir = tempfile.mkdtemp(prefix="ostrel-ssh-")
            return os.path.join(self._dir, hashlib.sha256(name.encode()).hexdigest()[:16])

    def local_path(self, slot: SshSlot) -> str:
        """Where this pool's forwarding of `slot` listens (it may be down)."""
        return self._path(str(slot)) + ".sock"

    def control_path(self, slot: SshSlot) -> str:
        """The control socket of the master to `slot`'s host."""
        return self._path(str(SshSlot(slot.user, slot.host, slot.port, 0))) + ".ctl"

    def _ssh(self, args: list[str], slot: SshSlot, timeout: float, control: Optional[str] = None) -> tuple[int, str]:
        p = subprocess.run(self.ssh + ["-o", "BatchMode=yes", "-o", f"ControlPath={control or self.control_path(slot)}"]
                           + args + slot.destination, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE, timeout=timeout)
        return p.returncode, p.stderr.decode(errors="replace").strip()

    def connect(self, slot: SshSlot, others: Sequence[SshSlot], timeout: Callable[[], float]) -> str:
        """(Re)makes the master to `slot`'s host and forwards every slot of
        `others` on that host; each ssh step within `timeout()` seconds.
        SshError when ssh fails or takes longer. A master that is gone (it
        ended after a quiet minute, or was killed and left its control
        socket) is replaced, once."""
        path = self.local_path(slot)
        control = self.control_path(slot)
        key = (slot.user, slot.host, slot.port)
        with self._lock:
            host_lock = self._host_locks.setdefault(key, threading.Lock())
        with host_lock:
            step = timeout()
            try:
                if self._ssh(["-O", "check"], slot, step)[0] != 0:
                    # No master answers: a socket left by a killed one would
                    # make ssh skip being the master and hang as a plain
                    # connection.
                    try:
                        os.unlink(control)
                    except FileNotFoundError:
                        pass
                    # Backgrounds itself once the host has accepted us, so
                    # this returns with the master up or with ssh's reason.
                    step = timeout()
                    rc, text = self._ssh(["-o", "ControlMaster=yes", "-o", f"ControlPersist={PERSIST_S}",
                                          "-o", "ExitOnForwardFailure=yes", "-o", "StreamLocalBindUnlink=yes",
                                          "-N"], slot, step)
                    if rc != 0:
                        raise SshError(f"ssh: {text or f'status {rc}'}")
                with self._lock:
                    self._started.add(key)
                forwards = []
                for s in others:
                    if (s.user, s.host, s.port) == key:
                        forwards += ["-L", f"{self.local_path(s)}:{self.remote_socket.format(s.n)}"]
                step = timeout()
                rc, text = self._ssh(["-O", "forward"] + forwards, slot, step)
                if rc != 0:
                    raise SshError(f"ssh -O forward: {text or f'status {rc}'}")
            except subprocess.TimeoutExpired:
                raise SshError(f"ssh took more than {round(step, 1):g} s") from None
        return path

    def close(self) -> None:
        """Ends the masters this pool started and removes its sockets."""
        with self._lock:
            started, self._started = self._started, set()
        for user, host, port in started:
            slot = SshSlot(user, host, port, 0)
            try:
                self._ssh(["-O", "exit"], slot, SETUP_S)
            except (OSError, subprocess.TimeoutExpired):
                pass  # ControlPersist ends it within a minute
        with self._lock:
            directory, self._dir = self._dir, None
        if directory is not None:
            shutil.rmtree(directory, ignore_errors=True)
