"""How to gather the rows of a batch: torch's index_select under torch.set_num_threads (set
for the call and restored), numpy's take (one thread), and nexagra_parallel.take_rows on as
many threads (what nexagra_pyg.batch uses for plain arrays).

Usage: python bench/gather_threads.py [--rows 1000000] [--picked 100000] [--threads 1 8]
                                     [--loader-rows 1000000 10000000] [--loader-picked 300000]
                                     [--builds DIR [DIR ...]] [--rounds 30]

Per row width it prints milliseconds per gather (best of --repeat) of each way, measured
side by side in one run; the machine is shared, so read the ratios.

Then, as a loader gathers a batch right after sampling it: a nexagra_parallel.Sampler call
on each thread count above 1, followed by take_rows on its threads (``sampler=``, still
awake) or on the gather pool's (asleep since the last gather), alternating; median
milliseconds of the gather and their ratio.

Last, a batch shaped like the loader's node attributes: one index of --loader-picked random
ids over a table of each --loader-rows, seven columns (two of 32-byte rows, five of 8-byte
rows) gathered in one take_rows call. With --builds (directories holding a nexagra_parallel
build, as `pip install --target` makes them; '' is this checkout's), only this case runs, in
one worker process per build that gets the same gathers in turn, alternating which goes
first; it prints the median ms of each build, the median per-gather ratio to the first build
(time over the first's time), and whether their outputs agree.
"""

from __future__ import annotations

import argparse
import hashlib
import sys
import time
from pathlib import Path

import numpy as np
import torch

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))

import nexagra_parallel  # noqa: E402
from build_workers import BuildWorker, build_workers  # noqa: E402


def best(action, repeat: int) -> float:
    action()
    times = []
    for _ in range(repeat):
        began = time.perf_counter()
        action()
        times.append(time.perf_counter() - began)
    return min(times) * 1e3


def index_select(value: torch.Tensor, index: torch.Tensor, threads: int) -> torch.Tensor:
    before = torch.get_num_threads()
    torch.set_num_threads(threads)
    try:
        return value.index_select(0, index)
    finally:
        torch.set_num_threads(before)


def measure_torch(value: torch.Tensor, index: torch.Tensor, threads: int, repeat: int) -> float:
    return best(lambda: index_select(value, index, threads), repeat)


def measure_numpy(array: np.ndarray, index: np.ndarray, repeat: int) -> float:
    return best(lambda: np.take(array, index, axis=0), repeat)


def measure_take_rows(array: np.ndarray, index: np.ndarray, threads: int, repeat: int) -> float:
    def take() -> None:
        out = np.empty((index.size, *array.shape[1:]), array.dtype)
        nexagra_parallel.take_rows([(array, index, out)], num_threads=threads)

    return best(take, repeat)


def ring_sampler(nodes: int = 200_000, degree: int = 16) -> nexagra_parallel.Sampler:
    colptr = np.arange(0, nodes * degree + 1, degree, dtype=np.int64)
    row = (np.arange(nodes * degree) // degree * 7 + np.tile(np.arange(degree), nodes)) % nodes
    key = "n__e__n"
    return nexagra_parallel.Sampler(["n"], [("n", "e", "n")], {key: colptr}, {key: row})


def after_sampling(picked: int, threads: int, repeat: int) -> tuple[float, float]:
    """Median ms of a gather right after a sampler call: on the gather pool, on the
    sampler's threads."""
    sampler = ring_sampler()
    rng = np.random.default_rng(0)
    seeds = {"n": rng.integers(0, 200_000, 512)}
    array = rng.standard_normal((1_000_000, 8)).astype(np.float32)
    index = rng.integers(0, array.shape[0], picked)
    out = np.empty((picked, 8), np.float32)
    times: dict[bool, list[float]] = {False: [], True: []}
    for turn in range(2 * max(5 * repeat, 40)):
        lent = turn % 2 == 1
        sampler.sample(seeds, {"n__e__n": [16, 16]}, seed=turn, num_threads=threads)
        began = time.perf_counter()
        nexagra_parallel.take_rows(
            [(array, index, out)], num_threads=threads, sampler=sampler if lent else None
        )
        times[lent].append(time.perf_counter() - began)
    return tuple(1e3 * float(np.median(times[lent])) for lent in (False, True))  # type: ignore[return-value]


# Row shapes of the loader-like batch: (dtype, row shape) per column.
LOADER_COLUMNS = (
    [(np.float32, (8,))] * 2 + [(np.int64, ()), (np.float64, ())] * 2 + [(np.int64, ())]
)


class LoaderBatch:
    """The loader-like tables of each size, an index into each and their outputs."""

    def __init__(self, picked: int) -> None:
        self.picked = picked
        self.tables: dict[int, tuple[list[np.ndarray], np.ndarray, list[np.ndarray]]] = {}

    def jobs(self, rows: int) -> list[tuple[np.ndarray, np.ndarray, np.ndarray]]:
        if rows not in self.tables:
            rng = np.random.default_rng(rows)
            columns = [np.ones((rows, *shape), dtype) for dtype, shape in LOADER_COLUMNS]
            for column in columns:
                column.reshape(-1)[:] = rng.integers(0, 1 << 20, column.size).astype(column.dtype)
            index = rng.integers(0, rows, self.picked)
            outs = [np.empty((self.picked, *c.shape[1:]), c.dtype) for c in columns]
            self.tables[rows] = (columns, index, outs)
        columns, index, outs = self.tables[rows]
        return [(c, index, o) for c, o in zip(columns, outs, strict=True)]

    def gather(self, rows: int, threads: int) -> float:
        """Ms of one gather of the batch over the table of `rows` rows."""
        jobs = self.jobs(rows)
        began = time.perf_counter()
        nexagra_parallel.take_rows(jobs, num_threads=threads)
        return (time.perf_counter() - began) * 1e3

    def digest(self, rows: int) -> str:
        hashed = hashlib.sha256()
        for _, _, out in self.jobs(rows):
            hashed.update(out.tobytes())
        return hashed.hexdigest()[:12]


def worker(picked: int) -> None:
    """Answers "rows threads" lines with "ms digest" until its input ends."""
    batch = LoaderBatch(picked)
    for line in sys.stdin:
        rows, threads = (int(word) for word in line.split())
        ms = batch.gather(rows, threads)
        print(f"{ms} {batch.digest(rows)}", flush=True)


def gather_on(worker: BuildWorker, rows: int, threads: int) -> tuple[float, str]:
    ms, digest = worker.ask(f"{rows} {threads}").split()
    return float(ms), digest


def compare_builds(args: argparse.Namespace) -> None:
    command = [Path(__file__).resolve(), "--worker", "--loader-picked", str(args.loader_picked)]
    names = [build or "this checkout" for build in args.builds]
    print(f"loader-like batch by build, median ms per gather ({', '.join(names)})")
    with build_workers(args.builds, command) as workers:
        for rows in args.loader_rows:
            for threads in args.threads:
                times: list[list[float]] = [[] for _ in workers]
                digests = set()
                for turn in range(args.rounds + 3):
                    order = range(len(workers)) if turn % 2 == 0 else reversed(range(len(workers)))
                    for w in order:
                        ms, digest = gather_on(workers[w], rows, threads)
                        digests.add(digest)
                        if turn >= 3:  # warm-up turns: page faults of the first outputs
                            times[w].append(ms)
                medians = [float(np.median(t)) for t in times]
                ratios = [float(np.median(np.array(t) / np.array(times[0]))) for t in times]
                cells = "".join(
                    f"  {name}: {m:.3f} ({r:.2f}x)"
                    for name, m, r in zip(names, medians, ratios, strict=True)
                )
                same = "same outputs" if len(digests) == 1 else "OUTPUTS DIFFER"
                print(f"  {rows} rows, {threads} threads:{cells}  [{same}]")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--picked", type=int, default=100_000)
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 8])
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--loader-rows", type=int, nargs="+", default=[1_000_000, 10_000_000])
    parser.add_argument("--loader-picked", type=int, default=300_000)
    parser.add_argument("--builds", nargs="+", help="module directories to compare ('': this one)")
    parser.add_argument("--rounds", type=int, default=30)
    parser.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        worker(args.loader_picked)
        return
    if args.builds:
        compare_builds(args)
        return
    generator = torch.Generator().manual_seed(0)
    cases = [
        ("int64, 1 per row", torch.int64, ()),
        ("float32 x 4", torch.float32, (4,)),
        ("float32 x 16", torch.float32, (16,)),
        ("float32 x 128", torch.float32, (128,)),
        ("float32 x 512", torch.float32, (512,)),
    ]
    heads = [f"torch {t}t" for t in args.threads] + ["numpy 1t"]
    heads += [f"take_rows {t}t" for t in args.threads]
    print(f"{args.picked} of {args.rows} rows, ms per gather")
    print(f"{'rows':<18}" + "".join(f"{h:>14}" for h in heads))
    for name, dtype, shape in cases:
        rows = max(args.rows // max(1, int(np.prod(shape)) // 16), args.picked)
        value = torch.randn(rows, *shape, generator=generator).to(dtype)
        index = torch.randint(0, rows, (args.picked,), generator=generator)
        array, index_array = value.numpy(), index.numpy()
        figures = [measure_torch(value, index, t, args.repeat) for t in args.threads]
        figures.append(measure_numpy(array, index_array, args.repeat))
        figures += [measure_take_rows(array, index_array, t, args.repeat) for t in args.threads]
        print(f"{name:<18}" + "".join(f"{f:>14.2f}" for f in figures))
    print(f"float32 x 8, {args.picked} rows right after a sampler call, median ms per gather")
    for threads in (t for t in args.threads if t > 1):
        pool, lent = after_sampling(args.picked, threads, args.repeat)
        print(
            f"  {threads} threads: gather pool {pool:.3f}, the sampler's threads {lent:.3f} "
            f"(ratio {lent / pool:.2f})"
        )
    batch = LoaderBatch(args.loader_picked)
    print(f"loader-like batch, {args.loader_picked} rows x 7 columns, median ms per gather")
    for rows in args.loader_rows:
        for threads in args.threads:
            batch.gather(rows, threads)
            ms = float(np.median([batch.gather(rows, threads) for _ in range(args.rounds)]))
            print(f"  {rows} rows, {threads} threads: {ms:.3f}")


if __name__ == "__main__":
    main()
