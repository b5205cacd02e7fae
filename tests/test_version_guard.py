"""The module loads only into the CPython minor version it was built for: any other
interpreter gets an ImportError, from the module's start-up check or, where the two
interpreters' symbols differ, from the dynamic loader before the module runs."""

import glob
import os
import subprocess
import sys
from pathlib import Path

import pytest

import nexagra

BUILT_FOR = f"{sys.version_info.major}.{sys.version_info.minor}"

# The child copies the built file under the name its own interpreter looks for, so that a
# plain import reaches the module's start-up (or the dynamic loader) whatever the build.
LOAD = """
import importlib.machinery, shutil, sys, tempfile
folder = tempfile.mkdtemp()
shutil.copy(sys.argv[1], folder + "/nexagra" + importlib.machinery.EXTENSION_SUFFIXES[0])
sys.path.insert(0, folder)
try:
    import nexagra
except ImportError as error:
    print("ImportError:", error)
else:
    print("loaded", nexagra.NeighborSampler.__name__)
finally:
    shutil.rmtree(folder)
"""


def other_cpythons():
    """One interpreter per other CPython 3 minor version that pyenv has."""
    root = os.environ.get("PYENV_ROOT", str(Path.home() / ".pyenv"))
    found = {}
    for path in sorted(glob.glob(f"{root}/versions/3.*/bin/python3")):
        version = ".".join(Path(path).parent.parent.name.split(".")[:2])
        if version != BUILT_FOR and version.split(".")[1].isdigit():
            found.setdefault(version, path)
    return found


def load(python):
    completed = subprocess.run(
        [python, "-I", "-c", LOAD, nexagra.__file__], capture_output=True, text=True, timeout=60
    )
    assert completed.returncode == 0, completed.stderr
    return completed.stdout.strip()


def test_the_interpreter_it_was_built_for_loads_it():
    assert load(sys.executable) == "loaded NeighborSampler"


def test_other_interpreters_are_refused():
    others = other_cpythons()
    if not others:
        pytest.skip(f"no CPython other than {BUILT_FOR} found under pyenv to load the module into")
    checked = []
    for version, python in others.items():
        line = load(python)
        runtime = subprocess.run(
            [python, "-I", "-c", "import sys; print(sys.version)"],
            capture_output=True,
            text=True,
            timeout=60,
        ).stdout.rstrip("\n")
        expected = (
            f"ImportError: Python version mismatch: module was compiled for Python {BUILT_FOR},"
            f" but the interpreter version is incompatible: {runtime}."
        )
        if "undefined symbol" in line:
            assert line.startswith("ImportError: "), (version, line)
        else:
            assert line == expected, version
            checked.append(version)
    print(f"refused by the start-up check: {checked}; by the loader: the rest of {list(others)}")
