"""The .deb of the build under test. Under ctest the entry e2e.package_deb
builds it once into OSTREL_DEB_DIR for the files that judge it side by
side; a file run on its own builds one into its own /tmp."""
import glob
import os
import subprocess

BUILD = os.environ.get("OSTREL_BUILD") or os.path.join(os.path.dirname(__file__), "../../build")


def built_deb():
    directory = os.environ.get("OSTREL_DEB_DIR")
    if not directory:
        directory = "/tmp/deb"
        p = subprocess.run(["cpack", "-G", "DEB", "-B", directory, "-D", f"CPACK_OUTPUT_FILE_PREFIX={directory}"], cwd=BUILD, capture_output=True, text=True,
                           timeout=300)
        assert p.returncode == 0, p.stdout + p.stderr
    (path,) = glob.glob(os.path.join(directory, "ostrel-orvo_*_amd64.deb"))
    return path
