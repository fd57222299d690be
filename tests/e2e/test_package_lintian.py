"""The Debian package as lintian judges it, beside the file that installs it."""
import subprocess

from deb import built_deb


def test_lintian_finds_nothing():
    p = subprocess.run(["lintian", "--pedantic", built_deb()], capture_output=True, text=True, timeout=300)
    assert p.returncode == 0 and p.stdout == "", p.stdout
