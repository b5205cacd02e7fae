"""The demo runs end to end, prints its summaries, and prints the same apart from timings."""

import os
import pty
import subprocess
import sys
from pathlib import Path

import numpy as np

from examples import demo

ROOT = Path(__file__).resolve().parent.parent
DEMO = ROOT / "examples" / "demo.py"
# A smaller graph than the default keeps the test quick.
ARGS = ["--customers", "2000", "--products", "200", "--transactions", "20000"]


def run_demo(args=ARGS):
    completed = subprocess.run(
        [sys.executable, str(DEMO), *args], capture_output=True, text=True, timeout=120
    )
    assert completed.returncode == 0, completed.stderr
    return completed


def test_demo_runs_and_prints_summaries():
    first = run_demo()
    out = first.stdout
    for heading in [
        "== random fan-out (no times)",
        "== latest-k fan-out at the seed times",
        "== time windows",
        "== all customers in batches of 256",
    ]:
        assert heading in out
    assert out.count("  nodes per node type") == 3 and out.count("  edges per edge type") == 3
    for name in ["customer", "product", "transaction", "transaction__buys__product"]:
        assert name in out
    # Three hops, numbered from 1 as in the result's hop counts.
    assert out.count("  hop 1:") == out.count("  hop 3:") == 3 and "hop 0" not in out
    assert "hop 4" not in out and "sampled edges per second" in out
    # Redirected, the demo draws no progress bar: no line of carriage-return updates.
    assert first.stderr == "" and "\r" not in out and "  8 batches," in out

    def untimed(text):
        return [line for line in text.splitlines() if "per second" not in line]

    assert untimed(run_demo().stdout) == untimed(out)


def test_summary_numbers_hops_as_the_result_counts(capsys):
    # The README's worked example: two seeds, two hops; items come in hop 1, users in hop 2.
    empty = np.array([], dtype=np.int64)
    result = (
        {"user__rates__item": np.array([0, 2, 3, 1, 1]), "item__rated_by__user": empty},
        {"user__rates__item": np.array([0, 0, 1, 1, 2]), "item__rated_by__user": empty},
        {"user": np.array([0, 2, 1, 1]), "item": np.array([0, 1, 2])},
        {"user": np.array([0, 1, 0, 1]), "item": np.array([0, 1, 1])},
        {"user": np.array([2, 0, 2]), "item": np.array([0, 3, 0])},
        {"user__rates__item": np.array([0, 5]), "item__rated_by__user": np.array([3, 0])},
    )
    demo.print_summary("worked example", result)
    lines = [line.split() for line in capsys.readouterr().out.splitlines()]
    assert ["nodes", "per", "node", "type", "seeds", "hop", "1", "hop", "2", "total"] in lines
    # User 1 is in both seeds' subgraphs: 4 sampled users, 3 distinct ids.
    distinct = ["(3", "distinct", "node", "ids,", "reached", "from", "2", "seeds)"]
    assert ["user", "2", "0", "2", "4", *distinct] in lines
    assert ["item", "0", "3", "0", "3", *distinct] in lines
    assert ["edges", "per", "edge", "type", "hop", "1", "hop", "2", "total"] in lines
    assert ["user__rates__item", "0", "5", "5"] in lines
    assert ["hop", "1:", "3", "edges;", "new", "nodes:", "user", "0,", "item", "3"] in lines
    assert ["hop", "2:", "5", "edges;", "new", "nodes:", "user", "2,", "item", "0"] in lines
    assert not any(line[:2] == ["hop", "0:"] or line[:2] == ["hop", "3:"] for line in lines)


def test_readme_shows_what_the_demo_prints():
    readme = (ROOT / "README.md").read_text()
    shown = readme.split("== random fan-out (no times)", 1)[1].split("```", 1)[0]
    printed = run_demo([]).stdout.split("== random fan-out (no times)", 1)[1]
    assert shown.strip() and printed.startswith(shown)


def test_progress_bar_is_drawn_on_a_terminal():
    # stderr on a pseudo-terminal: the bar is redrawn in place and ends complete.
    controller, terminal = pty.openpty()
    try:
        completed = subprocess.run(
            [sys.executable, str(DEMO), *ARGS],
            stdout=subprocess.DEVNULL,
            stderr=terminal,
            timeout=120,
        )
        os.close(terminal)
        terminal = None
        drawn = b""
        while True:
            try:
                chunk = os.read(controller, 65536)
            except OSError:  # the terminal's other end is closed: everything was read
                break
            if not chunk:
                break
            drawn += chunk
    finally:
        if terminal is not None:
            os.close(terminal)
        os.close(controller)
    assert completed.returncode == 0
    text = drawn.decode()
    assert text.count("\r  [") == 8 and "] 1/8 batches" in text and "] 8/8 batches" in text
