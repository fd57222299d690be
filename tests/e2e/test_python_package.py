"""The Python library as its README installs it: into a virtual environment
with pip, from the source tree. It needs no machine-wide change, so it runs
beside the other files, not in the package's serial stage."""
import os
import shutil
import subprocess

from orvo import RUNNER, SOURCE


def test_pip_installs_it_offline(tmp_path):
    """The package builds with Debian's setuptools, fetching nothing. Debian's
    own pip installs into the environment (pip --python): the copy of that
    pip which venv would first install into it took longer than the rest."""
    venv = tmp_path / "venv"
    subprocess.run(["/usr/bin/python3", "-m", "venv", "--without-pip", str(venv)], check=True, timeout=120)
    source = tmp_path / "python"
    shutil.copytree(os.path.join(SOURCE, "python"), source)  # the build writes beside the sources
    p = subprocess.run(["/usr/bin/python3", "-m", "pip", "--python", str(venv / "bin/python"), "install", "--no-index",
                        "--quiet", str(source)], capture_output=True, text=True, timeout=300)
    assert p.returncode == 0, p.stdout + p.stderr
    code = f"import ostrel_orvo; print(ostrel_orvo.run(['/bin/echo', 'installed'], 5, runner={RUNNER!r}).stdout)"
    p = subprocess.run([str(venv / "bin/python"), "-c", code], capture_output=True, text=True, timeout=60, cwd="/")
    assert p.stdout == "b'installed\\n'\n", p.stderr
