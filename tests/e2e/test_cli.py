"""The runner's command line, its policy report and its unit files."""
import json
import re
import os
import shutil
import subprocess
import tempfile

import pytest

from orvo import RUNNER, FrameReader, golden

SOURCE = os.environ.get("OSTREL_SOURCE") or os.path.join(os.path.dirname(__file__), "../..")

USAGE = (
    "usage: ostrel-run-exec [--describe] [--profile NAME] -- <command...>\n"
    "       ostrel-run-exec --socket-protocol [--delegated-cgroup] [--require-landlock]\n"
)


def runner(*args, prefix=()):
    p = subprocess.run([*prefix, RUNNER, *args], capture_output=True, stdin=subprocess.DEVNULL, timeout=30)
    return p.returncode, p.stdout, p.stderr.decode()


@pytest.mark.parametrize(
    "args, status, stderr",
    [
        ([], 2, USAGE),
        (["--profile", "release"], 2, USAGE),
        (["--bogus"], 2, "ostrel-run-exec: unknown option --bogus\n"),
        ([""], 2, "ostrel-run-exec: unknown option \n"),
        (["ls"], 2, "ostrel-run-exec: unknown option ls\n"),
        (["--profile"], 2, "ostrel-run-exec: unknown option --profile\n"),
        (["--describe", "--profile"], 2, "ostrel-run-exec: unknown option --profile\n"),
        (["--profile", "test-net", "--describe"], 2,
         "ostrel-run-exec: profile test-net: test profiles are not in this build\n"),
        (["--profile", "--describe"], 2,
         "ostrel-run-exec: profile --describe: test profiles are not in this build\n"),
        (["--profile", "x", "--profile", "release", "--", "/bin/true"], 0, ""),
        (["--bogus", "--print-units"], 2, "ostrel-run-exec: unknown option --bogus\n"),
        (["--delegated-cgroup", "--", "/bin/true"], 2,
         "ostrel-run-exec: --delegated-cgroup goes with --socket-protocol\n"),
        (["--", "--print-units"], 127, "ostrel-run-exec: execvp --print-units: No such file or directory\n"),
        (["--", "/bin/sh", "-c", "exit 7"], 7, ""),
    ],
)
def test_command_lines(args, status, stderr):
    code, out, err = runner(*args)
    assert (code, err) == (status, stderr)


@pytest.mark.parametrize(
    "args",
    [["--print-units"], ["--describe", "--print-units"], ["--print-units", "--describe"],
     ["--profile", "test-net", "--print-units"], ["--print-units", "--bogus", "--"]],
)
def test_print_units_leaves_during_parsing(args):
    code, out, err = runner(*args)
    assert (code, err) == (0, "")
    assert out.decode() == expected_units()


def test_describe_wins_over_everything_after_parsing():
    for args in (["--describe", "--", "/bin/false"], ["--describe", "--socket-protocol"]):
        code, out, err = runner(*args)
        assert (code, err) == (0, "")
        assert out.startswith(b'{"arch_token":')


def test_socket_protocol_with_a_command_is_refused_as_a_frame():
    code, out, err = runner("--socket-protocol", "--", "/bin/true")
    assert code == 2
    err = re.sub(r"landlock=\S+ cgroup=\S+", "landlock=L cgroup=C", err)
    assert err == ("ostrel-run-exec: run outcome=refused status=2 exit=- start_error=false timed_out=false killed=none "
                   "truncated=false protocol_error=false tool_calls=- wall_ms=0 output_bytes=0 files_in_bytes=0 "
                   "files_out_bytes=0 landlock=L cgroup=C start=- error=bad_request argv0=- words=-\n")
    r = FrameReader()
    r.feed(out)
    assert r.frames() == [{"detail": "--socket-protocol takes the command from the request frame", "error": "bad_request"}]


PROPERTIES = golden("unit-properties.txt")

BWRAP_ARGS = golden("bwrap-args.txt")  # with /etc/ostrel masked


def expected_units():
    text = ""
    for n in range(4):
        socket = [
            "[Unit]", f"Description=Ostrel Code Mode run socket, slot {n}", "Documentation=man:ostrel-run-exec(8)",
            "", "[Socket]", f"ListenStream=/run/ostrel-run-{n}.sock", "SocketUser=root", "SocketGroup=ostrel",
            "SocketMode=0660", "Accept=yes", "MaxConnections=1", "MaxConnectionsPerSource=1", "RemoveOnStop=yes",
            "", "[Install]", "WantedBy=sockets.target",
        ]
        service = [
            "[Unit]", f"Description=Ostrel Code Mode run, slot {n}", "Documentation=man:ostrel-run-exec(8)",
            "CollectMode=inactive-or-failed", "", "[Service]", "Type=exec",
            "ExecStart=/usr/libexec/ostrel-orvo/ostrel-run-exec --socket-protocol --delegated-cgroup", "StandardInput=socket",
            "StandardOutput=socket", "StandardError=journal", f"User=ostrel-run-{n}", *PROPERTIES,
        ]
        text += f"# ostrel-run-{n}.socket\n" + "".join(l + "\n" for l in socket) + "\n"
        text += f"# ostrel-run-{n}@.service\n" + "".join(l + "\n" for l in service) + "\n"
    return text


def describe(prefix=()):
    code, out, err = runner("--describe", prefix=prefix)
    assert (code, err) == (0, "")
    return out


def test_describe_report():
    out = describe()
    report = json.loads(out)
    # One compact line, keys in the order written.
    assert out == json.dumps(report, separators=(",", ":")).encode() + b"\n"
    assert list(report) == [
        "arch_token", "default_action", "denied_errno", "denied_errno_name", "clone", "socket", "clone3",
        "foreign_arch", "allowed_count", "allowed", "not_on_arch", "denied_by_name", "bwrap", "bwrap_args",
        "bwrap_note", "unit_properties", "test_profiles_compiled_in", "limits",
    ]
    assert report["arch_token"] == 0xC000003E  # x86-64
    assert (report["default_action"], report["denied_errno"], report["denied_errno_name"]) == ("errno", 131, "ENOTRECOVERABLE")
    assert (report["clone"], report["socket"], report["clone3"], report["foreign_arch"]) == (
        "allowed without CLONE_NEW* flags", "AF_UNIX only", "ENOSYS", "kill")
    assert report["allowed_count"] == len(report["allowed"])
    assert report["allowed"][-3:] == ["socket(AF_UNIX only)", "socketpair(AF_UNIX only)", "clone(no CLONE_NEW*)"]
    assert "clone3" not in report["allowed"] and "clone3" in report["denied_by_name"]
    assert len(report["denied_by_name"]) == 64
    # Every table name but clone and socketpair lands in one list; then the three labels.
    assert len(report["allowed"]) + len(report["not_on_arch"]) == 356 - 2 + 3
    assert report["bwrap"] == "/usr/bin/bwrap"
    assert report["bwrap_args"] == BWRAP_ARGS
    assert report["bwrap_note"] == "--tmpfs /etc/ostrel only when /etc/ostrel exists at launch"
    assert report["unit_properties"] == PROPERTIES
    assert report["test_profiles_compiled_in"] is False
    assert {k: v["range"] for k, v in report["limits"].items()} == {
        "memory_mb": "16..512", "tasks": "1..64", "cpu_ms": "10..50000", "wall_ms": "10..50000",
        "output_bytes": "1..1048576"}


def test_describe_is_the_same_whether_the_config_directory_exists():
    masked = ["unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
              'mount -t tmpfs none /etc && mkdir /etc/ostrel && exec "$0" "$@"']
    unmasked = ["unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                'mount -t tmpfs none /etc && exec "$0" "$@"']
    assert describe(masked) == describe(unmasked) == describe()


def test_units_pass_systemd_analyze_verify():
    with tempfile.TemporaryDirectory() as root:
        units = os.path.join(root, "usr/lib/systemd/system")
        os.makedirs(units)
        os.makedirs(os.path.join(root, "usr/libexec/ostrel-orvo"))
        os.makedirs(os.path.join(root, "usr/share/man/man8"))
        shutil.copy(RUNNER, os.path.join(root, "usr/libexec/ostrel-orvo/ostrel-run-exec"))
        shutil.copy(os.path.join(SOURCE, "man/ostrel-run-exec.8"), os.path.join(root, "usr/share/man/man8"))
        with open(os.path.join(units, "sysinit.target"), "w") as f:
            f.write("[Unit]\n")
        names = []
        for chunk in expected_units().split("# ")[1:]:
            name, body = chunk.split("\n", 1)
            with open(os.path.join(units, name), "w") as f:
                f.write(body)
            names.append(os.path.join(units, name))
        assert len(names) == 8
        env = dict(os.environ, MANPATH=os.path.join(root, "usr/share/man"))
        p = subprocess.run(["systemd-analyze", "verify", f"--root={root}", *names], capture_output=True, env=env)
        assert (p.returncode, p.stdout, p.stderr) == (0, b"", b"")
