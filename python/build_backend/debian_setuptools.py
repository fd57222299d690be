"""The build backend of this package: setuptools as Debian's
python3-setuptools and python3-wheel install them, so that
`pip install ./python` builds offline, in pip's isolated environment too.
"""
import sys

DEBIAN_DIST_PACKAGES = "/usr/lib/python3/dist-packages"
if DEBIAN_DIST_PACKAGES not in sys.path:
    sys.path.append(DEBIAN_DIST_PACKAGES)

from setuptools import build_meta as _setuptools  # noqa: E402
from setuptools.build_meta import *  # noqa: E402,F401,F403


def get_requires_for_build_wheel(config_settings=None):
    """Nothing to fetch: wheel comes from the same place as setuptools."""
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def get_requires_for_build_editable(config_settings=None):
    return []


build_wheel = _setuptools.build_wheel
build_sdist = _setuptools.build_sdist
