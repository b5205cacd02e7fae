"""Converting a W2-sized HeteroData for the sampler, on an idle and on a busy machine.

Usage: python bench/conversion_time.py [--customers 1000000] [--products 100000]
           [--transactions 10000000] [--busy N] [--repeat 3] [--save] [--quick]

The graph is examples/relational_data.py's (1 M customers, 100 k products, 10 M
transactions, four edge types of 10 M edges, times in days). The conversion sorts every edge
type by destination, then by source time. Timed side by side, once on the machine as it is and
once with ``--busy`` processes (default: 8) spinning on the other cores:

- ``nexagra_pyg.convert`` as it is (numpy value sorts, one thread whatever torch's setting),
- the same conversion ordering with ``torch.sort`` as it did before, at torch's default
  thread count and at ``torch.set_num_threads(1)``,
- the ordering alone of one edge type (transaction -> customer, 10 M edges), by each of:
  torch.sort (default threads / 1 thread), numpy's stable argsort, and the value sort used now,
  on the graph's times in days and on the same times in seconds: the value sort packs
  destination, time and position into one int64 key when they fit (days) and makes two
  passes when they do not (seconds, at W2 size),
- with ``--save``, ``nexagra_pyg.save_graph`` into a temporary directory (conversion and
  writing) as it is and with torch.sort.

Then the memory of loaders on one graph: the growth of the process's resident memory when a
first and a second ``nexagra_pyg.NeighborLoader`` is built on the same HeteroData.
Times are the best of ``--repeat`` rounds (each round runs every case once); every ordering
is checked equal to the current one.
"""

from __future__ import annotations

import argparse
import contextlib
import gc
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import torch

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(ROOT))
sys.path.insert(0, str(HERE))

import pyg_timing  # noqa: E402

import nexagra_pyg  # noqa: E402
from examples.relational_data import make_relational_graph  # noqa: E402
from nexagra_pyg import conversion  # noqa: E402

_INT64_MAX = np.iinfo(np.int64).max
CURRENT_ORDER = conversion._order_by_destination


def torch_order(dst: np.ndarray, src_time: np.ndarray | None, num_dst: int) -> np.ndarray:
    """The earlier ordering: torch.sort (stable) of the same combined key."""
    dst_t = torch.from_numpy(dst)
    if src_time is None or dst.size == 0:
        return torch.sort(dst_t, stable=True).indices.numpy()
    low, high = int(src_time.min()), int(src_time.max())
    span = high - low + 1
    if span > 0 and num_dst <= _INT64_MAX // span - 1:
        key = dst_t * span + (torch.from_numpy(src_time) - low)
        return torch.sort(key, stable=True).indices.numpy()
    by_time = torch.sort(torch.from_numpy(src_time), stable=True).indices
    by_dst = torch.sort(dst_t[by_time], stable=True).indices
    return by_time[by_dst].numpy()


def numpy_stable_order(dst: np.ndarray, src_time: np.ndarray | None, num_dst: int) -> np.ndarray:
    if src_time is None:
        return np.argsort(dst, kind="stable")
    low, high = int(src_time.min()), int(src_time.max())
    return np.argsort(dst * (high - low + 1) + (src_time - low), kind="stable")


@contextlib.contextmanager
def torch_threads(count: int | None):
    before = torch.get_num_threads()
    if count is not None:
        torch.set_num_threads(count)
    try:
        yield
    finally:
        torch.set_num_threads(before)


@contextlib.contextmanager
def ordering(order):
    conversion._order_by_destination = order
    try:
        yield
    finally:
        conversion._order_by_destination = CURRENT_ORDER


@contextlib.contextmanager
def busy_processes(count: int):
    """``count`` processes spinning on a core each, ended when the block ends."""
    procs = [
        subprocess.Popen([sys.executable, "-c", "while True: pass"], stdin=subprocess.DEVNULL)
        for _ in range(count)
    ]
    try:
        time.sleep(0.5)  # let them get going
        yield
    finally:
        for proc in procs:
            proc.kill()
        for proc in procs:
            proc.wait()


def best_times(cases, repeat: int) -> dict[str, float]:
    """The best time of every case over ``repeat`` rounds; each round runs every case once,
    so that a change of the machine's load meanwhile touches all cases alike."""
    times: dict[str, float] = {}
    for _ in range(repeat):
        for name, fn in cases:
            gc.collect()
            start = time.perf_counter()
            fn()
            elapsed = time.perf_counter() - start
            times[name] = min(elapsed, times.get(name, elapsed))
    return times


def rss_bytes() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    pyg_timing.add_graph_size_options(parser, batch_size=None)
    parser.add_argument("--busy", type=int, default=8)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--save", action="store_true", help="also time save_graph")
    parser.add_argument("--quick", action="store_true", help="a graph 100x smaller")
    args = parser.parse_args()
    if args.quick:
        args.customers //= 100
        args.products //= 100
        args.transactions //= 100

    data = make_relational_graph(args.customers, args.products, args.transactions)
    edge_type = ("transaction", "of", "customer")
    src_ids, dst_ids = (part.numpy() for part in data[edge_type].edge_index)
    days = data["transaction"].time.numpy()[src_ids]
    seconds = days * 86_400 + np.random.default_rng(0).integers(0, 86_400, days.size)
    num_dst = data["customer"].num_nodes
    expected = {"days": CURRENT_ORDER(dst_ids, days, num_dst)}
    expected["seconds"] = CURRENT_ORDER(dst_ids, seconds, num_dst)
    reference = conversion.convert(data, "time")

    def check_conversion(order) -> None:
        with ordering(order):
            graph = conversion.convert(data, "time")
        for key in reference.keys:
            assert np.array_equal(graph.row[key], reference.row[key]), key

    check_conversion(torch_order)
    cases: list[tuple[str, object]] = []
    for threads, label in ((None, "default threads"), (1, "1 thread")):
        cases.append(
            (f"convert, torch.sort ({label})", lambda t=threads: run_convert(data, torch_order, t))
        )
    cases.append(("convert, numpy value sort (now)", lambda: run_convert(data, CURRENT_ORDER)))
    for times_name in ("days", "seconds"):
        times = days if times_name == "days" else seconds
        for threads, label in ((None, "default threads"), (1, "1 thread")):
            cases.append(
                (
                    f"order, {times_name}: torch.sort ({label})",
                    lambda t=threads, s=times: order_only(torch_order, dst_ids, s, num_dst, t),
                )
            )
        cases.append(
            (
                f"order, {times_name}: numpy stable argsort",
                lambda s=times: order_only(numpy_stable_order, dst_ids, s, num_dst),
            )
        )
        cases.append(
            (
                f"order, {times_name}: numpy value sort (now)",
                lambda s=times: order_only(CURRENT_ORDER, dst_ids, s, num_dst),
            )
        )
    for name, times in (("days", days), ("seconds", seconds)):
        for order in (torch_order, numpy_stable_order):
            assert np.array_equal(order(dst_ids, times, num_dst), expected[name]), name
    if args.save:
        for label, order in (("torch.sort (default threads)", torch_order), ("now", CURRENT_ORDER)):
            cases.append((f"save_graph, {label}", lambda o=order: run_save(data, o)))

    print(
        f"graph: {data.num_nodes} nodes, {data.num_edges} edges in {len(data.edge_types)} edge "
        f"types; torch default threads {torch.get_num_threads()}, {os.cpu_count()} cores"
    )
    idle = best_times(cases, args.repeat)
    with busy_processes(args.busy):
        loaded = best_times(cases, args.repeat)
    width = max(len(name) for name, _ in cases) + 2
    print(f"{'':<{width}}{'idle':>10}{f'{args.busy} busy':>12}{'busy/idle':>11}")
    for name, _ in cases:
        print(
            f"{name:<{width}}{idle[name]:>9.2f}s{loaded[name]:>11.2f}s"
            f"{loaded[name] / idle[name]:>10.1f}x"
        )
    now = "convert, numpy value sort (now)"
    before = "convert, torch.sort (default threads)"
    print(f"busy machine, conversion before / now: {loaded[before] / loaded[now]:.1f}x")
    measure_loaders(data)


def run_convert(data, order, threads: int | None = None) -> None:
    with torch_threads(threads), ordering(order):
        conversion.convert(data, "time")


def order_only(order, dst, src_time, num_dst, threads: int | None = None) -> None:
    with torch_threads(threads):
        order(dst, src_time, num_dst)


def run_save(data, order) -> None:
    with tempfile.TemporaryDirectory(prefix="nexagra_conversion_bench_") as directory:
        with ordering(order):
            nexagra_pyg.save_graph(data, directory, time_attr="time")


def measure_loaders(data) -> None:
    def loader():
        return nexagra_pyg.NeighborLoader(
            data, num_neighbors=[64, 64], input_nodes="customer", time_attr="time"
        )

    gc.collect()
    start_rss = rss_bytes()
    start = time.perf_counter()
    first = loader()
    first_time = time.perf_counter() - start
    gc.collect()
    first_rss = rss_bytes()
    start = time.perf_counter()
    second = loader()
    second_time = time.perf_counter() - start
    gc.collect()
    second_rss = rss_bytes()
    shared = all(
        first.node_sampler.graph.row[key] is second.node_sampler.graph.row[key]
        for key in first.node_sampler.graph.keys
    )
    mb = 2**20
    print(
        f"loaders on one graph: first +{(first_rss - start_rss) / mb:.0f} MB in "
        f"{first_time:.2f} s, second +{(second_rss - first_rss) / mb:.0f} MB in "
        f"{second_time:.3f} s; arrays shared: {shared}"
    )


if __name__ == "__main__":
    main()
