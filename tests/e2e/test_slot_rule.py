"""A slot serves one connection at a time, also without systemd
(scripts/slots), and a Pool does not take its own runner's last moments
for someone else's run."""
import os
import socket
import subprocess
import sys
import time

from orvo import RUNNER, SOURCE, FrameReader, frame
from slots import SLOT_SERVER

sys.path.insert(0, os.path.join(SOURCE, "python"))
from ostrel_orvo import Pool  # noqa: E402

SLOTS = os.path.join(SOURCE, "scripts/slots")


def ends_within(sock, seconds):
    """Whether the peer closes `sock` within `seconds`, sending nothing."""
    sock.settimeout(seconds)
    try:
        return sock.recv(1) == b""
    except socket.timeout:
        return False


def test_scripts_slots_drops_a_second_connection_while_one_is_served(tmp_path):
    subprocess.run([SLOTS, "start", "--runner", RUNNER, "--dir", str(tmp_path), "--count", "1"], check=True,
                   capture_output=True, timeout=60)
    path = str(tmp_path / "ostrel-run-0.sock")
    try:
        first = socket.socket(socket.AF_UNIX)
        first.connect(path)
        second = socket.socket(socket.AF_UNIX)
        second.connect(path)
        assert ends_within(second, 10), "a second connection was kept while the first is served"
        first.sendall(frame({"argv": ["/bin/echo", "served"], "timeout_s": 5}))
        first.settimeout(30)
        got = b""
        while chunk := first.recv(65536):
            got += chunk
        reader = FrameReader()
        reader.feed(got)
        assert [f["exit"] for f in reader.frames() if "exit" in f] == [0]
        first.close()
        # Once that runner has ended, the slot takes a connection again.
        deadline = time.monotonic() + 10
        while True:
            third = socket.socket(socket.AF_UNIX)
            third.connect(path)
            if not ends_within(third, 0.5):
                break
            third.close()
            assert time.monotonic() < deadline, "the slot stays busy after its runner ended"
        third.close()
        assert "busy, dropped a connection" in (tmp_path / "ostrel-slots/0.log").read_text()
    finally:
        subprocess.run([SLOTS, "stop", "--dir", str(tmp_path)], check=True, capture_output=True, timeout=60)
    assert not os.path.exists(path)


def test_pool_retries_its_own_slot_while_the_last_runner_ends(tmp_path):
    """The runner closes the connection 0.2 s before the slot counts it
    gone, a long moment of what is a millisecond under the units: a pool
    with a single slot retries it at once instead of pausing `retry_s`."""
    path = str(tmp_path / "slot.sock")
    lingering = ["/bin/sh", "-c", '"$0" --socket-protocol; exec 0<&- 1>&-; sleep 0.2', RUNNER]
    log = open(tmp_path / "slot.log", "w")
    proc = subprocess.Popen([SLOT_SERVER, path, *lingering], stderr=log)
    try:
        deadline = time.monotonic() + 10
        while not os.path.exists(path):
            assert time.monotonic() < deadline and proc.poll() is None
            time.sleep(0.01)
        pool = Pool([path], retry_s=10)  # a pause would cost at least 5 s
        for n in range(4):
            start = time.monotonic()
            assert pool.run(["/bin/echo", str(n)], 5, check=True).stdout == f"{n}\n".encode()
            assert time.monotonic() - start < 4, f"run {n} paused after its own slot's drop"
        assert "busy, dropped a connection" in (tmp_path / "slot.log").read_text()
    finally:
        proc.terminate()
        proc.wait()
        log.close()
