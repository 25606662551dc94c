"""Every test runs as an application would: the package from the build tree on the virtual camera,
a data folder of its own, and a working directory that is somewhere else."""

import ctypes
import os
import subprocess
import sys
import tempfile

import pytest

SCRATCH = os.environ.get("VXTOF_TEST_SCRATCH") or tempfile.mkdtemp(prefix="vxtof-py-")
DATA = os.path.join(SCRATCH, "data")
WORK = os.path.join(SCRATCH, "elsewhere")
FLAT = "scene=flat,distance=2,noise=0"

os.makedirs(DATA, exist_ok=True)
os.makedirs(WORK, exist_ok=True)
os.chdir(WORK)
os.environ.setdefault("VXTOF_VIRTUAL", FLAT)
os.environ["VXTOF_DATA_DIR"] = DATA

import vxtof  # noqa: E402


@pytest.fixture
def cam():
    with vxtof.Camera() as c:
        yield c


def library():
    """The libvxtof the package runs on, for calls to its C API."""
    with open("/proc/self/maps") as maps:
        for line in maps:
            path = line.split()[-1]
            if "/libvxtof.so" in path:
                return ctypes.CDLL(path)
    raise RuntimeError("libvxtof is not loaded")


def run_python(code, virtual, timeout=60, cwd=None):
    """Runs code in a new interpreter with VXTOF_VIRTUAL=virtual; returns (exit status, output)."""
    env = dict(os.environ, VXTOF_VIRTUAL=virtual)
    p = subprocess.run([sys.executable, "-c", code], env=env, cwd=cwd or WORK, timeout=timeout,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return p.returncode, p.stdout
