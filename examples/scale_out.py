"""Sampling in several processes that share one copy of the graph.

The graph's arrays are saved once as .npy files and every worker opens them with
``np.load(..., mmap_mode="r")``. The sampler reads contiguous int64 arrays in place, also
read-only memory maps, so all workers read the same pages of the operating system's
file cache: memory does not grow with the number of workers, and building a sampler
costs microseconds whatever the graph's size.

Each chunk of seeds is sampled by a sampler whose seed is derived from a base seed and
the chunk's number, so the result does not depend on which process ran which chunk, nor
on how many processes there were.

PyTorch DataLoader workers work the same way: open the memory maps and build the sampler
in ``worker_init_fn`` (or lazily in the dataset's first ``__getitem__`` in each worker),
never in the parent, and derive its seed from a base seed and the worker id or the batch.

This is the way without torch, on one machine. To train a PyTorch Geometric model over
several processes or machines, see examples/distributed_training.py (torchrun and DDP).
"""

from __future__ import annotations

import json
import os
import tempfile
from collections.abc import Iterator
from concurrent.futures import ProcessPoolExecutor
from pathlib import Path

import numpy as np
import numpy.typing as npt

import nexagra

Int64Array = npt.NDArray[np.int64]
EdgeType = tuple[str, str, str]
Graph = tuple[
    list[str], list[EdgeType], dict[str, Int64Array], dict[str, Int64Array], dict[str, Int64Array]
]


def edge_key(edge_type: EdgeType) -> str:
    return "__".join(edge_type)


def save_graph(directory: Path, graph: Graph) -> None:
    """One .npy file per array and a graph.json naming the types."""
    node_types, edge_types, colptr, row, node_time = graph
    directory.mkdir(parents=True, exist_ok=True)
    for i, et in enumerate(edge_types):
        np.save(directory / f"colptr.{i}.npy", np.ascontiguousarray(colptr[edge_key(et)], np.int64))
        np.save(directory / f"row.{i}.npy", np.ascontiguousarray(row[edge_key(et)], np.int64))
    timed = [name for name in node_types if name in node_time]
    for name in timed:
        np.save(directory / f"node_time.{node_types.index(name)}.npy", node_time[name])
    manifest = {"node_types": node_types, "edge_types": edge_types, "timed": timed}
    (directory / "graph.json").write_text(json.dumps(manifest))


def open_graph(directory: Path) -> Graph:
    """The saved graph as read-only memory maps: nothing is read until sampling touches it."""
    manifest = json.loads((directory / "graph.json").read_text())
    node_types: list[str] = manifest["node_types"]
    edge_types: list[EdgeType] = [(s, r, d) for s, r, d in manifest["edge_types"]]

    def load(name: str) -> Int64Array:
        array: Int64Array = np.load(directory / name, mmap_mode="r")
        return array

    colptr = {edge_key(et): load(f"colptr.{i}.npy") for i, et in enumerate(edge_types)}
    row = {edge_key(et): load(f"row.{i}.npy") for i, et in enumerate(edge_types)}
    node_time = {
        name: load(f"node_time.{node_types.index(name)}.npy") for name in manifest["timed"]
    }
    return node_types, edge_types, colptr, row, node_time


def chunk_seed(base_seed: int, chunk: int) -> int:
    """A sampler seed (fits in 31 bits) derived from the base seed and the chunk number."""
    return int(np.random.SeedSequence([base_seed, chunk]).generate_state(1)[0] >> 1)


# Per-process state, set by the pool's initializer.
_graph: Graph | None = None


def init_worker(directory: str) -> None:
    global _graph
    _graph = open_graph(Path(directory))


def sample_chunk(
    chunk: int,
    base_seed: int,
    fanout: list[int],
    entity_table: str,
    seed_node: Int64Array,
    seed_time: Int64Array,
) -> tuple[int, dict[str, Int64Array], dict[str, Int64Array]]:
    """Samples one chunk; returns (chunk, sampled node ids, their seed positions)."""
    assert _graph is not None, "init_worker has not run in this process"
    node_types, edge_types, colptr, row, node_time = _graph
    sampler = nexagra.NeighborSampler(
        node_types, edge_types, colptr, row, node_time, seed=chunk_seed(base_seed, chunk)
    )
    fanouts = np.array(fanout, dtype=np.int64)
    _, _, nodes, batches, _, _ = sampler.sample(
        {edge_key(et): fanouts for et in edge_types}, {}, entity_table, seed_node, seed_time
    )
    return chunk, nodes, batches


def chunks(seed_node: Int64Array, size: int) -> Iterator[tuple[int, Int64Array]]:
    for chunk, start in enumerate(range(0, len(seed_node), size)):
        yield chunk, seed_node[start : start + size]


def sample_in_parallel(
    directory: Path,
    entity_table: str,
    seed_node: Int64Array,
    seed_time: Int64Array,
    fanout: list[int],
    base_seed: int = 0,
    workers: int = 2,
    chunk_size: int = 256,
) -> list[tuple[dict[str, Int64Array], dict[str, Int64Array]]]:
    """(nodes, batches) of every chunk, in chunk order, sampled by `workers` processes."""
    results: dict[int, tuple[dict[str, Int64Array], dict[str, Int64Array]]] = {}
    with ProcessPoolExecutor(workers, initializer=init_worker, initargs=(str(directory),)) as pool:
        futures = [
            pool.submit(
                sample_chunk,
                chunk,
                base_seed,
                fanout,
                entity_table,
                seeds,
                seed_time[chunk * chunk_size : chunk * chunk_size + len(seeds)],
            )
            for chunk, seeds in chunks(seed_node, chunk_size)
        ]
        for future in futures:
            chunk, nodes, batches = future.result()
            results[chunk] = (nodes, batches)
    return [results[chunk] for chunk in sorted(results)]


def random_graph(num_users: int, num_items: int, num_edges: int, seed: int = 0) -> Graph:
    """Users rate items; both directions, each destination's sources sorted by time."""
    rng = np.random.default_rng(seed)
    node_time = {
        "user": rng.integers(0, 1000, num_users, dtype=np.int64),
        "item": rng.integers(0, 1000, num_items, dtype=np.int64),
    }
    users = rng.integers(0, num_users, num_edges, dtype=np.int64)
    items = rng.integers(0, num_items, num_edges, dtype=np.int64)
    colptr: dict[str, Int64Array] = {}
    row: dict[str, Int64Array] = {}
    for key, src, dst, src_type, num_dst in (
        ("user__rates__item", users, items, "user", num_items),
        ("item__rated_by__user", items, users, "item", num_users),
    ):
        order = np.lexsort((node_time[src_type][src], dst))
        colptr[key] = np.zeros(num_dst + 1, dtype=np.int64)
        np.cumsum(np.bincount(dst, minlength=num_dst), out=colptr[key][1:])
        row[key] = src[order]
    edge_types = [("user", "rates", "item"), ("item", "rated_by", "user")]
    return ["user", "item"], edge_types, colptr, row, node_time


def main() -> None:
    with tempfile.TemporaryDirectory() as tmp:
        directory = Path(tmp) / "graph"
        save_graph(directory, random_graph(10_000, 2_000, 100_000))
        seeds = np.arange(2_000, dtype=np.int64)
        times = np.full(len(seeds), 500, dtype=np.int64)
        workers = min(4, os.cpu_count() or 1)
        parts = sample_in_parallel(directory, "user", seeds, times, [10, 5], workers=workers)
        total = sum(len(nodes["user"]) + len(nodes["item"]) for nodes, _ in parts)
        print(f"{workers} workers, {len(parts)} chunks, {total} sampled nodes")


if __name__ == "__main__":
    main()
