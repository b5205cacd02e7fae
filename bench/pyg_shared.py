"""nexagra_pyg.NeighborLoader on a homogeneous Data graph the size of W1, in shared mode
(``disjoint=False``, PyG's default): time per batch on 1 and more threads.

Usage: python bench/pyg_shared.py [--scale 1.0] [--feature-dim 16] [--batch-size 1024]
           [--fanout 15 10 5] [--max-batches 30] [--threads 1 8] [--rounds 1]

The graph is W1's (bench/workloads.py: 2.4 M nodes, 60 M edges, power-law in-degree; scaled
by ``--scale``) as a ``torch_geometric.data.Data`` with ``edge_index`` and float features
``x``. The seeds are all nodes, shuffled, in batches of 1024; random fan-out [15, 10, 5], one
shared subgraph per batch. Per thread count (the loader's ``num_threads`` and torch's) it
prints the sampling time (``collate_fn``), the building time (``filter_fn``: ``x`` gathered
at the sampled nodes, edge indices, counts) and their sum per batch, then the speed-ups. All
runs share one conversion of the graph (made before the first is timed).
"""

from __future__ import annotations

import argparse
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent))

import pyg_timing  # noqa: E402
import workloads  # noqa: E402


def w1_data(scale: float, feature_dim: int):
    """W1's graph as a Data: edge_index (source, destination) in column order, features x."""
    import numpy as np
    import torch
    from torch_geometric.data import Data

    graph = workloads.w1_graph(scale)
    colptr = graph["colptr"]["node__to__node"]
    row = torch.from_numpy(graph["row"]["node__to__node"])
    nodes = colptr.size - 1
    col = torch.from_numpy(np.repeat(np.arange(nodes, dtype=np.int64), np.diff(colptr)))
    x = torch.randn(nodes, feature_dim, generator=torch.Generator().manual_seed(0))
    return Data(edge_index=torch.stack([row, col]), x=x, num_nodes=nodes)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    pyg_timing.add_graph_size_options(parser, scale=1.0, batch_size=1024)
    parser.add_argument("--feature-dim", type=int, default=16)
    parser.add_argument("--fanout", type=int, nargs="+", default=workloads.W1_FANOUT)
    parser.add_argument("--max-batches", type=int, default=30)
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 8])
    parser.add_argument("--rounds", type=int, default=1)
    args = parser.parse_args()

    import nexagra_pyg

    start = time.perf_counter()
    data = w1_data(args.scale, args.feature_dim)
    print(
        f"generated in {time.perf_counter() - start:.1f} s: {data.num_nodes} nodes, "
        f"{data.num_edges} edges; batches of {args.batch_size}, fan-out {args.fanout}, "
        "disjoint=False",
        flush=True,
    )

    def make_loader(threads: int):
        return nexagra_pyg.NeighborLoader(
            data,
            num_neighbors=args.fanout,
            batch_size=args.batch_size,
            shuffle=True,
            disjoint=False,
            seed=0,
            filter_per_worker=False,
            **pyg_timing.thread_options(nexagra_pyg.NeighborLoader, threads),
        )

    start = time.perf_counter()
    pyg_timing.time_batches(make_loader(args.threads[0]), 1)  # converts the graph once
    print(f"converted, first batch in {time.perf_counter() - start:.1f} s")
    pyg_timing.compare_threads(make_loader, args.threads, args.rounds, args.max_batches)


if __name__ == "__main__":
    main()
