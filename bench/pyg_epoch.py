"""One epoch of nexagra_pyg.NeighborLoader over a W2-sized relational graph: time spent
sampling against time spent building the HeteroData mini-batches.

Usage: python bench/pyg_epoch.py [--customers 1000000] [--products 100000]
           [--transactions 10000000] [--feature-dim 8] [--batch-size 512]
           [--fanout 64 64 64] [--max-batches N] [--quiet] [--threads 1] [--no-times]

The graph (examples/relational_data.py) is generated, saved with nexagra_pyg.save_graph
into a temporary directory and opened again memory-mapped, as a training job would. The
seeds are all customers, shuffled, each at a random time in the second half of the data;
every edge type takes the latest ``--fanout`` neighbours per hop, as in W2. With
``--no-times`` the seeds have no times and the fan-out is random (a module sampler seeded
for each batch).

Per batch it prints the sampled nodes and edges, the sampling time (``sample_from_nodes``:
the nexagra call and wrapping its arrays as tensors) and the building time (``filter_fn``:
gathering every node attribute at the sampled ids, the edge indices and the per-hop counts
into a HeteroData), then the totals. This is the loader's own work with ``num_workers=0``:
the same two calls it makes per batch.
"""

from __future__ import annotations

import argparse
import sys
import tempfile
import time
from pathlib import Path

import torch

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))

import nexagra_pyg  # noqa: E402
from examples.relational_data import HORIZON, make_relational_graph  # noqa: E402


def parse_args() -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--customers", type=int, default=1_000_000)
    parser.add_argument("--products", type=int, default=100_000)
    parser.add_argument("--transactions", type=int, default=10_000_000)
    parser.add_argument("--feature-dim", type=int, default=8)
    parser.add_argument("--batch-size", type=int, default=512)
    parser.add_argument("--fanout", type=int, nargs="+", default=[64, 64, 64])
    parser.add_argument("--max-batches", type=int, default=None, help="stop the epoch early")
    parser.add_argument("--threads", type=int, default=1, help="torch threads (default 1)")
    parser.add_argument("--quiet", action="store_true", help="totals only")
    parser.add_argument("--no-times", action="store_true", help="random fan-out, no times")
    return parser.parse_args()


def main() -> None:
    args = parse_args()
    torch.set_num_threads(args.threads)
    start = time.perf_counter()
    data = make_relational_graph(
        args.customers, args.products, args.transactions, feature_dim=args.feature_dim
    )
    print(
        f"generated in {time.perf_counter() - start:.1f} s: {data.num_nodes} nodes, "
        f"{data.num_edges} edges"
    )
    with tempfile.TemporaryDirectory(prefix="nexagra_pyg_bench_") as directory:
        start = time.perf_counter()
        nexagra_pyg.save_graph(data, directory, time_attr=None if args.no_times else "time")
        print(f"converted and saved in {time.perf_counter() - start:.1f} s")
        del data
        start = time.perf_counter()
        graph = nexagra_pyg.open_graph(directory)
        print(f"opened and verified in {time.perf_counter() - start:.1f} s")
        run_epoch(graph, args)


def run_epoch(graph, args: argparse.Namespace) -> None:
    generator = torch.Generator().manual_seed(0)
    input_time = torch.randint(HORIZON // 2, HORIZON, (args.customers,), generator=generator)
    loader = nexagra_pyg.NeighborLoader(
        graph,
        num_neighbors=args.fanout,
        input_nodes="customer",
        input_time=None if args.no_times else input_time,
        time_attr=None if args.no_times else "time",
        batch_size=args.batch_size,
        shuffle=True,
    )
    loader.set_epoch(0)
    sampler = loader.node_sampler
    sample_total = build_total = 0.0
    nodes_total = edges_total = batches = 0
    if not args.quiet:
        print(f"{'batch':>6} {'nodes':>8} {'edges':>8} {'sample ms':>10} {'build ms':>9}")
    epoch_start = time.perf_counter()
    for index in loader.batch_sampler:
        t0 = time.perf_counter()
        out = sampler.sample_from_nodes(loader.input_data[index])
        t1 = time.perf_counter()
        batch = loader.filter_fn(out)
        t2 = time.perf_counter()
        nodes = sum(store.num_nodes for store in batch.node_stores)
        edges = sum(store.edge_index.size(1) for store in batch.edge_stores)
        sample_total += t1 - t0
        build_total += t2 - t1
        nodes_total += nodes
        edges_total += edges
        batches += 1
        if not args.quiet:
            print(
                f"{batches:>6} {nodes:>8} {edges:>8} {1e3 * (t1 - t0):>10.2f} "
                f"{1e3 * (t2 - t1):>9.2f}"
            )
        if args.max_batches is not None and batches >= args.max_batches:
            break
    wall = time.perf_counter() - epoch_start
    print(
        f"epoch: {batches} batches of {args.batch_size} seeds, "
        f"{'random' if args.no_times else 'latest-k'} fan-out {args.fanout}, "
        f"{wall:.1f} s\n"
        f"  sampling: {sample_total:.2f} s ({1e3 * sample_total / batches:.2f} ms/batch)\n"
        f"  building: {build_total:.2f} s ({1e3 * build_total / batches:.2f} ms/batch)\n"
        f"  building / sampling: {build_total / sample_total:.2f}\n"
        f"  per batch: {nodes_total / batches:.0f} nodes, {edges_total / batches:.0f} edges"
    )


if __name__ == "__main__":
    main()
