"""The documents say what the programs do: every example block runs and
prints what it shows, every frame of the protocol reference is exact, the
man pages render as written, and a client written from the reference in
another language works."""
import glob
import json
import os
import re
import socket
import struct
import subprocess
import sys
import time

import pytest

from orvo import BIN, SOURCE, no_process_with
from slots import slot, throwaway_sshd

DOCS = ["README.md", "doc/protocol.md", "doc/operating.md"]
MAN_PAGES = sorted(glob.glob(os.path.join(SOURCE, "man/*.[18]")))


def markdown_examples(path):
    """The ```console blocks of a Markdown file."""
    with open(os.path.join(SOURCE, path)) as f:
        text = f.read()
    return re.findall(r"^```console\n(.*?)^```", text, re.S | re.M)


def unroff(line):
    return (line.replace("\\-", "-").replace("\\(dq", '"').replace("\\e", "\\").replace("\\(aq", "'")
            .replace("\\&", ""))


def man_examples(path):
    """The .nf/.fi blocks of a man page's EXAMPLES section."""
    with open(path) as f:
        text = f.read()
    section = re.search(r"^\.SH EXAMPLES?\n(.*?)(?=^\.SH |\Z)", text, re.S | re.M)
    if not section:
        return []
    return ["\n".join(unroff(l) for l in block.splitlines()) + "\n"
            for block in re.findall(r"^\.nf\n(.*?)^\.fi", section.group(1), re.S | re.M)]


def commands(block):
    """(command, expected lines) for each "$ " line of a block."""
    out = []
    for line in block.splitlines():
        if line.startswith("$ "):
            out.append((line[2:], []))
        elif out:
            out[-1][1].append(line)
    return out


def matches(expected, got):
    """Whether `got` lines fit `expected`: a line "..." stands for any lines,
    "[...]" inside a line for any text (timings, versions, paths)."""
    if not expected:
        return not got
    if expected[0] == "...":
        return any(matches(expected[1:], got[i:]) for i in range(len(got) + 1))
    if not got:
        return False
    pattern = ".*".join(re.escape(part) for part in expected[0].split("[...]"))
    return re.fullmatch(pattern, got[0]) is not None and matches(expected[1:], got[1:])


EXAMPLES = [(f"{doc} #{i}", block) for doc in DOCS for i, block in enumerate(markdown_examples(doc))] + [
    (f"{os.path.basename(page)} #{i}", block) for page in MAN_PAGES for i, block in enumerate(man_examples(page))]


def under_test(command):
    """`command` with the documents' build/bin replaced by the binaries of
    the build under test, which may be another build directory."""
    return re.sub(r"(?<![\w./-])build/bin(?=/|\s|$)", BIN, command)


@pytest.mark.parametrize("where, block", EXAMPLES, ids=[w for w, _ in EXAMPLES])
def test_example_runs_as_shown(where, block):
    env = dict(os.environ, PATH=f"{BIN}:{os.environ['PATH']}")
    for command, expected in commands(block):
        p = subprocess.run(["/bin/sh", "-c", under_test(command) + " 2>&1"], cwd=SOURCE, env=env, capture_output=True,
                           text=True, timeout=120)
        got = p.stdout.splitlines()
        assert matches(expected, got), f"{where}: $ {command}\n--- shown\n" + "\n".join(expected) + \
            "\n--- printed\n" + p.stdout


def test_every_document_has_its_examples():
    assert len(markdown_examples("README.md")) >= 2
    assert any(man_examples(page) for page in MAN_PAGES)


def test_protocol_frames_are_exact():
    with open(os.path.join(SOURCE, "doc/protocol.md")) as f:
        frames = re.findall(r"^frame: ((?:[0-9a-f]{2} ){4})(.*)$", f.read(), re.M)
    assert len(frames) >= 15
    for prefix, payload in frames:
        data = payload.encode()
        assert bytes.fromhex(prefix) == struct.pack(">I", len(data)), payload
        obj = json.loads(payload)
        assert json.dumps(obj, sort_keys=True, separators=(",", ":"), ensure_ascii=False) == payload


@pytest.mark.parametrize("page", MAN_PAGES, ids=os.path.basename)
def test_man_page_renders_as_written(page):
    lint = subprocess.run(["mandoc", "-T", "lint", "-W", "warning", page], capture_output=True, text=True)
    assert lint.stdout + lint.stderr == ""
    # A double quote inside a macro's word ends or starts an argument there
    # and vanishes from the page: such quotes must be written \(dq.
    with open(page) as f:
        for number, line in enumerate(f, 1):
            if line.startswith(".") and not line.startswith(('.\\"', ".TH")):
                bad = re.search(r'[^\s]"[^\s]', line.rstrip("\n"))
                assert not bad, f"{page}:{number}: quote inside a word of a macro line: {line.strip()}"


def test_a_client_in_perl_from_the_reference():
    p = subprocess.run([os.path.join(SOURCE, "examples/orvo.pl"), os.path.join(BIN, "ostrel-run-exec"), "--tools",
                        "--", "/bin/sh", "-c", "echo from perl; echo oops >&2; exit 3"],
                       capture_output=True, text=True, timeout=60)
    assert p.stdout == "from perl\n"
    assert p.stderr == 'oops\nresult: {"exit":3,"timed_out":false,"tool_calls":0,"truncated":false}\n'


INTERPRETER = os.path.join(SOURCE, "examples/code-interpreter")


def test_the_code_interpreter_through_ssh(tmp_path):
    """The example service on slots of a host reached through a loopback
    sshd (the README runs it on local slots)."""
    socks = [str(tmp_path / f"slot{n}.sock") for n in range(2)]
    procs = [slot(p) for p in socks]
    try:
        with throwaway_sshd() as (ssh, port, log):
            p = subprocess.run(
                [sys.executable, f"{INTERPRETER}/service.py", "--ssh", " ".join(ssh),
                 "--remote-socket", str(tmp_path / "slot{}.sock"), "--try", f"{INTERPRETER}/job.py",
                 os.path.join(SOURCE, "examples/cities.csv"), "--times", "4"]
                + [arg for n in range(2) for arg in ("--slot", f"ssh://root@127.0.0.1:{port}/{n}")],
                capture_output=True, text=True, timeout=120)
    finally:
        for proc in procs:
            proc.terminate()
            proc.wait()
    assert p.returncode == 0 and p.stdout.endswith("Coimbra,140,Centro\n4 of 4 jobs ok\n"), p.stdout + p.stderr


def test_the_code_interpreter_ends_a_run_when_its_client_hangs_up(tmp_path):
    path = str(tmp_path / "slot.sock")
    proc = slot(path)
    service = subprocess.Popen([sys.executable, f"{INTERPRETER}/service.py", "--slot", path, "--port", "0"],
                               stderr=subprocess.PIPE, text=True)
    try:
        line = service.stderr.readline()
        assert "serving POST /run on 127.0.0.1:" in line, line
        port = int(line.rsplit(":", 1)[1])
        body = json.dumps({"code": "print('up', flush=True)\nimport time\ntime.sleep(27.375)"}).encode()
        with socket.create_connection(("127.0.0.1", port), timeout=30) as c:
            c.sendall(b"POST /run HTTP/1.1\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body))
            seen = b""
            while b'"line": "up"' not in seen:
                chunk = c.recv(4096)
                assert chunk, seen
                seen += chunk
        assert "the client hung up: its run was ended" in service.stderr.readline()
        assert no_process_with("27.375")
    finally:
        service.terminate()
        service.wait(10)
        proc.terminate()
        proc.wait()
