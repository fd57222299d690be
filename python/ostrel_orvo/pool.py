"""Runs spread over several slots, as many at once as there are slots."""
import asyncio
import time
from typing import Optional, Sequence

from .client import Connection, RunnerLost, RunResult, SlotBusy, run_on

DEFAULT_SLOTS = tuple(f"/run/ostrel-run-{n}.sock" for n in range(4))


class Pool:
    """A set of slot sockets (the four of a host by default).

    Each run takes a slot no other run of this pool holds. When systemd
    drops the connection because the slot is busy with someone else's run
    (it closes it before a byte is answered), the run tries the next slot,
    for at most `wait_s` seconds in all, then raises SlotBusy.
    """

    def __init__(self, slots: Sequence[str] = DEFAULT_SLOTS, wait_s: float = 30.0, retry_s: float = 0.05):
        if not slots:
            raise ValueError("a pool needs at least one slot")
        self.slots = list(slots)
        self.wait_s = wait_s
        self.retry_s = retry_s
        self._free: Optional[asyncio.Queue] = None

    def _queue(self):
        if self._free is None:
            self._free = asyncio.Queue()
            for slot in self.slots:
                self._free.put_nowait(slot)
        return self._free

    async def run_async(self, argv, timeout_s, **kw) -> RunResult:
        """Like ostrel_orvo.run_async, on a free slot of the pool."""
        free = self._queue()
        deadline = time.monotonic() + self.wait_s
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise SlotBusy(f"no slot of {len(self.slots)} took the run within {self.wait_s:g} s")
            try:
                slot = await asyncio.wait_for(free.get(), left)
            except asyncio.TimeoutError:
                continue
            try:
                try:
                    conn = await Connection.to_socket(slot)
                except (ConnectionRefusedError, FileNotFoundError, BlockingIOError):
                    await asyncio.sleep(self.retry_s)
                    continue
                try:
                    return await run_on(conn, argv, timeout_s, **kw)
                except RunnerLost as e:
                    if "before answering" not in str(e):
                        raise
                    await asyncio.sleep(self.retry_s)  # dropped: the slot is busy
                finally:
                    await conn.close()
            finally:
                free.put_nowait(slot)

    def run(self, argv, timeout_s, **kw) -> RunResult:
        """The blocking twin of run_async (one run at a time)."""
        return asyncio.run(self._run_fresh(argv, timeout_s, **kw))

    async def _run_fresh(self, argv, timeout_s, **kw):
        self._free = None  # a queue belongs to one event loop
        try:
            return await self.run_async(argv, timeout_s, **kw)
        finally:
            self._free = None
