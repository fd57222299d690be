"""A Pool on a live slot: the moment between a run's result and its
instance's end is the pool's own runner ending, not someone else's run."""
import json
import time

from conftest import SLOTS, sh

# One slot, runs back to back. The socket unit drops a connection that
# comes while the last instance is still ending; a pool that took that for
# a busy slot would pause retry_s (here 60 to 120 s) before trying again.
CODE = """
import json, sys, time
import ostrel_orvo
pool = ostrel_orvo.Pool([sys.argv[1]], retry_s=120, wait_s=600)
took = []
for n in range(8):
    start = time.monotonic()
    assert pool.run(["/bin/echo", str(n)], 10, check=True).stdout == f"{n}\\n".encode()
    took.append(time.monotonic() - start)
print(json.dumps(took))
"""


def test_back_to_back_runs_on_one_live_slot_never_pause():
    since = time.strftime("%Y-%m-%d %H:%M:%S")
    p = sh("/usr/bin/python3", "-c", CODE, SLOTS[2], cwd="/", timeout=1200)
    assert p.returncode == 0, p.stderr
    took = json.loads(p.stdout)
    drops = sh("journalctl", "-u", "ostrel-run-2.socket", "--since", since, "-g", "Too many incoming").stdout
    # A run takes a few seconds on a slow guest; a pause would take a minute.
    assert max(took) < 40, (took, drops)
