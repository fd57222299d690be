#!/usr/bin/python3
"""One replica of a service for bench/run.py's scarce-slots rows: a Pool
over every slot (with leases when given a Redis URL), `users` users each
making `runs` runs one after the other. Sets up its ssh masters, prints
"ready", waits for a line on standard input, runs, and prints one JSON
line: each run's seconds from asking to its result, and the wall time."""
import argparse
import asyncio
import json
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../python"))
import ostrel_orvo  # noqa: E402
from ostrel_orvo import pool as pool_module  # noqa: E402
from ostrel_orvo.ssh import SshSlot, parse_slot  # noqa: E402

p = argparse.ArgumentParser()
p.add_argument("--slots", required=True, help="JSON list of slots")
p.add_argument("--ssh", default='["ssh"]', help="JSON list: the ssh command")
p.add_argument("--remote-socket", default=pool_module.REMOTE_SOCKET)
p.add_argument("--redis", default="", help="lease the slots from this Redis")
p.add_argument("--group", default="ostrel")
p.add_argument("--users", type=int, default=8)
p.add_argument("--runs", type=int, default=6, help="runs per user")
p.add_argument("--sleep", default="0.5")
p.add_argument("--no-settle", action="store_true", help="the Pool as before it waited for its own runner's end")
args = p.parse_args()

if args.no_settle:
    pool_module.SETTLE_S = 0.0
    pool_module.RELEASE_S = 0.0
slots = json.loads(args.slots)
leases = None
if args.redis:
    from ostrel_orvo.leases import RedisLeases
    leases = RedisLeases(args.redis, group=args.group)
pool = ostrel_orvo.Pool(slots, ssh=json.loads(args.ssh), remote_socket=args.remote_socket, leases=leases,
                        wait_s=120, queue_s=120)


def masters():
    """The ssh masters and forwards up before the clock starts."""
    remote = [s for s in map(parse_slot, slots) if isinstance(s, SshSlot)]
    hosts = {(s.user, s.host, s.port): s for s in remote}
    for s in hosts.values():
        pool._masters.connect(s, remote, lambda: 30.0)


async def user(times):
    for _ in range(args.runs):
        start = time.monotonic()
        await pool.run_async(["/bin/sleep", args.sleep], 10, check=True)
        times.append(time.monotonic() - start)


async def main():
    times = []
    start = time.monotonic()
    await asyncio.gather(*(user(times) for _ in range(args.users)))
    return times, time.monotonic() - start


masters()
print("ready", flush=True)
sys.stdin.readline()
times, wall = asyncio.run(main())
print(json.dumps({"times": times, "wall": wall}), flush=True)
pool.close()
