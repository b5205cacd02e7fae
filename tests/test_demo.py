"""The demo runs end to end, prints its summaries, and prints the same apart from timings."""

import subprocess
import sys
from pathlib import Path

DEMO = Path(__file__).resolve().parent.parent / "examples" / "demo.py"
# A smaller graph than the default keeps the test quick.
ARGS = ["--customers", "2000", "--products", "200", "--transactions", "20000"]


def run_demo():
    completed = subprocess.run(
        [sys.executable, str(DEMO), *ARGS], capture_output=True, text=True, timeout=120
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
    assert out.count("  node types:") == 3 and out.count("  edge types:") == 3
    for name in ["customer", "product", "transaction", "transaction__buys__product"]:
        assert name in out
    assert "hop 2:" in out and "sampled edges per second" in out
    assert "8/8 batches" in first.stderr

    def untimed(text):
        return [line for line in text.splitlines() if "per second" not in line]

    assert untimed(run_demo().stdout) == untimed(out)
