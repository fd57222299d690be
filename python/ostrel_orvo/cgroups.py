"""Cgroups for the runners an orvo spawns. A runner makes a run's cgroup
only below its own, and only where that cgroup is its to divide: for an orvo
service that spawns its runners, a cgroup delegated to the service
(systemd's `Delegate=yes`). delegated_cgroup() divides it once; each runner
spawned with `cgroup=` then starts in a cgroup of its own below it, with
`--delegated-cgroup`, and each run gets its own cgroup, which holds the
request's limits."""
import itertools
import os
from typing import List, Optional, Tuple

_runner_numbers = itertools.count()
#: the controllers a run's limits need, passed down where the cgroup has them
CONTROLLERS = ("memory", "pids")


def _read(path: str) -> str:
    with open(path) as f:
        return f.read()


def _write(path: str, text: str) -> None:
    with open(path, "w") as f:
        f.write(text)


def v2_mount(mountinfo: str = "/proc/self/mountinfo") -> Optional[str]:
    """Where the whole cgroup v2 tree is mounted (the last such mount), or None."""
    found = None
    for line in _read(mountinfo).splitlines():
        fields, _, rest = line.partition(" - ")
        parts = fields.split()
        if rest.split()[:1] == ["cgroup2"] and len(parts) >= 5 and parts[3] == "/":
            found = parts[4].replace("\\040", " ")
    return found


def own_cgroup() -> str:
    """The directory of this process's cgroup v2; OSError without one."""
    mount = v2_mount()
    lines = [line[3:] for line in _read("/proc/self/cgroup").splitlines() if line.startswith("0::")]
    if mount is None or not lines:
        raise OSError("no cgroup v2 tree here")
    return os.path.join(mount, lines[-1].lstrip("/"))


def pass_down(path: str) -> None:
    """Passes the memory and pids controllers down from `path` where it has them."""
    have = _read(os.path.join(path, "cgroup.controllers")).split()
    passed = _read(os.path.join(path, "cgroup.subtree_control")).split()
    wanted = " ".join(f"+{c}" for c in CONTROLLERS if c in have and c not in passed)
    if wanted:
        _write(os.path.join(path, "cgroup.subtree_control"), wanted)


def delegated_cgroup(leaf: str = "orvo", runners: str = "runners") -> str:
    """Divides the cgroup this process runs in, which must be delegated to it
    (a unit with `Delegate=yes`): moves this whole process into `leaf` (a
    cgroup that passes controllers down holds no process itself), passes the
    memory and pids controllers down, and makes `runners`, whose path it
    returns for `cgroup=`. Call it once, at the start; OSError when the
    cgroup is not this process's to divide."""
    own = own_cgroup()
    for name in (leaf, runners):
        os.makedirs(os.path.join(own, name), exist_ok=True)
    _write(os.path.join(own, leaf, "cgroup.procs"), "0")
    pass_down(own)
    path = os.path.join(own, runners)
    pass_down(path)
    return path


def runner_command(runner: str, cgroup: str) -> Tuple[List[str], str]:
    """The command that starts `runner` in a new cgroup below `cgroup`, as one
    whose cgroup is delegated to it, and that cgroup's path."""
    path = os.path.join(cgroup, f"runner-{os.getpid()}-{next(_runner_numbers)}")
    os.mkdir(path)
    # The shell moves itself, then becomes the runner: the runner is born
    # in its cgroup's place, and nothing else ever lives there.
    return ["/bin/sh", "-c", 'echo $$ > "$0/cgroup.procs" && exec "$@"', path, runner, "--socket-protocol",
            "--delegated-cgroup"], path


def remove_runner_cgroup(path: str) -> None:
    """Removes a runner's cgroup once the runner has exited: what the runner
    left below it (its leaf; a run's cgroup a runner started as root could
    not remove), then the cgroup itself. What cannot be removed stays."""
    try:
        below = [e.path for e in os.scandir(path) if e.is_dir()]
    except OSError:
        return
    for sub in below + [path]:
        try:
            os.rmdir(sub)
        except OSError:
            pass
