"""nexagra_pyg.LinkNeighborLoader on the W2-sized relational graph with binary negatives:
time per batch on 1 and more threads.

Usage: python bench/pyg_link.py [--customers 1000000] [--products 100000]
           [--transactions 10000000] [--batch-size 512] [--fanout 64 64 64]
           [--max-batches 20] [--threads 1 8] [--cases last,random] [--rounds 1]

The graph is examples/relational_data.py's at the W2 size. The links to predict are the
("transaction", "buys", "product") edges, shuffled, in batches of 512 positives with as
many random negatives (``neg_sampling="binary"``). Cases: ``last``: every link at its
transaction's time (``edge_label_time``), latest-k fan-out on node times; ``random``: no
times, random fan-out in shared mode (PyG's defaults). Per thread count (the loader's
``num_threads`` and torch's) it prints the sampling time (``collate_fn``: the positive and
negative seeds' subgraphs), the building time (``filter_fn``) and their sum per batch, then
the speed-ups.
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

EDGE_TYPE = ("transaction", "buys", "product")
CASES = ("last", "random")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    pyg_timing.add_graph_size_options(parser)
    parser.add_argument("--fanout", type=int, nargs="+", default=[64, 64, 64])
    parser.add_argument("--max-batches", type=int, default=20)
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 8])
    parser.add_argument("--cases", default="last,random", help=f"comma-separated: {CASES}")
    parser.add_argument("--rounds", type=int, default=1)
    args = parser.parse_args()
    cases = args.cases.split(",")
    if set(cases) - set(CASES):
        parser.error(f"unknown case(s) {sorted(set(cases) - set(CASES))}: choose from {CASES}")

    import nexagra_pyg
    from examples.relational_data import make_relational_graph

    start = time.perf_counter()
    data = make_relational_graph(args.customers, args.products, args.transactions)
    edge_index = data[EDGE_TYPE].edge_index
    edge_time = data["transaction"].time[edge_index[0]]
    print(
        f"generated in {time.perf_counter() - start:.1f} s: {data.num_nodes} nodes, "
        f"{data.num_edges} edges; {edge_index.size(1)} links to predict in batches of "
        f"{args.batch_size} (+ as many negatives), fan-out {args.fanout}",
        flush=True,
    )
    for case in cases:
        timed = case == "last"

        def make_loader(threads: int, timed: bool = timed):
            return nexagra_pyg.LinkNeighborLoader(
                data,
                num_neighbors=args.fanout,
                edge_label_index=(EDGE_TYPE, edge_index),
                edge_label_time=edge_time if timed else None,
                time_attr="time" if timed else None,
                temporal_strategy="last" if timed else "uniform",
                neg_sampling="binary",
                batch_size=args.batch_size,
                shuffle=True,
                seed=0,
                filter_per_worker=False,
                **pyg_timing.thread_options(nexagra_pyg.LinkNeighborLoader, threads),
            )

        print(f"case {case}:")
        start = time.perf_counter()
        pyg_timing.time_batches(make_loader(args.threads[0]), 1)  # converts the graph once
        print(f"  converted, first batch in {time.perf_counter() - start:.1f} s", flush=True)
        pyg_timing.compare_threads(make_loader, args.threads, args.rounds, args.max_batches)


if __name__ == "__main__":
    main()
