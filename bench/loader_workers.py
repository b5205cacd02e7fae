"""When loader workers pay off: epoch time of nexagra_pyg.NeighborLoader with 0, 1, 2 and 4
workers, over the loader alone and in a training loop, on a small synthetic relational graph;
without workers with and without prefetching, with workers with each batch sent in one
shared buffer and tensor by tensor.

Usage: python bench/loader_workers.py [--customers 20000] [--products 1000]
           [--transactions 200000] [--batch-size 256] [--fanout 16 8]
           [--workers 0 1 2 4] [--epochs 2]

Per setting it prints the time of every epoch (the first includes starting the workers;
with persistent_workers the later ones do not) for two loops: iterating over the batches
only, and a training step per batch (the two-layer HeteroConv of examples/pyg_training.py,
one torch thread in the training process). Workers sample and build batches while the
main process trains; each batch then crosses from the worker in shared memory: "buffer"
packs its tensors into one segment, "tensors" sends each in its own, as torch does. Without
workers, "prefetch" builds the next batch in a thread while the current one is used.
"""

from __future__ import annotations

import argparse
import gc
import sys
import time
from pathlib import Path

import torch

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(ROOT))
sys.path.insert(0, str(HERE))

import pyg_timing  # noqa: E402

import nexagra_pyg  # noqa: E402
import nexagra_pyg.transfer  # noqa: E402
from examples.pyg_training import CustomerModel  # noqa: E402
from examples.relational_data import HORIZON, make_relational_graph  # noqa: E402


def epochs(loader, args, step) -> list[float]:
    times = []
    for epoch in range(args.epochs):
        loader.set_epoch(epoch)
        began = time.perf_counter()
        for batch in loader:
            step(batch)
        times.append(time.perf_counter() - began)
    return times


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    pyg_timing.add_graph_size_options(
        parser, customers=20_000, products=1_000, transactions=200_000, batch_size=256
    )
    parser.add_argument("--fanout", type=int, nargs="+", default=[16, 8])
    parser.add_argument("--workers", type=int, nargs="+", default=[0, 1, 2, 4])
    parser.add_argument("--epochs", type=int, default=2)
    args = parser.parse_args()
    torch.set_num_threads(1)
    torch.manual_seed(0)

    data = make_relational_graph(args.customers, args.products, args.transactions)
    input_time = torch.full((args.customers,), HORIZON)
    model = CustomerModel(data.metadata())
    optimizer = torch.optim.Adam(model.parameters(), lr=0.01)

    def train_step(batch) -> None:
        optimizer.zero_grad()
        logits = model(batch)
        target = batch["customer"].y[: batch["customer"].batch_size]
        torch.nn.functional.cross_entropy(logits, target).backward()
        optimizer.step()

    def make_loader(workers: int, persistent: bool, prefetch: bool = False):
        return nexagra_pyg.NeighborLoader(
            data,
            num_neighbors=args.fanout,
            input_nodes="customer",
            input_time=input_time,
            time_attr="time",
            temporal_strategy="last",
            disjoint=True,
            seed=0,
            batch_size=args.batch_size,
            shuffle=True,
            num_workers=workers,
            persistent_workers=persistent,
            prefetch=prefetch,
        )

    with torch.no_grad():  # the model's lazy input sizes
        model(next(iter(make_loader(0, False))))
    batches = -(-args.customers // args.batch_size)
    print(
        f"graph: {data.num_nodes} nodes, {data.num_edges} edges; {batches} batches of "
        f"{args.batch_size} seeds, latest-k {args.fanout}, {args.epochs} epochs"
    )
    print(
        f"{'workers':>8} {'persistent':>10} {'way':>9}  {'loader only, s per epoch':<26}"
        "  training, s per epoch"
    )
    settings = []
    for workers in args.workers:
        if workers == 0:
            settings += [(0, False, "plain"), (0, False, "prefetch")]
        else:
            for persistent in (False, True):
                settings += [(workers, persistent, "tensors"), (workers, persistent, "buffer")]
    for workers, persistent, way in settings:
        nexagra_pyg.transfer.enabled = way != "tensors"
        prefetch = way == "prefetch"
        only = epochs(make_loader(workers, persistent, prefetch), args, lambda batch: None)
        # Persistent workers stop with their loader: gone before the next one forks.
        gc.collect()
        trained = epochs(make_loader(workers, persistent, prefetch), args, train_step)
        gc.collect()
        only_text = " ".join(f"{t:6.2f}" for t in only)
        trained_text = " ".join(f"{t:6.2f}" for t in trained)
        persistent_text = "yes" if persistent else "no"
        print(f"{workers:>8} {persistent_text:>10} {way:>9}  {only_text:<26}  {trained_text}")
    nexagra_pyg.transfer.enabled = True


if __name__ == "__main__":
    main()
