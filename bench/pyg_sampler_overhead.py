"""What nexagra_pyg.NeighborSampler adds to the native call it makes.

Usage: python bench/pyg_sampler_overhead.py [--nodes 200000] [--edges 4000000]
           [--seeds 1024] [--fanout 15 10 5] [--threads 1 4] [--repeats 15]

A random homogeneous graph (torch_geometric.data.Data) with edge times; per mode (shared
uniform, per-seed uniform, per-seed latest-k in time) and thread count it times, side by
side in one run, ``sample_from_nodes`` (checks, the call's seed, the native call, the
SamplerOutput) and the bare ``nexagra_parallel.Sampler.sample`` with the same request, and
prints the medians and their ratio. Also the one-time conversion (numpy sort by destination
and edge time).
"""

from __future__ import annotations

import argparse
import statistics
import sys
import time
from pathlib import Path

import torch

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

from torch_geometric.data import Data  # noqa: E402
from torch_geometric.sampler import NodeSamplerInput  # noqa: E402

import nexagra_pyg  # noqa: E402


def median_time(call, repeats: int) -> float:
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--nodes", type=int, default=200_000)
    parser.add_argument("--edges", type=int, default=4_000_000)
    parser.add_argument("--seeds", type=int, default=1024)
    parser.add_argument("--fanout", type=int, nargs="+", default=[15, 10, 5])
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 4])
    parser.add_argument("--repeats", type=int, default=15)
    args = parser.parse_args()
    gen = torch.Generator().manual_seed(0)
    data = Data(edge_index=torch.randint(0, args.nodes, (2, args.edges), generator=gen))
    data.num_nodes = args.nodes
    data.when = torch.randint(0, 1000, (args.edges,), generator=gen)
    start = time.perf_counter()
    nexagra_pyg.convert(data, "when")
    print(f"conversion of {args.edges} edges with edge times: {time.perf_counter() - start:.3f} s")
    seeds = torch.randperm(args.nodes, generator=gen)[: args.seeds]
    times = torch.full((args.seeds,), 900)
    modes = [
        ("shared, uniform", dict(), None),
        ("per seed, uniform", dict(disjoint=True), None),
        ("per seed, latest in time", dict(time_attr="when", temporal_strategy="last"), times),
    ]
    print(f"{'mode':28} {'threads':>7} {'sampler ms':>11} {'native ms':>10} {'ratio':>6}")
    for name, options, seed_time in modes:
        for threads in args.threads:
            sampler = nexagra_pyg.NeighborSampler(
                data, args.fanout, seed=1, num_threads=threads, **options
            )
            inputs = NodeSamplerInput(None, seeds, seed_time)
            sampler.sample_from_nodes(inputs)  # builds the native sampler
            native = sampler._native_sampler()
            request = sampler._request()
            ids = {"_N": seeds.numpy()}
            extra = {} if seed_time is None else {"seed_time": {"_N": seed_time.numpy()}}

            def bare(native=native, request=request, ids=ids, extra=extra, sampler=sampler):
                native.sample(
                    ids,
                    **request,
                    **extra,
                    disjoint=sampler.disjoint,
                    edge_ids=True,
                    seed=7,
                    num_threads=sampler.num_threads,
                )

            ours = median_time(lambda s=sampler, i=inputs: s.sample_from_nodes(i), args.repeats)
            theirs = median_time(bare, args.repeats)
            print(
                f"{name:28} {threads:>7} {ours * 1e3:>11.2f} {theirs * 1e3:>10.2f} "
                f"{ours / theirs:>6.2f}"
            )


if __name__ == "__main__":
    main()
