"""Slot leases in a redis-server of the test's own: several replicas, each
with its own Pool, share four slots served with the one-connection rule."""
import asyncio
import glob
import os
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from orvo import SOURCE
from slots import ThrowawayRedis, slot

sys.path.insert(0, os.path.join(SOURCE, "python"))
from ostrel_orvo import LeasesUnreachable, Pool, QueueTimeout, SlotBusy  # noqa: E402
from ostrel_orvo.leases import RedisLeases  # noqa: E402

SH = "/bin/sh"


@pytest.fixture(scope="module")
def redis(tmp_path_factory):
    with ThrowawayRedis(tmp_path_factory.mktemp("redis")) as server:
        yield server


@pytest.fixture(scope="module")
def slots(tmp_path_factory):
    d = tmp_path_factory.mktemp("slots")
    paths = [str(d / f"slot{n}.sock") for n in range(4)]
    logs = [open(d / f"slot{n}.log", "w") for n in range(4)]
    procs = [slot(p, log) for p, log in zip(paths, logs)]
    yield paths
    for proc, log in zip(procs, logs):
        proc.terminate()
        proc.wait()
        log.close()


def slot_log(paths, what):
    """How many lines of the slots' logs contain `what`."""
    d = os.path.dirname(paths[0])
    return sum(open(f).read().count(what) for f in glob.glob(f"{d}/slot*.log"))


def until(condition, seconds, what):
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, what
        time.sleep(0.02)


def test_leases_follow_the_published_slots_and_their_holders(redis):
    a = RedisLeases(redis.url, group="publish", holder="a", lease_s=30)
    b = RedisLeases(redis.url, group="publish", holder="b", lease_s=30)
    reclaimer = RedisLeases(redis.url, group="publish", holder="c", lease_s=0.2)
    assert a.publish(["s0", "s1", "s2"]) == 3
    assert b.publish(["s0", "s1", "s2"]) == 0  # every replica may publish the same list
    held = a.take(0)
    assert held is not None and held.slot == "s0"
    # Published again without s0: it stays leased until given back, then goes.
    assert a.publish(["s1", "s2", "s3"]) == 1
    assert a.renew(held) and a.give(held)
    stale = list(iter(lambda: b.take(0), None))
    assert [lease.slot for lease in stale] == ["s1", "s2", "s3"]
    # b stops renewing: once lease_s has passed, any replica puts its slots back as free.
    back = [0]
    until(lambda: back.__setitem__(0, back[0] + reclaimer.reclaim()) or back[0] == 3, 10, "not reclaimed")
    fresh = list(iter(lambda: a.take(0), None))
    assert [lease.slot for lease in fresh] == ["s1", "s2", "s3"]
    # b's old leases are a's now: b can neither renew them nor give them back twice.
    assert not any(b.renew(lease) or b.give(lease) for lease in stale)
    assert all(a.give(lease) for lease in fresh)
    assert sorted(lease.slot for lease in iter(lambda: a.take(0), None)) == ["s1", "s2", "s3"]


def test_three_replicas_run_every_run_once(redis, slots):
    RedisLeases(redis.url, group="three").publish(slots)
    runs_before = slot_log(slots, "run outcome=")
    results = {}

    def replica(r):
        leases = RedisLeases(redis.url, group="three", lease_s=10)
        pool = Pool(slots, leases=leases, queue_s=120)

        async def users():
            return await asyncio.gather(*(pool.run_async([SH, "-c", f"echo {r}-{n}; sleep 0.2"], 20, check=True)
                                          for n in range(8)))

        results[r] = asyncio.run(users())

    threads = [threading.Thread(target=replica, args=(r,)) for r in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(300)
    outputs = sorted(res.stdout.decode().strip() for rs in results.values() for res in rs)
    assert outputs == sorted(f"{r}-{n}" for r in range(3) for n in range(8))
    # Each run reached a runner once: none was made twice.
    until(lambda: slot_log(slots, "run outcome=") - runs_before >= 24, 30, "the runners' lines")
    assert slot_log(slots, "run outcome=") - runs_before == 24
    # Every lease came back: four free slots, none pending.
    probe = RedisLeases(redis.url, group="three", lease_s=10)
    taken = list(iter(lambda: probe.take(0), None))
    assert sorted(lease.slot for lease in taken) == sorted(slots)
    for lease in taken:
        probe.give(lease)


def test_a_run_waits_its_turn_for_at_most_queue_s(redis, slots):
    other = RedisLeases(redis.url, group="queue", lease_s=30)
    other.publish(slots)
    held = [other.take(0) for _ in slots]  # another replica's runs hold every slot
    pool = Pool(slots, leases=RedisLeases(redis.url, group="queue"), queue_s=1)
    start = time.monotonic()
    with pytest.raises(QueueTimeout, match="every pool sharing the leases held every slot"):
        pool.run(["/bin/true"], 5)
    assert 1 <= time.monotonic() - start < 5 and pool.pending == 0
    # A slot given back goes to the replica that waits for one.
    async def waiting():
        run = pool.run_async(["/bin/echo", "turn"], 5)
        task = asyncio.ensure_future(run)
        deadline = time.monotonic() + 10
        while pool.pending == 0:
            assert time.monotonic() < deadline, "the run never waited"
            await asyncio.sleep(0.01)
        other.give(held[0])
        return await task

    assert asyncio.run(waiting()).stdout == b"turn\n"


REPLICA = textwrap.dedent(
    """
    import asyncio, sys
    sys.path.insert(0, sys.argv[1])
    from ostrel_orvo import Pool
    from ostrel_orvo.leases import RedisLeases
    pool = Pool(sys.argv[4:], leases=RedisLeases(sys.argv[2], group=sys.argv[3], lease_s=2), queue_s=60)

    async def hold():
        started = 0
        async def one():
            nonlocal started
            async with await pool.start(["/bin/sh", "-c", "echo on; sleep 45"], 50) as run:
                async for _ in run:
                    started += 1
                    if started == 2:
                        print("holding", flush=True)
                await run.wait()
        await asyncio.gather(one(), one())

    asyncio.run(hold())
    """
)


def test_a_killed_replica_s_slots_come_back_after_lease_s(redis, slots):
    group, lease_s, margin = "killed", 2, 4
    RedisLeases(redis.url, group=group).publish(slots)
    dead = subprocess.Popen([sys.executable, "-c", REPLICA, os.path.join(SOURCE, "python"), redis.url, group,
                             *slots], stdout=subprocess.PIPE, text=True)
    try:
        assert dead.stdout.readline() == "holding\n"
    finally:
        dead.kill()
        dead.wait()
    killed = time.monotonic()
    # Its runners end with their connections, but its two leases stay until
    # a waiting replica takes them back.
    survivor = RedisLeases(redis.url, group=group, lease_s=lease_s)
    held = [survivor.take(0), survivor.take(0)]
    assert None not in held and survivor.take(0) is None
    while len(held) < 4:
        lease = survivor.take(max(killed + lease_s + margin - time.monotonic(), 0))
        assert lease is not None, f"the killed replica's slots were not back within {lease_s + margin} s"
        held.append(lease)
    assert sorted(lease.slot for lease in held) == sorted(slots)
    for lease in held:
        survivor.give(lease)
    # And they take runs again.
    pool = Pool(slots, leases=survivor, queue_s=30)

    async def four():
        return await asyncio.gather(*(pool.run_async([SH, "-c", "sleep 0.2"], 10) for _ in range(4)))

    assert [r.returncode for r in asyncio.run(four())] == [0] * 4


def test_redis_stopped_mid_way(tmp_path, slots):
    with ThrowawayRedis(tmp_path) as server:
        leases = RedisLeases(server.url, group="stopped", lease_s=1)
        leases.publish(slots)
        pool = Pool(slots, leases=leases)
        probing = Pool(slots, leases=RedisLeases(server.url, group="stopped", probe_when_down=True))

        async def across_the_stop():
            out = b""
            async with await pool.start([SH, "-c", "echo on; sleep 1; echo off"], 10) as run:
                async for _, data in run:
                    if not out:
                        server.stop()
                    out += data
                return out, await run.wait()

        # A run under way ends as it would have: its lease is not renewed, nor given back.
        out, result = asyncio.run(across_the_stop())
        assert (out, result.returncode) == (b"on\noff\n", 0)
        start = time.monotonic()
        with pytest.raises(LeasesUnreachable, match=f"slot leases at {server.url} are unreachable"):
            pool.run(["/bin/true"], 5)
        assert time.monotonic() - start < 3
        assert issubclass(LeasesUnreachable, SlotBusy)
        # Asked for it, a pool probes the slots instead.
        assert probing.run(["/bin/echo", "probed"], 5).stdout == b"probed\n"
        # Back without its data: the replica publishes its slots again.
        server.start()
        assert pool.run(["/bin/echo", "again"], 5).stdout == b"again\n"
    with pytest.raises(LeasesUnreachable) as e:
        RedisLeases(f"redis://:secret@127.0.0.1:{server.port}/0").publish(slots)
    assert "secret" not in str(e.value) and f"127.0.0.1:{server.port}" in str(e.value)
