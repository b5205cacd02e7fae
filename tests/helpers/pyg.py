"""Imports torch and torch_geometric for the PyG tests.

scripts/test.sh sets NEXAGRA_REQUIRE_PYG=1: there a missing torch is a failure. Other runs
(the numpy 1 and wheel checks install no torch) skip the PyG tests instead.
"""

import importlib
import os

import pytest


def require(name: str):
    if os.environ.get("NEXAGRA_REQUIRE_PYG") == "1":
        return importlib.import_module(name)
    return pytest.importorskip(name)


torch = require("torch")
torch_geometric = require("torch_geometric")
