"""nexagra_pyg.NeighborLoader over a W2-sized relational graph: time per batch (sampling plus
building the HeteroData) on 1 and more threads, and against another revision's loader.

Usage: python bench/pyg_epoch.py [--customers 1000000] [--products 100000]
           [--transactions 10000000] [--feature-dim 8] [--batch-size 512]
           [--fanout 64 64 64] [--max-batches 50] [--warmup 0] [--threads 1 8]
           [--cases last,random] [--base REV | --base-lib DIR] [--base-threads 1]
           [--build-dir DIR] [--rounds 1]

The graph (examples/relational_data.py) is generated once; every measurement then runs in a
child process of its own, which saves the graph with its build's ``nexagra_pyg.save_graph``
and opens it memory-mapped, as a training job would. The seeds are the customers, shuffled,
each at a random time in the second half of the data. Cases:

- ``last``: latest-k (``temporal_strategy="last"``) fan-out on node times, as in W2;
- ``uniform``: temporal uniform fan-out (PyG's default strategy) on node times;
- ``random``: no times, random fan-out, one subgraph per seed (``disjoint=True``, as the
  loader before nexagra_parallel sampled).

``--threads`` lists the thread counts (the loader's ``num_threads``: sampling and
gathering; torch's threads likewise). ``--base REV`` builds revision REV (kept in
``--build-dir``) and runs its loader in the same cases, to the side of the work tree's, on
one thread or on each of ``--base-threads``; its loader must support the case (the old
loader: ``last`` and ``random``) and the thread counts. ``--base-lib DIR`` runs a build
already installed with ``pip install --target DIR`` instead.

``--warmup N`` makes N batches untimed first in every run: the first batches of a process
map the pages of the graph's files as they first read them, which the timed batches then
find mapped (the steady state of an epoch of many batches).

Per measurement it prints the batches timed, the sampled nodes and edges per batch, the
sampling time (``collate_fn``: the sampler's call) and building time (``filter_fn``) per
batch and their sum; then per case the speed-up of each thread count over one thread and
the ratio of the work tree's time to the base's on each thread count both ran.
``--rounds`` repeats every
measurement, alternating, and keeps the fastest.
"""

from __future__ import annotations

import argparse
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import pyg_timing  # noqa: E402

CASES = ("last", "uniform", "random")


def measure(options: dict) -> dict:
    import torch

    import nexagra_pyg
    from examples.relational_data import HORIZON

    data = torch.load(options["data"], weights_only=False)
    timed = options["case"] != "random"
    with tempfile.TemporaryDirectory(prefix="nexagra_pyg_bench_") as directory:
        nexagra_pyg.save_graph(data, directory, time_attr="time" if timed else None)
        customers = data["customer"].num_nodes
        del data
        graph = nexagra_pyg.open_graph(directory)
        generator = torch.Generator().manual_seed(0)
        input_time = torch.randint(HORIZON // 2, HORIZON, (customers,), generator=generator)
        # The loader's default strategy is PyG's ("uniform"): "last" is asked for by name.
        sampling = {"temporal_strategy": options["case"]} if timed else {"disjoint": True}
        loader = nexagra_pyg.NeighborLoader(
            graph,
            num_neighbors=options["fanout"],
            input_nodes="customer",
            input_time=input_time if timed else None,
            time_attr="time" if timed else None,
            batch_size=options["batch_size"],
            shuffle=True,
            seed=0,
            filter_per_worker=False,
            **sampling,
            **pyg_timing.thread_options(nexagra_pyg.NeighborLoader, options["threads"]),
        )
        return pyg_timing.time_batches(loader, options["max_batches"], options["warmup"])


def parse_args() -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    pyg_timing.add_graph_size_options(parser)
    parser.add_argument("--feature-dim", type=int, default=8)
    parser.add_argument("--fanout", type=int, nargs="+", default=[64, 64, 64])
    parser.add_argument("--max-batches", type=int, default=50, help="batches timed per run")
    parser.add_argument(
        "--warmup", type=int, default=0, help="batches made untimed first in each run"
    )
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 8])
    parser.add_argument("--cases", default="last,random", help=f"comma-separated: {CASES}")
    parser.add_argument("--base", default=None, help="also run this revision")
    parser.add_argument(
        "--base-lib", default=None, help="also run the build installed in this directory"
    )
    parser.add_argument(
        "--base-threads", type=int, nargs="+", default=[1], help="thread counts of the base"
    )
    parser.add_argument("--build-dir", default="/tmp/nexagra-bench-base")
    parser.add_argument("--rounds", type=int, default=1)
    args = parser.parse_args()
    if args.base and args.base_lib:
        parser.error("give --base or --base-lib, not both")
    args.cases = args.cases.split(",")
    unknown = set(args.cases) - set(CASES)
    if unknown:
        parser.error(f"unknown case(s) {sorted(unknown)}: choose from {CASES}")
    return args


def main() -> None:
    args = parse_args()
    sys.path.insert(0, str(HERE.parent))
    import torch

    from examples.relational_data import make_relational_graph

    base_lib = pyg_timing.build_base(args.base, args.build_dir) if args.base else args.base_lib
    base_name = args.base or args.base_lib
    start = time.perf_counter()
    data = make_relational_graph(
        args.customers, args.products, args.transactions, feature_dim=args.feature_dim
    )
    print(
        f"generated in {time.perf_counter() - start:.1f} s: {data.num_nodes} nodes, "
        f"{data.num_edges} edges; batches of {args.batch_size}, fan-out {args.fanout}"
    )
    with tempfile.TemporaryDirectory(prefix="nexagra_pyg_epoch_") as directory:
        path = str(Path(directory) / "data.pt")
        torch.save(data, path)
        del data
        common = {
            "data": path,
            "fanout": args.fanout,
            "batch_size": args.batch_size,
            "max_batches": args.max_batches,
            "warmup": args.warmup,
        }
        for case in args.cases:
            print(f"case {case}:")
            runs = []
            if base_lib:
                runs += [(base_label(threads), base_lib, threads) for threads in args.base_threads]
            runs += [(ours_label(threads), None, threads) for threads in args.threads]
            best: dict[str, dict] = {}
            for _ in range(args.rounds):
                for label, lib, threads in runs:
                    r = pyg_timing.run_child(
                        "pyg_epoch.py", {**common, "case": case, "threads": threads, "lib": lib}
                    )
                    pyg_timing.report(label, r)
                    if label not in best or r["batch_ms"] < best[label]["batch_ms"]:
                        best[label] = r
            for name, label in (("", ours_label), ("base ", base_label)):
                one = best.get(label(1))
                for threads in args.threads:
                    if one is not None and threads != 1 and label(threads) in best:
                        ratio = one["batch_ms"] / best[label(threads)]["batch_ms"]
                        print(f"  {name}speed-up {threads} threads over 1: {ratio:.2f}x")
            for threads in args.threads:
                if base_label(threads) in best:
                    ratio = (
                        best[ours_label(threads)]["batch_ms"]
                        / best[base_label(threads)]["batch_ms"]
                    )
                    print(
                        f"  {threads} thread(s) / base ({base_name}): {ratio:.2f} (time per batch)"
                    )


def ours_label(threads: int) -> str:
    return f"{threads} thread(s)"


def base_label(threads: int) -> str:
    return f"base {threads}t"


if __name__ == "__main__" and not pyg_timing.child_main(measure):
    main()
