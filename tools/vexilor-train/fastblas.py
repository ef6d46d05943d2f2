"""Runs the tool on OpenBLAS when Debian's libopenblas0-openmp is installed.

Debian's python3-torch calls whatever libblas.so.3 the system's alternative
points at, by default the reference BLAS, which makes a training step some
twenty times slower. Importing this module before torch re-executes the
program once with OpenBLAS's directory first on the library path, leaving
the system's alternative alone.
"""

import os
import sys

OPENBLAS = "/usr/lib/x86_64-linux-gnu/openblas-openmp"


def use_openblas(threads=None):
    paths = os.environ.get("LD_LIBRARY_PATH", "")
    if not os.path.isdir(OPENBLAS) or OPENBLAS in paths.split(":"):
        return
    env = dict(os.environ)
    env["LD_LIBRARY_PATH"] = OPENBLAS + (":" + paths if paths else "")
    if threads:
        env.setdefault("OMP_NUM_THREADS", str(threads))
    os.execve(sys.executable, [sys.executable] + sys.argv, env)
