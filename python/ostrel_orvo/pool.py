"""Runs spread over several slots, as many at once as there are slots."""
import asyncio
import collections
import functools
import random
import threading
import time
import weakref
from typing import Any, Sequence

from .client import Connection, Run, RunResult, SlotBusy, SlotDropped, SlotSilent, no_callback, run_on
from .ssh import REMOTE_SOCKET, Masters, SshSlot, parse_slot

DEFAULT_SLOTS = tuple(f"/run/ostrel-run-{n}.sock" for n in range(4))
RETRY_MAX_S = 1.0  #: the longest pause between two rounds over busy slots

#: what a slot that cannot take the run raises; the next slot is tried
_NOT_TAKEN = (ConnectionRefusedError, FileNotFoundError, BlockingIOError, ConnectionResetError, SlotDropped,
              SlotSilent)


class _Free:
    """The slots no run of the pool holds; shared by every thread and
    event loop that uses the pool."""

    def __init__(self, slots):
        self._lock = threading.Lock()
        self._free = collections.deque(slots)
        self._waiters = collections.deque()  # (loop, future) in arrival order

    async def take(self, timeout):
        """A free slot, waiting at most `timeout` seconds (TimeoutError)."""
        loop = asyncio.get_running_loop()
        with self._lock:
            if self._free:
                return self._free.popleft()
            waiter = (loop, loop.create_future())
            self._waiters.append(waiter)
        try:
            return await asyncio.wait_for(waiter[1], timeout)
        except BaseException:
            with self._lock:
                handed = waiter not in self._waiters
                if not handed:
                    self._waiters.remove(waiter)
            future = waiter[1]
            if handed and future.done() and not future.cancelled():
                self.give(future.result())  # handed over just as this wait ended
            raise

    def give(self, slot):
        """Returns `slot`: to the longest waiter, else to the free ones."""
        while True:
            with self._lock:
                if not self._waiters:
                    self._free.append(slot)
                    return
                loop, future = self._waiters.popleft()
            try:
                loop.call_soon_threadsafe(self._hand, future, slot)
                return
            except RuntimeError:
                continue  # that loop has closed

    def _hand(self, future, slot):
        if future.done():  # the waiter gave up meanwhile
            self.give(slot)
        else:
            future.set_result(slot)


class Pool:
    """A set of slots (the four of this host by default): local socket
    paths, and "ssh://[user@]host[:port]/N" for slot N of another host,
    reached through OpenSSH (see doc/operating.md).

    Each run takes a slot no other run of this pool holds, from any thread
    or event loop. A slot that drops the connection (busy with someone
    else's run), refuses it, or accepts and says nothing for `answer_s`
    seconds is passed over for the next; after each round over all slots
    the pool pauses, from `retry_s` doubling up to 1 s, and it gives up with
    SlotBusy once `wait_s` seconds have passed and every slot was tried at
    least once (so `wait_s=0` tries each slot once).

    `ssh` is the client command with any options of its own (such as
    ["ssh", "-F", "config"]); `remote_socket` the slot socket of a remote
    host, with {} for N. Use the pool as a context (`with` or `async with`),
    or call close(), to end its ssh master connections at once.
    """

    def __init__(self, slots: Sequence[str] = DEFAULT_SLOTS, wait_s: float = 30.0, retry_s: float = 0.05,
                 answer_s: float = 10.0, ssh: Sequence[str] = ("ssh",), remote_socket: str = REMOTE_SOCKET):
        if isinstance(slots, str) or not slots:
            raise ValueError("a pool needs a sequence of at least one slot")
        self.slots = list(slots)
        self._ssh_slots = {s: parse_slot(s) for s in self.slots}
        self.wait_s = wait_s
        self.retry_s = retry_s
        self.answer_s = answer_s
        self._free = _Free(self.slots)
        self._masters = Masters(ssh, remote_socket)
        self._finalizer = weakref.finalize(self, self._masters.close)

    async def run_async(self, argv, timeout_s, **kw) -> RunResult:
        """Like ostrel_orvo.run_async, on a free slot of the pool."""
        deadline = time.monotonic() + self.wait_s
        pause = self.retry_s
        tried = 0
        last = "every slot is held by a run of this pool"
        while True:
            left = deadline - time.monotonic()
            if left <= 0 and tried >= len(self.slots):
                raise SlotBusy(f"no slot of {len(self.slots)} took the run within {self.wait_s:g} s ({last})")
            try:
                slot = await self._free.take(max(left, 0))
            except asyncio.TimeoutError:
                tried = max(tried, len(self.slots))  # the others are ours: nothing more to try
                continue
            try:
                tried += 1
                try:
                    conn = await self._connect(slot)
                except _NOT_TAKEN + (OSError,) as e:
                    last = f"{slot}: {e}"
                else:
                    try:
                        return await run_on(conn, argv, timeout_s, answer_s=self.answer_s, **kw)
                    except (SlotDropped, SlotSilent) as e:
                        last = f"{slot}: {e}"
                    finally:
                        await conn.close()
            finally:
                self._free.give(slot)
            if tried % len(self.slots) == 0:
                # Each dropped connection is a line in the host's journal.
                left = deadline - time.monotonic()
                if left > 0:
                    await asyncio.sleep(min(pause * random.uniform(0.5, 1.0), left))
                pause = min(pause * 2, RETRY_MAX_S)

    async def _connect(self, slot):
        remote = self._ssh_slots[slot]
        if remote is None:
            return await Connection.to_socket(slot)
        try:
            return await Connection.to_socket(self._masters.local_path(remote))
        except (ConnectionRefusedError, FileNotFoundError):
            pass  # no master yet, or it ended after a minute without runs
        others = [s for s in self._ssh_slots.values() if isinstance(s, SshSlot)]
        path = await asyncio.get_running_loop().run_in_executor(None, self._masters.connect, remote, others)
        return await Connection.to_socket(path)

    def run(self, argv, timeout_s, **kw) -> RunResult:
        """The blocking twin of run_async; any number of threads may call it."""
        return asyncio.run(self.run_async(argv, timeout_s, **kw))

    async def start(self, argv, timeout_s, **kw: Any) -> Run:
        """Like ostrel_orvo.start, on a free slot of the pool."""
        no_callback(kw)
        return Run(functools.partial(self.run_async, argv, timeout_s, **kw))

    def close(self):
        """Ends the pool's ssh master connections; runs under way through
        them end as lost. The pool stays usable."""
        self._masters.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    async def __aenter__(self):
        return self

    async def __aexit__(self, *exc):
        await asyncio.get_running_loop().run_in_executor(None, self.close)

