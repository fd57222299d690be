"""Slots of another host through OpenSSH: a real sshd on a free loopback
port with its own host key and a throwaway client key, the slots behind it
served as systemd serves them."""
import asyncio
import os
import signal
import subprocess
import sys
import time

import pytest

from orvo import SOURCE, processes_with
from slots import free_port, slot, throwaway_sshd

sys.path.insert(0, os.path.join(SOURCE, "python"))
from ostrel_orvo import Pool, SlotBusy  # noqa: E402
from ostrel_orvo.ssh import SshSlot, parse_slot  # noqa: E402


@pytest.fixture(scope="module")
def host():
    with throwaway_sshd() as (ssh, port, log):
        yield ssh, port, log


def test_runs_spread_over_ssh_slots_on_one_connection(host, tmp_path):
    ssh, port, log = host
    remote = [str(tmp_path / f"slot{n}.sock") for n in range(2)]
    procs = [slot(p) for p in remote]
    accepted = open(log).read().count("Accepted publickey")
    try:
        pool = Pool([f"ssh://root@127.0.0.1:{port}/{n}" for n in range(2)], wait_s=30, ssh=ssh,
                    remote_socket=str(tmp_path / "slot{}.sock"))

        async def three():
            async with pool:
                runs = [pool.run_async(["/bin/sh", "-c", f"sleep 0.3; echo {n}"], 10, check=True) for n in range(3)]
                results = await asyncio.gather(*runs)
                directory = pool._masters._dir
                assert processes_with(directory), "no master while the pool is open"
            return results, directory

        results, directory = asyncio.run(three())
        assert sorted(r.stdout for r in results) == [b"0\n", b"1\n", b"2\n"]
        # One handshake for all three runs; the master ended with the pool.
        assert open(log).read().count("Accepted publickey") == accepted + 1
        deadline = time.monotonic() + 5
        while processes_with(directory) and time.monotonic() < deadline:
            time.sleep(0.02)
        assert not processes_with(directory) and not os.path.exists(directory)
    finally:
        for p in procs:
            p.terminate()
            p.wait()


def test_an_unreachable_host_is_a_busy_pool_with_ssh_reason(host):
    ssh, port, log = host
    with Pool([f"ssh://root@127.0.0.1:{free_port()}/0"], wait_s=0, ssh=ssh) as pool:
        start = time.monotonic()
        with pytest.raises(SlotBusy, match="Connection refused"):
            pool.run(["/bin/true"], 5)
        assert time.monotonic() - start < 10


@pytest.mark.parametrize(
    "address, parsed",
    [
        ("/run/ostrel-run-0.sock", None),
        ("ssh://h/0", SshSlot(None, "h", None, 0)),
        ("ssh://u@h.example:2222/3", SshSlot("u", "h.example", 2222, 3)),
        ("ssh://[::1]:22/1", SshSlot(None, "[::1]", 22, 1)),
        ("ssh://-oProxyCommand=x/0", ValueError),
        ("ssh://-u@h/0", ValueError),
        ("ssh://h/", ValueError),
        ("ssh://h:99999/0", ValueError),
        ("ssh://h/0/extra", ValueError),
    ],
)
def test_slot_addresses(address, parsed):
    if parsed is ValueError:
        with pytest.raises(ValueError):
            parse_slot(address)
    else:
        assert parse_slot(address) == parsed
        if parsed is not None:
            assert str(parsed) == address
            assert parsed.destination[-2:] == ["--", parsed.host.strip("[]")]



def test_a_master_that_ended_is_started_again(host, tmp_path):
    """As when ControlPersist ended it after a quiet minute."""
    ssh, port, log = host
    proc = slot(str(tmp_path / "slot0.sock"))
    try:
        with Pool([f"ssh://root@127.0.0.1:{port}/0"], ssh=ssh, remote_socket=str(tmp_path / "slot{}.sock")) as pool:
            assert pool.run(["/bin/echo", "1"], 5).stdout == b"1\n"
            control = pool._masters.control_path(parse_slot(pool.slots[0]))
            ended = subprocess.run(ssh + ["-o", f"ControlPath={control}", "-O", "exit", "-p", str(port),
                                          "-l", "root", "127.0.0.1"], capture_output=True, timeout=30)
            assert ended.returncode == 0, ended.stderr
            assert pool.run(["/bin/echo", "2"], 5).stdout == b"2\n"
    finally:
        proc.terminate()
        proc.wait()


def test_a_killed_master_is_replaced(host, tmp_path):
    """A master killed outright leaves its control socket behind: the next
    run removes it and starts a new master, in its wait."""
    ssh, port, log = host
    proc = slot(str(tmp_path / "slot0.sock"))
    try:
        with Pool([f"ssh://root@127.0.0.1:{port}/0"], ssh=ssh, remote_socket=str(tmp_path / "slot{}.sock"),
                  wait_s=5) as pool:
            assert pool.run(["/bin/echo", "1"], 5).stdout == b"1\n"
            masters = processes_with(pool._masters._dir)
            assert masters
            for pid in masters:
                os.kill(int(pid), signal.SIGKILL)
            deadline = time.monotonic() + 5
            while processes_with(pool._masters._dir) and time.monotonic() < deadline:
                time.sleep(0.02)
            start = time.monotonic()
            assert pool.run(["/bin/echo", "2"], 5).stdout == b"2\n"
            assert time.monotonic() - start < 15  # not the 30 s of an ssh that hangs as a plain connection
    finally:
        proc.terminate()
        proc.wait()


def test_every_ssh_step_is_bounded_by_the_wait():
    with Pool(["ssh://h/0"], ssh=["/bin/sh", "-c", "exec sleep 60"], wait_s=1, answer_s=1) as pool:
        start = time.monotonic()
        with pytest.raises(SlotBusy, match="ssh took more than 1 s"):
            pool.run(["/bin/true"], 5)
        assert time.monotonic() - start < 5
