"""Cost in the number of types: construction and an empty `sample` call.

    python bench/type_count_cost.py [--counts 1000,4000,16000,32000] [--timed 32000] [--budget S]

Graphs with many edge types (one node type "n", edge types ("n", "r<i>", "n"), each with a
two-entry colptr and an empty row) and with many timed node types (types "t<i>", each with a
node_time array, no edge types). An empty call gives every edge type an empty fan-out and no
seeds, so it does nothing but read the dicts and build the (empty) result: its time is all
per-type work. Both should grow linearly with the count: the per-type columns ("us/type")
stay flat when they do.

Each figure is the fastest of repeated runs, repeated until `--budget` seconds (default 1)
have passed, at least 3 and at most 50 times.
"""

from __future__ import annotations

import argparse
import time

import numpy as np

from nexagra import NeighborSampler

EMPTY = np.zeros(0, dtype=np.int64)


def best_of(action, budget):
    times = []
    start = time.perf_counter()
    while len(times) < 3 or (time.perf_counter() - start < budget and len(times) < 50):
        begin = time.perf_counter()
        action()
        times.append(time.perf_counter() - begin)
    return min(times)


def edge_type_graph(count):
    edge_types = [("n", f"r{i}", "n") for i in range(count)]
    keys = [f"n__r{i}__n" for i in range(count)]
    colptr = np.zeros(2, dtype=np.int64)
    ctor = dict(
        node_types=["n"],
        edge_types=edge_types,
        colptr=dict.fromkeys(keys, colptr),
        row=dict.fromkeys(keys, EMPTY),
        node_time={},
    )
    call = dict(
        num_neighbors=dict.fromkeys(keys, EMPTY),
        sampling_time_offsets={},
        entity_table="n",
        seed_node=EMPTY,
        seed_time=EMPTY,
    )
    return ctor, call


def timed_type_graph(count):
    names = [f"t{i}" for i in range(count)]
    times = np.zeros(1, dtype=np.int64)
    ctor = dict(
        node_types=names,
        edge_types=[],
        colptr={},
        row={},
        node_time=dict.fromkeys(names, times),
    )
    call = dict(
        num_neighbors={},
        sampling_time_offsets={},
        entity_table=names[0],
        seed_node=EMPTY,
        seed_time=EMPTY,
    )
    return ctor, call


def measure(kind, count, build, budget):
    ctor, call = build(count)
    construction = best_of(lambda: NeighborSampler(**ctor), budget)
    sampler = NeighborSampler(**ctor)
    empty_call = best_of(lambda: sampler.sample(**call), budget)
    print(
        f"{kind:<18}{count:>8}{construction * 1e3:>16.2f}{construction / count * 1e6:>10.3f}"
        f"{empty_call * 1e3:>16.3f}{empty_call / count * 1e6:>10.3f}",
        flush=True,
    )


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--counts", default="1000,4000,16000,32000")
    parser.add_argument("--timed", default="32000", help="timed node type counts")
    parser.add_argument("--budget", type=float, default=1.0)
    args = parser.parse_args()

    # Warm-up: the first construction in a process loads numpy's native interface.
    measure_quietly = edge_type_graph(2)[0]
    NeighborSampler(**measure_quietly)

    print(
        f"{'types':<18}{'count':>8}{'construct ms':>16}{'us/type':>10}"
        f"{'empty call ms':>16}{'us/type':>10}"
    )
    for count in (int(c) for c in args.counts.split(",") if c):
        measure("edge types", count, edge_type_graph, args.budget)
    for count in (int(c) for c in args.timed.split(",") if c):
        measure("timed node types", count, timed_type_graph, args.budget)


if __name__ == "__main__":
    main()
