"""Runs spread over several slots, as many at once as there are slots."""
import asyncio
import collections
import concurrent.futures
import random
import threading
import time
import weakref
from dataclasses import dataclass
from typing import Mapping, Optional, Protocol, Sequence

from .client import (DEFAULT_TIMEOUT_S, LOG, Connection, FileData, LeasesUnreachable, LineCallback, OutputCallback,
                     QueueTimeout, Run, RunResult, SlotBusy, SlotDropped, SlotMissing, SlotSilent, RunPlan, Tool,
                     make_plan, not_in_a_loop, run_on)
from .ssh import REMOTE_SOCKET, Masters, SshSlot, parse_slot

DEFAULT_SLOTS = tuple(f"/run/ostrel-run-{n}.sock" for n in range(4))
RETRY_MAX_S = 1.0  #: the longest pause between two rounds over busy slots
#: A runner ends a moment after its result frame, and its slot takes a new
#: connection only once it has ended: for this long after one of the pool's
#: runs released a slot, a connection the slot drops is tried again on the
#: same slot, after SETTLE_FIRST_S, then twice as long each time.
SETTLE_S = 0.5
SETTLE_FIRST_S = 0.002
RELEASE_S = 0.5  #: the longest wait for the runner to close its end after the result
LEASE_THREADS = 256  #: at most this many of a pool's runs wait for a lease at once; more queue behind them

#: what a slot that cannot take the run raises; the next slot is tried
_NOT_TAKEN = (ConnectionRefusedError, BlockingIOError, ConnectionResetError, SlotDropped, SlotSilent, OSError)


@dataclass(frozen=True)
class Lease:
    """A slot taken from the leases: `id` names the lease in its store,
    `taken` is when (time.monotonic())."""

    slot: str
    id: str
    taken: float


class Leases(Protocol):
    """One view of the free slots shared by several pools (replicas of a
    service): ostrel_orvo.leases.RedisLeases. Its calls block; a pool makes
    them from threads of its own."""

    lease_s: float
    probe_when_down: bool

    def take(self, timeout: Optional[float], stop: Optional[threading.Event] = None) -> Optional[Lease]: ...

    def renew(self, lease: Lease) -> bool: ...

    def give(self, lease: Lease) -> bool: ...


async def _runner_closed(conn: Connection) -> None:
    """Returns once the runner has closed its end of `conn` (it does so as
    it exits, just after the result), or after RELEASE_S."""
    try:
        async with asyncio.timeout(RELEASE_S):
            while await conn.receive():
                pass
    except (TimeoutError, OSError):
        pass


class _Free:
    """The slots no run of the pool holds; shared by every thread and
    event loop that uses the pool."""

    def __init__(self, slots: Sequence[str]) -> None:
        self._lock = threading.Lock()
        self._free = collections.deque(slots)
        self._waiters: collections.deque[tuple[asyncio.AbstractEventLoop, asyncio.Future[str]]] = \
            collections.deque()  # in arrival order

    @property
    def free(self) -> int:
        return len(self._free)

    @property
    def waiting(self) -> int:
        return len(self._waiters)

    async def take(self, timeout: Optional[float]) -> str:
        """A free slot, waiting at most `timeout` seconds (TimeoutError;
        None: as long as it takes)."""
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

    def give(self, slot: str) -> None:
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

    def _hand(self, future: "asyncio.Future[str]", slot: str) -> None:
        if future.done():  # the waiter gave up meanwhile
            self.give(slot)
        else:
            future.set_result(slot)


class Pool:
    """A set of slots (the four of this host by default): local socket
    paths, and "ssh://[user@]host[:port]/N" for slot N of another host,
    reached through OpenSSH (see doc/operating.md).

    Each run takes a slot no other run of this pool holds, from any thread
    or event loop; while the pool's own runs hold every slot, a run waits
    its turn (`pending` counts them), for as long as it takes, or at most
    `queue_s` seconds (QueueTimeout). A slot that drops the connection
    (busy with someone else's run), refuses it, or accepts and says nothing
    for `answer_s` seconds once the request and its files are sent is
    passed over for the next; after each round
    over all slots the pool pauses, from `retry_s` doubling up to 1 s, and
    it gives up with SlotBusy once `wait_s` seconds have passed since its
    first try and every slot was tried at least once (so `wait_s=0` tries
    each slot once). A run releases its slot once the runner has closed
    its end, and a drop within SETTLE_S of that is the runner still ending,
    not someone else's run: the same slot is tried again within
    milliseconds. A local slot whose socket does not exist raises
    SlotMissing at once. Each ssh step is bounded by what is left of
    `wait_s`, or `answer_s` when less is left.

    With `leases` (ostrel_orvo.leases.RedisLeases), a run first takes the
    lease of a slot that no run of any pool sharing those leases holds,
    waiting in turn with every replica's runs (at most `queue_s`); it renews
    the lease while it runs and gives it back once the runner has closed
    the connection. The slot still judges: a slot that drops the connection
    is given back and another lease taken, as above. A slot leased but not
    in `slots` is given back untouched. When the leases cannot be reached,
    LeasesUnreachable at once, or, if the leases were made with
    `probe_when_down`, the run probes `slots` as a pool without leases.

    `ssh` is the client command with any options of its own (such as
    ["ssh", "-F", "config"]); `remote_socket` the slot socket of a remote
    host, with {} for N. Use the pool as a context (`with` or `async with`),
    or call close(), to end its ssh master connections at once.
    """

    def __init__(self, slots: Sequence[str] = DEFAULT_SLOTS, wait_s: float = 30.0, retry_s: float = 0.05,
                 answer_s: float = 10.0, ssh: Sequence[str] = ("ssh",), remote_socket: str = REMOTE_SOCKET,
                 queue_s: Optional[float] = None, leases: Optional[Leases] = None) -> None:
        if isinstance(slots, str) or not slots:
            raise ValueError("a pool needs a sequence of at least one slot")
        self.slots = list(slots)
        self._ssh_slots = {s: parse_slot(s) for s in self.slots}
        self.wait_s = wait_s
        self.retry_s = retry_s
        self.answer_s = answer_s
        self.queue_s = queue_s
        self._free = _Free(self.slots)
        self._released: dict[str, float] = {}  # when a run of this pool last released each slot
        self._leases = leases
        self._lease_threads: Optional[concurrent.futures.ThreadPoolExecutor] = None  # waiting for a lease
        self._lease_chores: Optional[concurrent.futures.ThreadPoolExecutor] = None  # renewing, giving back
        if leases is not None:
            self._lease_threads = concurrent.futures.ThreadPoolExecutor(LEASE_THREADS, "ostrel-leases")
            self._lease_chores = concurrent.futures.ThreadPoolExecutor(4, "ostrel-leases-give")
        self._counts = threading.Lock()  # runs of any thread change the two below
        self._leased = 0  # leases held by this pool's runs
        self._lease_waiting = 0
        self._masters = Masters(ssh, remote_socket)
        self._finalizer = weakref.finalize(self, self._masters.close)

    @property
    def free(self) -> int:
        """Slots that no run of this pool holds now."""
        return self._free.free - self._leased

    @property
    def pending(self) -> int:
        """Runs of this pool waiting for one of its slots."""
        return self._free.waiting + self._lease_waiting

    async def run_async(self, argv: Sequence[str], timeout_s: float = DEFAULT_TIMEOUT_S, *,
                        tools: Optional[Mapping[str, Tool]] = None, tool_module: Optional[str] = None,
                        env: Optional[Mapping[str, str]] = None, files: Optional[Mapping[str, FileData]] = None,
                        collect: Optional[Sequence[str]] = None, memory_mb: Optional[int] = None,
                        tasks: Optional[int] = None, usage: bool = False, check: bool = False, text: bool = False,
                        encoding: Optional[str] = None, on_output: Optional[OutputCallback] = None,
                        on_line: Optional[LineCallback] = None) -> RunResult:
        """Like ostrel_orvo.run_async, on a free slot of the pool."""
        plan = make_plan(argv, timeout_s, tools=tools, tool_module=tool_module, env=env, files=files,
                         collect=collect, memory_mb=memory_mb, tasks=tasks, usage=usage, check=check, text=text,
                         encoding=encoding, on_output=on_output, on_line=on_line)
        return await self._run(plan)

    def run(self, argv: Sequence[str], timeout_s: float = DEFAULT_TIMEOUT_S, *,
            tools: Optional[Mapping[str, Tool]] = None, tool_module: Optional[str] = None,
            env: Optional[Mapping[str, str]] = None, files: Optional[Mapping[str, FileData]] = None,
            collect: Optional[Sequence[str]] = None, memory_mb: Optional[int] = None, tasks: Optional[int] = None,
            usage: bool = False, check: bool = False, text: bool = False, encoding: Optional[str] = None,
            on_output: Optional[OutputCallback] = None, on_line: Optional[LineCallback] = None) -> RunResult:
        """The blocking twin of run_async; any number of threads may call
        it, but not one that runs an event loop."""
        not_in_a_loop("run")
        plan = make_plan(argv, timeout_s, tools=tools, tool_module=tool_module, env=env, files=files,
                         collect=collect, memory_mb=memory_mb, tasks=tasks, usage=usage, check=check, text=text,
                         encoding=encoding, on_output=on_output, on_line=on_line)
        return asyncio.run(self._run(plan))

    async def start(self, argv: Sequence[str], timeout_s: float = DEFAULT_TIMEOUT_S, *,
                    tools: Optional[Mapping[str, Tool]] = None, tool_module: Optional[str] = None,
                    env: Optional[Mapping[str, str]] = None, files: Optional[Mapping[str, FileData]] = None,
                    collect: Optional[Sequence[str]] = None, memory_mb: Optional[int] = None,
                    tasks: Optional[int] = None, usage: bool = False, check: bool = False, text: bool = False,
                    encoding: Optional[str] = None) -> Run:
        """Like ostrel_orvo.start, on a free slot of the pool."""
        plan = make_plan(argv, timeout_s, tools=tools, tool_module=tool_module, env=env, files=files,
                         collect=collect, memory_mb=memory_mb, tasks=tasks, usage=usage, check=check, text=text,
                         encoding=encoding)

        async def go(on_output: OutputCallback) -> RunResult:
            plan.on_output = on_output
            return await self._run(plan)

        return Run(go)

    async def _run(self, plan: RunPlan) -> RunResult:
        if self._leases is not None:
            try:
                return await self._run_leased(plan, self._leases)
            except LeasesUnreachable as e:
                if not self._leases.probe_when_down:
                    raise
                LOG.warning("%s; this run probes the slots", e)  # nothing ran: taking a lease failed
        return await self._run_probing(plan)

    async def _run_leased(self, plan: RunPlan, leases: Leases) -> RunResult:
        queued = time.monotonic()
        deadline: Optional[float] = None
        pause = self.retry_s
        tried = 0
        last = ""
        while True:
            left = None if self.queue_s is None else max(queued + self.queue_s - time.monotonic(), 0)
            with self._counts:
                self._lease_waiting += 1
            try:
                lease = await self._take_lease(leases, left)
            finally:
                with self._counts:
                    self._lease_waiting -= 1
            if lease is None:
                raise QueueTimeout(f"waited {self.queue_s:g} s while runs of every pool sharing the leases "
                                   "held every slot")
            if deadline is None:
                deadline = time.monotonic() + self.wait_s
            tried += 1
            with self._counts:
                self._leased += 1
            try:
                if lease.slot not in self._ssh_slots:
                    last = f"{lease.slot}: leased, but not a slot of this pool"
                else:
                    renewing = asyncio.ensure_future(self._renew(leases, lease))
                    try:
                        result, _, last = await self._try(lease.slot, plan, deadline, lease.taken + SETTLE_S)
                    finally:
                        renewing.cancel()
                    if result is not None:
                        return result
            finally:
                with self._counts:
                    self._leased -= 1
                self._give_lease(leases, lease)
            left = deadline - time.monotonic()
            if left <= 0 and tried >= len(self.slots):
                raise SlotBusy(f"no leased slot was reachable and free within {self.wait_s:g} s (last: {last})")
            if tried % len(self.slots) == 0:
                if left > 0:
                    await asyncio.sleep(min(pause * random.uniform(0.5, 1.0), left))
                pause = min(pause * 2, RETRY_MAX_S)

    async def _take_lease(self, leases: Leases, timeout: Optional[float]) -> Optional[Lease]:
        assert self._lease_threads is not None
        stop = threading.Event()
        taking = self._lease_threads.submit(leases.take, timeout, stop)
        try:
            return await asyncio.wrap_future(taking)
        except asyncio.CancelledError:
            # The thread stops waiting at its next turn, and may still get a
            # lease first: nobody will use it.
            stop.set()

            def unused(f: "concurrent.futures.Future[Optional[Lease]]") -> None:
                if not f.cancelled() and f.exception() is None and (lease := f.result()) is not None:
                    self._give_now(leases, lease)

            taking.add_done_callback(unused)
            raise

    async def _renew(self, leases: Leases, lease: Lease) -> None:
        """Renews `lease` every third of lease_s until cancelled. A lease
        that cannot be renewed leaves the run alone: the slot's
        one-connection rule keeps a second run off it."""
        loop = asyncio.get_running_loop()
        while True:
            await asyncio.sleep(leases.lease_s / 3)
            try:
                held = await loop.run_in_executor(self._lease_chores, leases.renew, lease)
            except Exception as e:
                LOG.warning("slot %s: its lease was not renewed: %s", lease.slot, e)
                continue
            if not held:
                LOG.warning("slot %s: its lease expired and was taken back; the run goes on", lease.slot)
                return

    def _give_lease(self, leases: Leases, lease: Lease) -> None:
        """Gives `lease` back from a thread of the pool's: the run's result
        does not wait for it, nor does it wait behind runs waiting for a
        lease."""
        assert self._lease_chores is not None
        try:
            self._lease_chores.submit(self._give_now, leases, lease)
        except RuntimeError:  # the interpreter is shutting down
            self._give_now(leases, lease)

    @staticmethod
    def _give_now(leases: Leases, lease: Lease) -> None:
        try:
            leases.give(lease)
        except Exception as e:
            # It comes back lease_s after its last renewal.
            LOG.warning("slot %s: its lease was not given back: %s", lease.slot, e)

    async def _run_probing(self, plan: RunPlan) -> RunResult:
        queued = time.monotonic()
        deadline: Optional[float] = None  # wait_s counts from the first slot tried
        pause = self.retry_s
        tried = 0
        last = ""
        while True:
            try:
                left = None if self.queue_s is None else max(queued + self.queue_s - time.monotonic(), 0)
                slot = await self._free.take(left)
            except asyncio.TimeoutError:
                raise QueueTimeout(f"waited {self.queue_s:g} s while this pool's own runs held every one of its "
                                   "slots") from None
            if deadline is None:
                deadline = time.monotonic() + self.wait_s
            used = True  # unless the slot says otherwise
            try:
                tried += 1
                settle_until = self._released.get(slot, -SETTLE_S) + SETTLE_S
                result, used, last = await self._try(slot, plan, deadline, settle_until)
                if result is not None:
                    return result
            finally:
                if used:
                    self._released[slot] = time.monotonic()
                self._free.give(slot)
            left = deadline - time.monotonic()
            if left <= 0 and tried >= len(self.slots):
                raise SlotBusy(f"no slot of {len(self.slots)} was reachable and free within {self.wait_s:g} s "
                               f"(last: {last})")
            if tried % len(self.slots) == 0:
                # Each dropped connection is a line in the host's journal.
                if left > 0:
                    await asyncio.sleep(min(pause * random.uniform(0.5, 1.0), left))
                pause = min(pause * 2, RETRY_MAX_S)

    async def _try(self, slot: str, plan: RunPlan, deadline: float,
                   settle_until: float) -> tuple[Optional[RunResult], bool, str]:
        """The run on `slot`: (its result, True, "") or, when the slot did
        not take it, (None, whether a runner of ours may still hold the
        slot, why). Until `settle_until` a dropped connection is taken for
        the runner of our last run on the slot, which has sent its result
        but not yet ended, and the slot is tried again after a few
        milliseconds."""
        settle = SETTLE_FIRST_S
        while True:
            try:
                conn = await self._connect(slot, deadline)
            except SlotMissing:
                raise
            except _NOT_TAKEN as e:
                return None, False, f"{slot}: {e}"
            answered = True  # the runner read the request: the slot is ours until it closes its end
            try:
                return await run_on(conn, plan, answer_s=self.answer_s), True, ""
            except SlotDropped as e:
                answered = False
                why = f"{slot}: {e}"
            except SlotSilent as e:
                answered = False
                return None, True, f"{slot}: {e}"
            except asyncio.CancelledError:
                answered = False  # ended by the orvo: the connection closes at once
                raise
            finally:
                if answered:
                    await _runner_closed(conn)
                await conn.close()
            if time.monotonic() + settle >= settle_until:
                return None, False, why
            await asyncio.sleep(settle)
            settle *= 2

    async def _connect(self, slot: str, deadline: float) -> Connection:
        remote = self._ssh_slots[slot]
        if remote is None:
            try:
                return await Connection.to_socket(slot)
            except FileNotFoundError:
                raise SlotMissing(f"no slot socket at {slot}: is the package installed and its sockets "
                                  "started?") from None
        try:
            return await Connection.to_socket(self._masters.local_path(remote))
        except (ConnectionRefusedError, FileNotFoundError):
            pass  # no master yet, or it ended after a minute without runs, or was killed
        others = [s for s in self._ssh_slots.values() if isinstance(s, SshSlot)]
        floor = min(self.answer_s, 30.0)

        def step() -> float:
            return max(deadline - time.monotonic(), floor)

        path = await asyncio.get_running_loop().run_in_executor(None, self._masters.connect, remote, others, step)
        return await Connection.to_socket(path)

    def close(self) -> None:
        """Ends the pool's ssh master connections; runs under way through
        them end as lost. The pool stays usable."""
        self._masters.close()

    def __enter__(self) -> "Pool":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    async def __aenter__(self) -> "Pool":
        return self

    async def __aexit__(self, *exc: object) -> None:
        await asyncio.get_running_loop().run_in_executor(None, self.close)
