"""The documents say what the programs do: every example block runs and
prints what it shows, every frame of the protocol reference is exact, the
man pages render as written, a client written from the reference in
another language works, and what the documents state of the sandbox's
environment and of the descriptors bubblewrap gets holds."""
import fnmatch
import glob
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

import pytest

from orvo import BIN, RUNNER, SOURCE, STUB, drive, file_frames, frame, no_process_with, private_mounts, run, run_files, spawn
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


def named_in_security_md():
    """(file, test) for every test the "Held by" column of SECURITY.md
    names: a pytest function (a pattern with *; None for the whole file),
    or a GoogleTest `Group.Name` (or `Group.*`) of a unit test file. A
    bare `::name` is of the file named before it in the row."""
    with open(os.path.join(SOURCE, "SECURITY.md")) as f:
        rows = [line for line in f if line.startswith("| ") and "`" in line]
    named = []
    for row in rows:
        held = row.rstrip().rsplit("|", 2)[1]
        file = None
        for word in re.findall(r"`([^`]+)`", held):
            if m := re.fullmatch(r"((?:tests/system/)?test_\w+\.py)?(?:::([\w*]+))?", word):
                file = m.group(1) or file
                named.append((file if file.startswith("tests/") else "tests/e2e/" + file, m.group(2)))
            elif re.fullmatch(r"\w+_test\.cc", word):
                file = os.path.join("tests/unit", word)
            elif re.fullmatch(r"\w+\.[\w*]+", word):
                named.append((file, word))
            else:
                named.append((word, None))  # a directory
    return named


def test_every_test_security_md_names_exists():
    named = named_in_security_md()
    assert len(named) >= 20
    for file, test in named:
        path = os.path.join(SOURCE, file)
        assert os.path.exists(path), file
        if test is None:
            continue
        with open(path) as f:
            text = f.read()
        if file.endswith(".py"):
            defined = re.findall(r"^def (test_\w+)\(", text, re.M)
            assert any(fnmatch.fnmatchcase(d, test) for d in defined), f"{file}::{test}"
        else:
            group, name = test.split(".")
            defined = re.findall(r"^TEST(?:_F|_P)?\((\w+), (\w+)\)", text, re.M)
            assert any(g == group and fnmatch.fnmatchcase(n, name) for g, n in defined), f"{file} {test}"


def documented_environment():
    """The Environment row of doc/programs.md, clause by clause: the
    variables of every run ("base"), those tools add ("tools") and those a
    tool module adds ("module"); a value of None is the run's own."""
    with open(os.path.join(SOURCE, "doc/programs.md")) as f:
        row = re.search(r"^\| Environment \| (.*?) \|", f.read(), re.M).group(1)
    clauses = {}
    for clause in row.split("; "):
        key = ("tools" if clause.startswith("with tools") else
               "module" if clause.startswith("with a tool module") else "base")
        assert key not in clauses, row
        clauses[key] = {name: value or None for name, value in re.findall(r"`([A-Z][A-Z0-9_]*)(?:=([^`]*))?`", clause)}
    assert set(clauses) == {"base", "tools", "module"} and all(clauses.values()), row
    return clauses


ENVIRONMENTS = {
    "no_tools": ((), lambda: run(["/usr/bin/env"])),
    "tools": (("tools",), lambda: run(["/usr/bin/env"], tools=True)),
    "tool_module": (("tools", "module"), lambda: run(["/usr/bin/env"], tools=True, stub=STUB)),
    # Through the work gate, which executes the program in its turn.
    "files": ((), lambda: run_files(["/usr/bin/env"], files={"in.txt": b"x"}, collect=["in.txt"])),
}


@pytest.mark.parametrize("case", ENVIRONMENTS)
def test_the_environment_a_program_sees_is_the_documented_one(case):
    clauses, start = ENVIRONMENTS[case]
    documented = documented_environment()
    expected = dict(documented["base"])
    for clause in clauses:
        expected.update(documented[clause])
    r = start()
    assert r.result["exit"] == 0, r.frames
    seen = dict(line.split("=", 1) for line in r.out.decode().splitlines())
    assert set(seen) == set(expected), seen
    for name, value in expected.items():
        assert seen[name] == value or (value is None and seen[name]), (name, seen[name])


# Stands in for bubblewrap: writes down the descriptors it was started with
# (what it reads them through is closed again before readlink) and its
# words, then exits.
FAKE_BWRAP = """#!/usr/bin/python3
import json, os, sys
fds = {}
for fd in os.listdir("/proc/self/fd"):
    try:
        fds[fd] = os.readlink(f"/proc/self/fd/{fd}")
    except OSError:
        pass
with open(REPORT, "w") as f:
    json.dump({"argv": sys.argv, "fds": fds}, f)
"""


@pytest.fixture
def fake_bwrap():
    """(the stand-in's path, the path of its report); the runner gives root
    up before it starts bubblewrap, so both are open to uid 65534."""
    directory = tempfile.mkdtemp(prefix="fake-bwrap-")
    os.chmod(directory, 0o777)
    fake, report = os.path.join(directory, "bwrap"), os.path.join(directory, "report.json")
    with open(fake, "w") as f:
        f.write(FAKE_BWRAP.replace("REPORT", repr(report)))
    os.chmod(fake, 0o755)
    yield fake, report
    shutil.rmtree(directory)


def after(words, word):
    return int(words[words.index(word) + 1])


# How the runner is started, and the request.
DESCRIPTOR_RUNS = {
    "protocol": {"argv": ["/bin/true"], "timeout_s": 5},
    "tool_module": {"argv": ["/bin/true"], "timeout_s": 5, "tools": True, "stub_python": STUB},
    "files": {"argv": ["/bin/true"], "timeout_s": 5, "files_in": {"a": 1}, "files_out": ["a"]},
    "direct": None,
}


@pytest.mark.parametrize("mode", DESCRIPTOR_RUNS)
def test_only_the_named_descriptors_reach_bubblewrap(fake_bwrap, mode):
    # SECURITY.md: only the standard streams, the filter's memory file,
    # bubblewrap's JSON status pipe, the entry helper's report pipe and, in
    # a run with files, the work gate's socket reach bubblewrap. Started with a descriptor of its parent's besides, the
    # runner executes the stand-in, which lists what it holds.
    fake, report = fake_bwrap
    request = DESCRIPTOR_RUNS[mode]
    inherited, other_end = os.pipe()
    os.set_inheritable(inherited, True)
    try:
        bind = f'mount --bind "{fake}" /usr/bin/bwrap'
        if request is None:
            argv = ["unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                    f'{bind} && exec "{RUNNER}" -- /bin/true']
            subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, pass_fds=(inherited,), timeout=60)
        else:
            proc, end = spawn(private_mounts(bind), pass_fds=(inherited,))
            raw = frame(request) + b"".join(file_frames(p, b"x" * n) for p, n in request.get("files_in", {}).items())
            drive(proc, end, raw)
    finally:
        os.close(inherited)
        os.close(other_end)
    with open(report) as f:
        held = json.load(f)
    words, fds = held["argv"], {int(fd): target for fd, target in held["fds"].items()}
    # The helper's word: its report descriptor, and with files ",GATE".
    entry_word = words[words.index("/run/ostrel-enter", words.index("--")) + 1]
    entry, *gate = (int(fd) for fd in entry_word.split(","))
    seccomp, status = after(words, "--seccomp"), after(words, "--json-status-fd")
    named = {0, 1, 2, seccomp, status, entry, *gate}
    assert sorted(fds) == sorted(named) and min(named - {0, 1, 2}) > 2, held
    assert len(gate) == (1 if mode == "files" else 0), held
    assert fds[seccomp].startswith("/memfd:ostrel-run-seccomp"), held
    assert fds[status].startswith("pipe:") and fds[entry].startswith("pipe:") and fds[status] != fds[entry], held
    assert all(fds[fd].startswith("socket:") for fd in gate), held
    assert fds[0] == "/dev/null", held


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
