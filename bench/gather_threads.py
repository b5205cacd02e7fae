"""How to gather the rows of a batch: torch's index_select under torch.set_num_threads (set
for the call and restored), numpy's take (one thread), and nexagra_parallel.take_rows on as
many threads (what nexagra_pyg.batch uses for plain arrays).

Usage: python bench/gather_threads.py [--rows 1000000] [--picked 100000] [--threads 1 8]

Per row width it prints milliseconds per gather (best of --repeat) of each way, measured
side by side in one run; the machine is shared, so read the ratios.

Then, as a loader gathers a batch right after sampling it: a nexagra_parallel.Sampler call
on each thread count above 1, followed by take_rows on its threads (``sampler=``, still
awake) or on the gather pool's (asleep since the last gather), alternating; median
milliseconds of the gather and their ratio.
"""

from __future__ import annotations

import argparse
import sys
import time
from pathlib import Path

import numpy as np
import torch

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))

import nexagra_parallel  # noqa: E402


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


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--picked", type=int, default=100_000)
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 8])
    parser.add_argument("--repeat", type=int, default=7)
    args = parser.parse_args()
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


if __name__ == "__main__":
    main()
