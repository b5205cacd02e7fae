"""Makes many `sample` calls on a small graph, a quarter of them failing in different
ways, and checks that neither memory nor reference counts creep.

Prints the resident set size at intervals and the reference counts of every input
array and dict at the start and the end. Exits with status 1 when the RSS grows by more
than --tolerance-mib after the warm-up, or when a reference count changed.

    python bench/leak_check.py [--calls 1000000] [--tolerance-mib 4]
"""

import argparse
import gc
import os
import sys
import time

import numpy as np

from nexagra import NeighborSampler

RATES = "user__rates__item"  # user has times: latest-k and windows
LABELS = "tag__labels__item"  # tag has no times: random picks
RATED_BY = "item__rated_by__user"
PAGE = os.sysconf("SC_PAGE_SIZE")


def rss_mib():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * PAGE / 2**20


def arr(values):
    return np.array(values, dtype=np.int64)


def build_graph():
    """40 users, 30 items, 20 tags; item 29's column is out of time order."""
    rng = np.random.default_rng(0)
    user_time = np.sort(rng.integers(0, 1000, 40))
    item_time = rng.integers(0, 1000, 30)
    colptr, row = {}, {}

    def adjacency(key, num_dst, num_src, times=None, unsorted=None):
        pointers, ids = [0], []
        for dst in range(num_dst):
            column = rng.integers(0, num_src, rng.integers(0, 12)).tolist()
            if times is not None:
                column.sort(key=lambda node: times[node])
            if dst == unsorted:
                column = [num_src - 1, 0, 1]  # latest first
            ids.extend(column)
            pointers.append(len(ids))
        colptr[key] = arr(pointers)
        row[key] = arr(ids)

    adjacency(RATES, 30, 40, user_time, unsorted=29)
    adjacency(LABELS, 30, 20)
    adjacency(RATED_BY, 40, 30, item_time)
    return dict(
        node_types=["user", "item", "tag"],
        edge_types=[
            ("user", "rates", "item"),
            ("tag", "labels", "item"),
            ("item", "rated_by", "user"),
        ],
        colptr=colptr,
        row=row,
        node_time={"user": arr(user_time), "item": arr(item_time)},
    )


def build_requests():
    """Twelve valid requests and four failing ones, every object built once."""
    fan_outs = {LABELS: arr([3, 2]), RATED_BY: arr([2, -1])}
    windows = {RATES: [[-500, 0], [None, 100]]}
    seeds = arr([0, 5, 7, 7, 12, 20, 28])
    times = arr([900, 800, 950, 100, 500, 999, 700])
    latest = {RATES: arr([4, 2]), LABELS: arr([-1, 1]), RATED_BY: arr([1, 3])}
    valid = [
        dict(
            num_neighbors=fan_outs,
            sampling_time_offsets=windows,
            entity_table="item",
            seed_node=seeds,
            seed_time=times,
        ),
        dict(
            num_neighbors=latest,
            sampling_time_offsets={},
            entity_table="item",
            seed_node=seeds,
            seed_time=arr([]),
        ),
        dict(
            num_neighbors=latest,
            sampling_time_offsets={},
            entity_table="user",
            seed_node=arr([1, 2, 3, 39]),
            seed_time=arr([1000, 10, 500, 600]),
        ),
    ]
    failing = [
        # Window bound that is not an integer (second hop).
        dict(
            num_neighbors=fan_outs,
            sampling_time_offsets={RATES: [[-500, 0], [None, 1.5]]},
            entity_table="item",
            seed_node=seeds,
            seed_time=times,
        ),
        # Out-of-order column of item 29.
        dict(
            num_neighbors=latest,
            sampling_time_offsets={},
            entity_table="item",
            seed_node=arr([3, 29]),
            seed_time=arr([999, 999]),
        ),
        # Seed id outside colptr.
        dict(
            num_neighbors=latest,
            sampling_time_offsets={},
            entity_table="item",
            seed_node=arr([1, 10**6]),
            seed_time=arr([5, 5]),
        ),
        # Entity table that is not a node type.
        dict(
            num_neighbors=latest,
            sampling_time_offsets={},
            entity_table="nope",
            seed_node=seeds,
            seed_time=times,
        ),
    ]
    return valid * 4 + failing


def tracked_objects(graph, requests):
    """Every input array, list and dict, by a readable name."""
    objects = {}
    for name in ("colptr", "row", "node_time"):
        objects[name] = graph[name]
        for key, value in graph[name].items():
            objects[f"{name}[{key}]"] = value
    for index, call in enumerate(requests[-7:]):
        for name, value in call.items():
            if isinstance(value, str):
                continue
            objects[f"request{index}.{name}"] = value
            if isinstance(value, dict):
                for key, item in value.items():
                    objects[f"request{index}.{name}[{key}]"] = item
    return objects


def refcounts(objects):
    gc.collect()
    return {name: sys.getrefcount(obj) for name, obj in objects.items()}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=1_000_000)
    parser.add_argument("--tolerance-mib", type=float, default=4.0)
    parser.add_argument("--reports", type=int, default=10, help="RSS lines to print")
    options = parser.parse_args()

    graph = build_graph()
    requests = build_requests()
    objects = tracked_objects(graph, requests)
    unused = refcounts(objects)
    sampler = NeighborSampler(**graph)
    before = refcounts(objects)

    calls = options.calls
    warm_up = max(calls // 10, min(calls, 1000))
    step = max(calls // options.reports, 1)
    failures = {}
    baseline = None
    start = time.perf_counter()
    print(f"{'calls':>10} {'rss MiB':>9} {'failed':>8}")
    for i in range(calls):
        call = requests[i % len(requests)]
        try:
            sampler.sample(**call)
        except (RuntimeError, TypeError) as error:
            kind = str(error)[:40]
            failures[kind] = failures.get(kind, 0) + 1
        done = i + 1
        if done == warm_up:
            gc.collect()
            baseline = rss_mib()
        if done % step == 0 or done == calls:
            print(f"{done:>10} {rss_mib():>9.2f} {sum(failures.values()):>8}")
    elapsed = time.perf_counter() - start
    gc.collect()
    final = rss_mib()
    after = refcounts(objects)
    del sampler
    released = refcounts(objects)

    print(f"\n{calls} calls in {elapsed:.1f} s ({calls / elapsed:,.0f} calls/s)")
    for kind, count in sorted(failures.items()):
        print(f"  {count:>8} failed: {kind}...")
    growth = final - baseline
    print(f"RSS after warm-up {baseline:.2f} MiB, at the end {final:.2f} MiB", end="")
    print(f", growth {growth:+.2f} MiB")
    changed = {name: (before[name], after[name]) for name in objects if before[name] != after[name]}
    print(
        f"reference counts of {len(objects)} inputs: "
        + ("unchanged" if not changed else f"CHANGED {changed}")
    )
    for name in list(objects)[:6]:
        print(f"  {name}: {before[name]} -> {after[name]}")

    held = {name: released[name] for name in objects if released[name] != unused[name]}
    print(
        "after the sampler is freed: " + ("as before it was built" if not held else f"HELD {held}")
    )

    ok = growth <= options.tolerance_mib and not changed and not held and len(failures) == 4
    if len(failures) != 4:
        print(f"expected 4 kinds of failure, saw {len(failures)}")
    print("OK" if ok else "FAILED")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
