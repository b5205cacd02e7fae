"""Smoke tests of the benchmark runner on its tiny --quick workloads, and of the other benches
on tiny sizes."""

import importlib.util
import json
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
SCRIPT = ROOT / "bench" / "run_benchmarks.py"

ALL = ["W1", "W1-seeds/4", "W1-seeds*4", "W1-graph/4", "W2", "W2-seeds/4", "W2-seeds*4", "W3"]
POSITIVE = [
    "graph_nodes",
    "graph_edges",
    "graph_bytes",
    "seeds_per_call",
    "sampled_edges_per_call",
    "sampled_nodes_per_call",
    "sampled_edges_per_second",
    "ns_per_sampled_edge",
    "calls_per_second",
    "seconds_per_call",
    "seconds_per_call_median",
    "seconds_per_call_min",
    "output_bytes_per_call",
    "construction_seconds",
    "peak_rss_bytes",
]
# RSS differences: negative when the allocator hands memory back (always so under ASan).
MEMORY_DELTAS = [
    "peak_extra_bytes_per_call",
    "peak_extra_over_output",
    "peak_extra_bytes_first_call",
    "retained_bytes_between_calls",
]
PRESENT = [
    "generation_seconds",
    "round_spread",
]


def run(tmp_path, *args):
    out = tmp_path / "bench.json"
    proc = subprocess.run(
        [sys.executable, str(SCRIPT), "--quick", "--calls", "2", "--json", str(out), *args],
        capture_output=True,
        text=True,
        timeout=120,
    )
    return proc, out


def test_quick_run_reports_every_workload(tmp_path):
    proc, out = run(tmp_path)
    assert proc.returncode == 0, proc.stderr
    report = json.loads(out.read_text())
    assert report["memory_method"]
    assert report["machine"]["nproc"] >= 1
    assert report["settings"]["quick"] is True and report["settings"]["calls"] == 2
    assert report["tiny_graph_construction_seconds"] > 0
    assert list(report["workloads"]) == ALL
    for name, r in report["workloads"].items():
        for key in POSITIVE:
            assert r[key] > 0, (name, key)
        for key in PRESENT:
            assert r[key] is not None and r[key] >= 0, (name, key)
        for key in MEMORY_DELTAS:
            assert isinstance(r[key], int | float), (name, key)
        assert r["calls"] == 2
        assert len(r["ns_per_sampled_edge_rounds"]) == r["rounds"] == report["settings"]["rounds"]
        assert min(r["ns_per_sampled_edge_rounds"]) == pytest.approx(r["ns_per_sampled_edge"])
        # Every round repeats one fixed call sequence: the same edges whichever is fastest,
        # random fan-out (W1) included.
        assert len(r["sampled_edges_rounds"]) == r["rounds"]
        assert set(r["sampled_edges_rounds"]) == {r["sampled_edges_per_call"] * r["calls"]}
        assert r["ns_per_sampled_edge"] == pytest.approx(1e9 / r["sampled_edges_per_second"])
        assert name in proc.stdout
    w = report["workloads"]
    assert w["W1-seeds/4"]["seeds_per_call"] * 4 == w["W1"]["seeds_per_call"]
    assert w["W1-seeds*4"]["seeds_per_call"] == 4 * w["W1"]["seeds_per_call"]
    assert w["W2-seeds*4"]["seeds_per_call"] == 4 * w["W2"]["seeds_per_call"]
    assert w["W1-graph/4"]["graph_edges"] * 4 == w["W1"]["graph_edges"]
    assert w["W3"]["graph_edges"] == w["W2"]["graph_edges"]


def test_only_selects_by_name_and_pattern(tmp_path):
    proc, out = run(tmp_path, "--only", "W3,W1-seeds*")
    assert proc.returncode == 0, proc.stderr
    assert list(json.loads(out.read_text())["workloads"]) == ["W1-seeds/4", "W1-seeds*4", "W3"]


def test_unknown_workload_is_refused(tmp_path):
    proc, out = run(tmp_path, "--only", "W1,W9")
    assert proc.returncode == 2
    assert "W9" in proc.stderr
    assert not out.exists()


def test_type_count_script_prints_every_row():
    proc = subprocess.run(
        [
            sys.executable,
            str(ROOT / "bench" / "type_count_cost.py"),
            "--counts",
            "10,40",
            "--timed",
            "20",
            "--budget",
            "0",
        ],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert proc.returncode == 0, proc.stderr
    rows = [line.split() for line in proc.stdout.splitlines()[1:]]
    assert [row[-5] for row in rows] == ["10", "40", "20"]
    assert all(float(value) > 0 for row in rows for value in row[-4:])


_PYG_MISSING = [m for m in ("torch", "torch_geometric") if importlib.util.find_spec(m) is None]
needs_pyg = pytest.mark.skipif(
    bool(_PYG_MISSING) and os.environ.get("NEXAGRA_REQUIRE_PYG") != "1",
    reason=f"{' and '.join(_PYG_MISSING)} not installed: the PyG benches need the pyg extra",
)
TINY_RELATIONAL = ["--customers", "300", "--products", "30", "--transactions", "3000"]
BATCH_LINE = re.compile(r"sample +([\d.]+) +build +([\d.]+) +batch +([\d.]+) ms")


@needs_pyg
@pytest.mark.parametrize(
    "script, args, runs",
    [
        # cases x thread counts (each its own child process)
        ("pyg_epoch.py", [*TINY_RELATIONAL, "--fanout", "4", "2", "--cases", "uniform"], 2),
        ("pyg_shared.py", ["--scale", "0.0002", "--batch-size", "64"], 2),
        ("pyg_link.py", [*TINY_RELATIONAL, "--batch-size", "32", "--fanout", "4", "2"], 4),
    ],
)
def test_pyg_time_per_batch_benches_print_every_run(script, args, runs):
    proc = subprocess.run(
        [sys.executable, str(ROOT / "bench" / script), *args, "--threads", "1", "2"]
        + ["--max-batches", "3"],
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert proc.returncode == 0, proc.stderr
    figures = BATCH_LINE.findall(proc.stdout)
    assert len(figures) == runs, proc.stdout
    for sample, build, batch in figures:
        assert float(sample) > 0 and float(build) > 0
        assert float(batch) == pytest.approx(float(sample) + float(build), abs=0.02)
    assert proc.stdout.count("speed-up 2 threads") == runs // 2, proc.stdout


@needs_pyg
def test_pyg_memory_bench_reports_the_process_and_every_worker():
    proc = subprocess.run(
        [sys.executable, str(ROOT / "bench" / "pyg_memory.py"), "--scale", "0.0002"]
        + ["--batch-size", "64", "--loaders", "2", "--workers", "2"],
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.count("worker pid") == 4, proc.stdout
    assert "each loader after the first" in proc.stdout
    assert "largest worker USS" in proc.stdout


@needs_pyg
def test_gather_bench_compares_builds_in_workers():
    proc = subprocess.run(
        [sys.executable, str(ROOT / "bench" / "gather_threads.py"), "--builds", "", ""]
        + ["--loader-rows", "2000", "5000", "--loader-picked", "500", "--threads", "1", "2"]
        + ["--rounds", "2"],
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert proc.returncode == 0, proc.stderr
    rows = re.findall(r"(\d+) rows, (\d+) threads:.*\[(.*)\]", proc.stdout)
    assert rows == [
        (size, threads, "same outputs") for size in ("2000", "5000") for threads in ("1", "2")
    ], proc.stdout
