"""Slot leases in Redis: one view of the free slots for every replica of a
service, so that a run goes to a slot no other replica's run holds.

    from ostrel_orvo.leases import RedisLeases       # needs python3-redis
    leases = RedisLeases("redis://broker:6379/0", group="ostrel", lease_s=30)
    leases.publish(slots)
    pool = ostrel_orvo.Pool(slots, leases=leases, queue_s=20)

The slots live in one Redis stream, `<group>:slots`, one entry per slot,
read through the consumer group `<group>`: an entry not yet delivered is a
free slot, an entry pending for a consumer (a replica: `holder`) is a
leased one. Taking a slot is a blocking XREADGROUP, so waiting replicas are
served first come, first served; the holder renews its lease (XCLAIM of the
entry to itself) while its run goes on, and gives it back (the entry
acknowledged and deleted, a new one added at the end) once the runner has
closed the connection. An entry whose holder stopped renewing for `lease_s`
seconds (a replica that died or lost Redis) is taken back by any waiting
replica with XAUTOCLAIM and put back as free. The set `<group>:listed`
holds the published slots: a lease given back for a slot no longer listed
is dropped.

A lease is a hint, not a lock: the slot's one-connection rule stays the
judge. A lost or doubled lease costs a dropped connection, which the Pool
handles as it handles any busy slot, never a broken or repeated run."""
import importlib
import os
import secrets
import socket
import threading
import time
import urllib.parse
from typing import Any, Optional, Protocol, Sequence

from .client import LOG, LeasesUnreachable
from .pool import Lease

try:
    _redis: Any = importlib.import_module("redis")
except ImportError as e:
    raise ImportError("ostrel_orvo.leases needs the Redis client: apt-get install python3-redis") from e

BLOCK_S = 1.0  #: the longest single blocking read; a wait is made of these
CONNECT_S = 2.0  #: bound on connecting to Redis
COMMAND_S = 5.0  #: bound on one command's answer

# Every change of the stream and the listed set is one script, so that no
# other replica sees half of it.
_PUBLISH = """
local stream, listed, group = KEYS[1], KEYS[2], ARGV[1]
local want = {}
redis.call('DEL', listed)
for i = 2, #ARGV do
  want[ARGV[i]] = true
  redis.call('SADD', listed, ARGV[i])
end
local present = {}
for _, e in ipairs(redis.call('XRANGE', stream, '-', '+')) do
  local id, slot = e[1], e[2][2]
  local held = #redis.call('XPENDING', stream, group, id, id, 1) > 0
  if want[slot] and not present[slot] then
    present[slot] = true
  elseif not held then
    redis.call('XDEL', stream, id)
  end
end
local added = 0
for i = 2, #ARGV do
  if not present[ARGV[i]] then
    redis.call('XADD', stream, '*', 'slot', ARGV[i])
    present[ARGV[i]] = true
    added = added + 1
  end
end
return added
"""

_HELD_BY = """
local p = redis.call('XPENDING', KEYS[1], ARGV[1], ARGV[3], ARGV[3], 1)
if #p == 0 or p[1][2] ~= ARGV[2] then return 0 end
"""

_RENEW = _HELD_BY + """
redis.call('XCLAIM', KEYS[1], ARGV[1], ARGV[2], 0, ARGV[3], 'JUSTID')
return 1
"""

_GIVE = _HELD_BY + """
redis.call('XACK', KEYS[1], ARGV[1], ARGV[3])
redis.call('XDEL', KEYS[1], ARGV[3])
if redis.call('SISMEMBER', KEYS[2], ARGV[4]) == 1 then
  redis.call('XADD', KEYS[1], '*', 'slot', ARGV[4])
end
return 1
"""

_RECLAIM = """
local stream, listed, group = KEYS[1], KEYS[2], ARGV[1]
local start, n = '0-0', 0
repeat
  local r = redis.call('XAUTOCLAIM', stream, group, ARGV[2], ARGV[3], start, 'COUNT', 100)
  start = r[1]
  for _, e in ipairs(r[2]) do
    local id, slot = e[1], e[2][2]
    redis.call('XACK', stream, group, id)
    redis.call('XDEL', stream, id)
    if redis.call('SISMEMBER', listed, slot) == 1 then
      redis.call('XADD', stream, '*', 'slot', slot)
      n = n + 1
    end
  end
until start == '0-0'
return n
"""


class _Script(Protocol):
    def __call__(self, keys: Sequence[str], args: Sequence[object]) -> Any: ...


class _Client(Protocol):
    """What this module uses of redis.Redis (python3-redis has no type
    information of its own)."""

    def register_script(self, script: str) -> _Script: ...

    def xgroup_create(self, name: str, groupname: str, id: str, mkstream: bool) -> Any: ...

    def xreadgroup(self, groupname: str, consumername: str, streams: dict[str, str], count: int,
                   block: Optional[int]) -> Any: ...

    def close(self) -> None: ...


def shown(url: str) -> str:
    """`url` with its password, if any, left out."""
    parts = urllib.parse.urlsplit(url)
    if parts.password is None:
        return url
    host = parts.hostname or ""
    if ":" in host:
        host = f"[{host}]"
    if parts.port is not None:
        host += f":{parts.port}"
    user = f"{parts.username}:***@" if parts.username else ":***@"
    return urllib.parse.urlunsplit(parts._replace(netloc=user + host))


class RedisLeases:
    """Leases of slots held in the Redis at `url` (redis://[:password@]host
    [:port]/db, or unix:///path), shared by every replica that names the
    same `group`. `holder` names this replica among them (default: host,
    pid and a random part); `lease_s` is how long a lease outlives its
    holder's last renewal. With `probe_when_down`, a Pool whose leases
    cannot be reached probes its slots as a Pool without leases does,
    instead of raising LeasesUnreachable. Safe to use from several threads
    (a Pool calls it from threads of its own)."""

    def __init__(self, url: str, group: str = "ostrel", holder: Optional[str] = None, lease_s: float = 30.0,
                 probe_when_down: bool = False) -> None:
        if lease_s <= 0:
            raise ValueError("lease_s must be positive")
        self.url = url
        self.group = group
        self.holder = holder or f"{socket.gethostname()}-{os.getpid()}-{secrets.token_hex(4)}"
        self.lease_s = lease_s
        self.probe_when_down = probe_when_down
        self.stream = f"{group}:slots"
        self.listed = f"{group}:listed"
        self._errors: tuple[type[BaseException], ...] = (_redis.exceptions.ConnectionError,
                                                         _redis.exceptions.TimeoutError)
        options = dict(decode_responses=True, socket_connect_timeout=CONNECT_S)
        self._client: _Client = _redis.Redis.from_url(url, socket_timeout=COMMAND_S, **options)
        # A blocking read holds its connection for up to BLOCK_S.
        self._reader: _Client = _redis.Redis.from_url(url, socket_timeout=BLOCK_S + COMMAND_S, **options)
        self._publish = self._client.register_script(_PUBLISH)
        self._renew = self._client.register_script(_RENEW)
        self._give = self._client.register_script(_GIVE)
        self._reclaim = self._client.register_script(_RECLAIM)
        self._lock = threading.Lock()
        self._published: Optional[list[str]] = None
        self._reclaimed_at = float("-inf")

    def __repr__(self) -> str:
        return f"RedisLeases({shown(self.url)!r}, group={self.group!r}, holder={self.holder!r})"

    def _unreachable(self, e: BaseException) -> LeasesUnreachable:
        return LeasesUnreachable(f"the slot leases at {shown(self.url)} are unreachable: {e}")

    def _call(self, script: _Script, keys: Sequence[str], args: Sequence[object]) -> Any:
        try:
            return script(keys=keys, args=args)
        except self._errors as e:
            raise self._unreachable(e) from None

    def _make_group(self) -> None:
        try:
            self._client.xgroup_create(self.stream, self.group, id="0", mkstream=True)
        except _redis.exceptions.ResponseError as e:
            if "BUSYGROUP" not in str(e):
                raise
        except self._errors as e:
            raise self._unreachable(e) from None

    def publish(self, slots: Sequence[str]) -> int:
        """Makes `slots` the slots to lease: adds those missing (free),
        drops the free ones not listed, and leaves leased ones alone (a
        leased slot no longer listed is dropped when given back). Every
        replica may call it at its start with the same list. The number of
        slots added."""
        if isinstance(slots, str):
            raise ValueError("publish takes a sequence of slots")
        self._make_group()
        with self._lock:
            self._published = list(slots)
        return int(self._call(self._publish, [self.stream, self.listed], [self.group, *slots]))

    def take(self, timeout: Optional[float], stop: Optional[threading.Event] = None) -> Optional[Lease]:
        """A free slot's lease, waiting at most `timeout` seconds (None: as
        long as it takes); None when none came free in time, or once `stop`
        is set (seen within BLOCK_S). While it
        waits it takes back, every quarter of lease_s, the slots whose
        holders stopped renewing. LeasesUnreachable when Redis cannot be
        reached."""
        deadline = None if timeout is None else time.monotonic() + timeout
        while stop is None or not stop.is_set():
            if time.monotonic() - self._reclaimed_at >= self.lease_s / 4:
                self.reclaim()
            left = BLOCK_S if deadline is None else min(deadline - time.monotonic(), BLOCK_S)
            try:
                # Without BLOCK the read returns at once; BLOCK 0 would wait forever.
                answer = self._reader.xreadgroup(self.group, self.holder, {self.stream: ">"}, count=1,
                                                 block=int(left * 1000) if left >= 0.001 else None)
            except self._errors as e:
                raise self._unreachable(e) from None
            except _redis.exceptions.ResponseError as e:
                if "NOGROUP" not in str(e):
                    raise
                self._lost_data()
                continue
            if answer:
                entry_id, fields = answer[0][1][0]
                return Lease(str(fields["slot"]), str(entry_id), time.monotonic())
            if deadline is not None and time.monotonic() >= deadline:
                return None
        return None

    def _lost_data(self) -> None:
        """The group is gone (Redis restarted without its data, or someone
        deleted the stream): this replica publishes again what it published
        last; without that, it waits for a publish."""
        with self._lock:
            published = self._published
        LOG.warning("the slot leases at %s lost their stream %s; %s", shown(self.url), self.stream,
                    "publishing the slots again" if published is not None else "waiting for a publish")
        if published is not None:
            self.publish(published)
        else:
            self._make_group()

    def renew(self, lease: Lease) -> bool:
        """Renews `lease` for another lease_s; False when this replica no
        longer holds it (it expired and another replica took it back)."""
        return bool(self._call(self._renew, [self.stream], [self.group, self.holder, lease.id]))

    def give(self, lease: Lease) -> bool:
        """Gives the slot back, to the first replica waiting for one; False
        when this replica no longer held it."""
        return bool(self._call(self._give, [self.stream, self.listed],
                               [self.group, self.holder, lease.id, lease.slot]))

    def reclaim(self) -> int:
        """Puts back as free every slot whose holder has not renewed it for
        lease_s; the number put back."""
        self._reclaimed_at = time.monotonic()
        try:
            return int(self._call(self._reclaim, [self.stream, self.listed],
                                  [self.group, self.holder, int(self.lease_s * 1000)]))
        except _redis.exceptions.ResponseError as e:
            if "NOGROUP" not in str(e):
                raise
            return 0

    def close(self) -> None:
        """Closes the connections to Redis; leases still held expire."""
        self._client.close()
        self._reader.close()
