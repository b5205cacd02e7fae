"""Shared by the PyG loader benches: time per batch of a loader, split into sampling and
building, and running one measurement in a child process (so that a build of another
revision, a thread count or a fresh memory figure never shares a process with another).

A measurement is ``python bench/SCRIPT.py --child JSON``: the child puts the build named by
``lib`` (a ``pip install --target`` directory, or none for the work tree) first on
``sys.path``, runs the script's ``measure(options)`` and prints one ``RESULT {...}`` line.
"""

from __future__ import annotations

import inspect
import json
import os
import subprocess
import sys
import time
from collections.abc import Callable
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
RESULT = "RESULT "


def add_graph_size_options(
    parser,
    *,
    customers: int = 1_000_000,
    products: int = 100_000,
    transactions: int = 10_000_000,
    batch_size: int | None = 512,
    batch_help: str | None = None,
    scale: float | None = None,
) -> None:
    """The size options of a loader bench's graph and its batch size (none when `batch_size`
    is None), shared by the loader benches: by default the relational graph of
    examples/relational_data.py (W2's size); with `scale`, W1's graph scaled by --scale."""
    if scale is None:
        parser.add_argument("--customers", type=int, default=customers)
        parser.add_argument("--products", type=int, default=products)
        parser.add_argument("--transactions", type=int, default=transactions)
    else:
        parser.add_argument("--scale", type=float, default=scale, help="of W1's graph")
    if batch_size is not None:
        parser.add_argument("--batch-size", type=int, default=batch_size, help=batch_help)


def time_batches(loader, max_batches: int | None, warmup: int = 0) -> dict:
    """One pass over the loader's batches, as its workers would make them with
    ``num_workers=0``: ``collate_fn`` (the sampler's call) then ``filter_fn`` (building the
    batch: gathering attributes, edge indices, counts), each timed; the first ``warmup``
    batches are made untimed. The loader must be built with ``filter_per_worker=False`` so
    that ``collate_fn`` returns the sampler's output."""
    if hasattr(loader, "set_epoch"):
        loader.set_epoch(0)
    epochs = getattr(loader, "_epochs", None)  # the loader machinery: draws the epoch's order
    if epochs is not None:
        epochs.begin()
    sample = build = 0.0
    nodes = edges = batches = 0
    for index in loader.batch_sampler:
        if warmup > 0:
            warmup -= 1
            loader.filter_fn(loader.collate_fn(index))
            continue
        t0 = time.perf_counter()
        out = loader.collate_fn(index)
        t1 = time.perf_counter()
        batch = loader.filter_fn(out)
        t2 = time.perf_counter()
        sample += t1 - t0
        build += t2 - t1
        nodes += sum(store.num_nodes for store in batch.node_stores)
        edges += sum(store.edge_index.size(1) for store in batch.edge_stores)
        batches += 1
        if max_batches is not None and batches >= max_batches:
            break
    return {
        "batches": batches,
        "sample_ms": 1e3 * sample / batches,
        "build_ms": 1e3 * build / batches,
        "batch_ms": 1e3 * (sample + build) / batches,
        "nodes": nodes / batches,
        "edges": edges / batches,
    }


def thread_options(loader_class, threads: int) -> dict:
    """``num_threads`` for a loader that takes it; a build without it runs on one thread."""
    if "num_threads" in inspect.signature(loader_class).parameters:
        return {"num_threads": threads}
    if threads != 1:
        raise SystemExit(f"{loader_class.__module__} has no num_threads: run it on 1 thread")
    return {}


def run_child(script: str, options: dict) -> dict:
    """Runs ``script --child options`` and returns its result (stderr passes through)."""
    env = dict(os.environ, OMP_NUM_THREADS=str(options.get("threads", 1)))
    proc = subprocess.run(
        [sys.executable, str(HERE / script), "--child", json.dumps(options)],
        stdout=subprocess.PIPE,
        text=True,
        env=env,
    )
    if proc.returncode != 0:
        raise SystemExit(f"{script} child failed ({proc.returncode}): {options}")
    for line in proc.stdout.splitlines():
        if line.startswith(RESULT):
            return json.loads(line[len(RESULT) :])
    raise SystemExit(f"{script} child printed no result: {proc.stdout[-2000:]}")


def child_main(measure: Callable[[dict], dict]) -> bool:
    """In a child (``--child JSON`` on the command line): runs ``measure`` and prints its
    result; returns False in the parent."""
    if len(sys.argv) != 3 or sys.argv[1] != "--child":
        return False
    options = json.loads(sys.argv[2])
    sys.path.insert(0, str(ROOT))
    if options.get("lib"):
        sys.path.insert(0, options["lib"])  # the other build's nexagra and nexagra_pyg
    import torch

    torch.set_num_threads(options.get("threads", 1))
    print(RESULT + json.dumps(measure(options)), flush=True)
    return True


def build_base(rev: str, build_dir: str) -> str:
    """pip-installs revision ``rev`` into ``build_dir`` (kept: built once per revision)."""
    sys.path.insert(0, str(HERE))
    from ab_compare import build, git

    return str(build(git("rev-parse", rev), Path(build_dir), "base"))


def report(label: str, r: dict) -> None:
    print(
        f"  {label:<14} {r['batches']:>4} batches  {r['nodes']:>9.0f} nodes {r['edges']:>9.0f} "
        f"edges  sample {r['sample_ms']:>8.2f}  build {r['build_ms']:>8.2f}  "
        f"batch {r['batch_ms']:>8.2f} ms",
        flush=True,
    )


def compare_threads(
    make_loader: Callable[[int], object], threads: list[int], rounds: int, max_batches: int
) -> dict[int, dict]:
    """Times the loaders ``make_loader(n)`` for each thread count in this process, rounds
    alternating, and prints every run and the speed-ups over the first thread count. Returns
    the fastest run of each."""
    import torch

    best: dict[int, dict] = {}
    for _ in range(rounds):
        for count in threads:
            torch.set_num_threads(count)
            r = time_batches(make_loader(count), max_batches)
            report(f"{count} thread(s)", r)
            if count not in best or r["batch_ms"] < best[count]["batch_ms"]:
                best[count] = r
    first = threads[0]
    for count in threads[1:]:
        ratio = best[first]["batch_ms"] / best[count]["batch_ms"]
        print(f"  speed-up {count} threads over {first}: {ratio:.2f}x")
    return best
