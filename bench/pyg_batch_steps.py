"""Where the time of one steady-state nexagra_pyg.NeighborLoader batch goes: the median time
of each step's entry and exit, relative to the return of the native sampling call.

Usage: python bench/pyg_batch_steps.py [--customers 1000000] [--products 100000]
           [--transactions 10000000] [--batch-size 512] [--threads 8] [--batches 60]
           [--warmup 5] [--strategy last|uniform|random]

The graph is that of bench/pyg_epoch.py (examples/relational_data.py), saved and opened
memory-mapped; ``--strategy random`` is that bench's ``random`` case (no times,
disjoint). Steps before the call show how much Python delays it; those between its return
and the start of the node copy delay the copy; those after the start run while the copy
goes on, and the wait at the first ``finish`` is what the copy still needs then.
The wrapping adds about a microsecond per step.
"""

from __future__ import annotations

import argparse
import sys
import tempfile
import time
from collections import defaultdict
from collections.abc import Callable
from pathlib import Path
from typing import Any

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent))

import pyg_timing  # noqa: E402

_marks: list[tuple[str, int]] = []


def _mark(name: str) -> None:
    _marks.append((name, time.perf_counter_ns()))


def _timed(owner: Any, name: str) -> None:
    function: Callable[..., Any] | None = getattr(owner, name, None)
    if function is None:  # a step another build does not have
        return

    def wrapper(*args: Any, **kwargs: Any) -> Any:
        _mark(name + " >")
        try:
            return function(*args, **kwargs)
        finally:
            _mark(name + " <")

    setattr(owner, name, wrapper)


class _TimedNative:
    """A native sampler whose sample calls are marked."""

    def __init__(self, native: Any) -> None:
        self.native = native

    def sample(self, *args: Any, **kwargs: Any) -> Any:
        _mark("native sample >")
        result = self.native.sample(*args, **kwargs)
        _mark("native sample <")
        return result

    def __getattr__(self, name: str) -> Any:
        return getattr(self.native, name)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    pyg_timing.add_graph_size_options(parser)
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--batches", type=int, default=60)
    parser.add_argument("--warmup", type=int, default=5)
    parser.add_argument("--strategy", default="last", choices=("last", "uniform", "random"))
    args = parser.parse_args()

    import torch

    import nexagra_pyg
    from examples.relational_data import HORIZON, make_relational_graph
    from nexagra_pyg import batch, loader, sampler

    data = make_relational_graph(args.customers, args.products, args.transactions)
    with tempfile.TemporaryDirectory(prefix="nexagra_pyg_steps_") as directory:
        timed = args.strategy != "random"
        nexagra_pyg.save_graph(data, directory, time_attr="time" if timed else None)
        customers = data["customer"].num_nodes
        del data
        graph = nexagra_pyg.open_graph(directory)
        generator = torch.Generator().manual_seed(0)
        input_time = torch.randint(HORIZON // 2, HORIZON, (customers,), generator=generator)
        torch.set_num_threads(args.threads)
        node_loader = nexagra_pyg.NeighborLoader(
            graph,
            num_neighbors=[64, 64, 64],
            input_nodes="customer",
            input_time=input_time if timed else None,
            time_attr="time" if timed else None,
            **({"temporal_strategy": args.strategy} if timed else {"disjoint": True}),
            batch_size=args.batch_size,
            shuffle=True,
            seed=0,
            filter_per_worker=False,
            num_threads=args.threads,
        )
        native = _TimedNative(node_loader.node_sampler._native_sampler())
        sampler.NeighborSampler._native_sampler = lambda self: native  # type: ignore[method-assign]
        for owner, names in (
            (loader, ("positions_tensor", "node_inputs", "prepare_node_gather")),
            (loader.NeighborLoader, ("_batch_inputs",)),
            (sampler.NeighborSampler, ("_seed_arrays", "call_seed", "_output")),
            (sampler, ("_edge_tensors",)),
            (batch, ("_planned_nodes", "_take_started", "_edge_values", "_start_edges")),
            (batch._Gathers, ("start", "finish")),
        ):
            for name in names:
                _timed(owner, name)
        node_loader.set_epoch(0)
        node_loader._epochs.begin()
        positions = iter(node_loader.batch_sampler)
        for _ in range(args.warmup):
            node_loader.filter_fn(node_loader.collate_fn(next(positions)))
        times: dict[tuple[int, str], list[float]] = defaultdict(list)
        for _ in range(args.batches):
            _marks.clear()
            _mark("collate_fn >")
            out = node_loader.collate_fn(next(positions))
            _mark("filter_fn >")
            node_loader.filter_fn(out)
            _mark("filter_fn <")
            zero = dict(_marks)["native sample <"]
            for step, (name, at) in enumerate(_marks):
                times[(step, name)].append((at - zero) / 1e3)
    print(f"{args.threads} threads, batches of {args.batch_size}; median us after the call:")
    before = None
    for (_, name), values in sorted(times.items()):
        values.sort()
        median = values[len(values) // 2]
        step = "" if before is None else f"(+{median - before:7.1f})"
        print(f"  {name:24s} {median:9.1f} {step}")
        before = median


if __name__ == "__main__":
    main()
