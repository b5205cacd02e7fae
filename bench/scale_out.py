"""Throughput and memory of sampling in N processes that share one memory-mapped graph.

Usage: python bench/scale_out.py [--edges 3000000] [--procs 1,2,4,6,8] [--seconds 2]
                                [--seeds 512] [--repeat 3]
(from a checkout: bash scripts/bench.sh bench/scale_out.py [ARGS], which builds the module
into .venv first). The default process counts are those of 1, 2, 4, 6, 8 that do not exceed
the number of CPUs.

The graph (two edge types, users <-> items, with node times) is saved once as .npy files;
every worker opens them with np.load(mmap_mode="r") and builds its own sampler on them.
Per process count the table shows sampled edges per second, the speed-up over one
process, and the workers' memory: total PSS (proportional set size: shared pages are
split between the processes that map them) and the part of it that is the graph files.
The graph's PSS stays at about one copy of the graph however many workers there are.
"""

from __future__ import annotations

import argparse
import multiprocessing
import os
import sys
import tempfile
import time
from concurrent.futures import ProcessPoolExecutor
from pathlib import Path
from typing import Any

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

import nexagra  # noqa: E402
from examples.scale_out import edge_key, open_graph, random_graph, save_graph  # noqa: E402

DEFAULT_PROCS = (1, 2, 4, 6, 8)

_state: dict[str, Any] = {}


def init_worker(directory: str, barrier: Any) -> None:
    _state["graph"] = open_graph(Path(directory))
    _state["directory"] = directory
    _state["barrier"] = barrier


def sync(_: int) -> int:
    """Blocks until every worker runs it: so each worker runs exactly one."""
    _state["barrier"].wait()
    return os.getpid()


def sample_chunk(chunk: int, num_seeds: int, fanout: list[int]) -> int:
    """Samples num_seeds random users at random times; returns the number of sampled edges."""
    node_types, edge_types, colptr, row, node_time = _state["graph"]
    sampler = nexagra.NeighborSampler(node_types, edge_types, colptr, row, node_time, seed=chunk)
    rng = np.random.default_rng(chunk)
    seeds = rng.integers(0, len(node_time["user"]), num_seeds, dtype=np.int64)
    times = rng.integers(0, 1000, num_seeds, dtype=np.int64)
    fanouts = np.array(fanout, dtype=np.int64)
    *_, edge_counts = sampler.sample(
        {edge_key(et): fanouts for et in edge_types}, {}, "user", seeds, times
    )
    return int(sum(int(counts.sum()) for counts in edge_counts.values()))


def memory(_: int) -> tuple[int, int, int, int]:
    """(pid, total PSS, PSS of the graph files, RSS of the graph files) in kB, after a sync."""
    _state["barrier"].wait()
    with open("/proc/self/smaps_rollup") as rollup:
        pss = next(int(line.split()[1]) for line in rollup if line.startswith("Pss:"))
    graph_pss = graph_rss = 0
    in_graph = False
    with open("/proc/self/smaps") as smaps:
        for line in smaps:
            fields = line.split()
            if not fields[0].endswith(":"):  # a mapping's header line
                in_graph = len(fields) >= 6 and fields[5].startswith(_state["directory"])
            elif in_graph and fields[0] == "Pss:":
                graph_pss += int(fields[1])
            elif in_graph and fields[0] == "Rss:":
                graph_rss += int(fields[1])
    return os.getpid(), pss, graph_pss, graph_rss


def run(
    directory: Path, procs: int, chunks: int, num_seeds: int, fanout: list[int]
) -> dict[str, float]:
    barrier = multiprocessing.Barrier(procs)
    with ProcessPoolExecutor(
        procs, initializer=init_worker, initargs=(str(directory), barrier)
    ) as pool:
        pids = set(pool.map(sync, range(procs)))  # start every worker before timing
        assert len(pids) == procs
        # Warm-up: touch the graph pages in every worker.
        list(
            pool.map(
                sample_chunk, range(10**9, 10**9 + procs), [num_seeds] * procs, [fanout] * procs
            )
        )
        start = time.perf_counter()
        edges = sum(pool.map(sample_chunk, range(chunks), [num_seeds] * chunks, [fanout] * chunks))
        elapsed = time.perf_counter() - start
        usage = list(pool.map(memory, range(procs)))
    return {
        "edges_per_s": edges / elapsed,
        "seconds": elapsed,
        "pss_mb": sum(u[1] for u in usage) / 1024,
        "graph_pss_mb": sum(u[2] for u in usage) / 1024,
        "graph_rss_mb": sum(u[3] for u in usage) / 1024,
    }


def construction_time(directory: Path) -> tuple[float, int]:
    """Seconds to build a sampler on the memory maps, and the RSS growth (kB) it caused."""

    def rss() -> int:
        with open("/proc/self/status") as status:
            return next(int(line.split()[1]) for line in status if line.startswith("VmRSS:"))

    graph = open_graph(directory)
    nexagra.NeighborSampler(*graph)  # the first one also loads numpy's interface
    before = rss()
    start = time.perf_counter()
    sampler = nexagra.NeighborSampler(*graph)
    elapsed = time.perf_counter() - start
    grown = rss() - before
    del sampler
    return elapsed, grown


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--edges", type=int, default=3_000_000, help="edges per direction")
    default_procs = [n for n in DEFAULT_PROCS if n <= (os.cpu_count() or 1)]
    parser.add_argument(
        "--procs",
        default=",".join(map(str, default_procs)),
        help="comma-separated process counts (default: those of "
        + ", ".join(map(str, DEFAULT_PROCS))
        + " up to the number of CPUs)",
    )
    parser.add_argument("--seconds", type=float, default=2.0, help="work per run at 1 process")
    parser.add_argument("--seeds", type=int, default=512, help="seeds per chunk")
    parser.add_argument("--repeat", type=int, default=3, help="runs per process count (best)")
    args = parser.parse_args()
    procs_list = [int(p) for p in args.procs.split(",")]
    fanout = [10, 5]

    with tempfile.TemporaryDirectory(prefix="nexagra-scale-out-") as tmp:
        directory = Path(tmp)
        num_users, num_items = args.edges // 6, args.edges // 30
        save_graph(directory, random_graph(num_users, num_items, args.edges, seed=1))
        size_mb = sum(p.stat().st_size for p in directory.glob("*.npy")) / 2**20
        print(
            f"graph: {num_users} users, {num_items} items, 2 x {args.edges} edges, "
            f"{size_mb:.0f} MB of .npy files; fan-out {fanout}, {args.seeds} seeds per chunk"
        )
        seconds, grown = construction_time(directory)
        print(f"building a sampler on the memory maps: {seconds * 1e6:.0f} us, RSS +{grown} kB")

        # Size the work so that one process takes about --seconds, then give N processes N times
        # that (so each process does the same work).
        probe = run(directory, 1, 4, args.seeds, fanout)
        chunk_edges = probe["edges_per_s"] * probe["seconds"] / 4
        chunks_per_proc = max(4, int(args.seconds * probe["edges_per_s"] / chunk_edges))

        print(
            f"{'procs':>5} {'edges/s':>12} {'speed-up':>9} {'vs ideal':>9} "
            f"{'PSS MB':>8} {'graph PSS MB':>13} {'graph RSS MB':>13}"
        )
        base = None
        for procs in procs_list:
            runs = [
                run(directory, procs, chunks_per_proc * procs, args.seeds, fanout)
                for _ in range(args.repeat)
            ]
            result = max(runs, key=lambda r: r["edges_per_s"])
            base = base or result["edges_per_s"] / procs
            speed_up = result["edges_per_s"] / base
            print(
                f"{procs:>5} {result['edges_per_s']:>12.3e} {speed_up:>9.2f} "
                f"{speed_up / procs:>9.2f} {result['pss_mb']:>8.1f} "
                f"{result['graph_pss_mb']:>13.1f} {result['graph_rss_mb']:>13.1f}"
            )


if __name__ == "__main__":
    main()
