"""Loaders keep sampling the right graph after torch moves the graph's tensors into shared
memory: ``data.share_memory_()``, or the pickling of the graph for spawned workers. Each
case runs in a child process, since reading freed memory can crash."""

import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent


@pytest.mark.parametrize("move", ["share_memory", "spawn"])
@pytest.mark.parametrize("source", ["memory", "opened"])
def test_loaders_survive_a_move_of_the_graph_into_shared_memory(source, move):
    result = subprocess.run(
        [sys.executable, "-m", "tests.helpers.moved_storage", source, move],
        cwd=ROOT,
        capture_output=True,
        text=True,
        timeout=240,
    )
    assert (
        result.returncode == 0 and "same batches" in result.stdout
    ), f"exit {result.returncode}\n{result.stdout}\n{result.stderr[-3000:]}"
