"""How to gather the rows of a batch: torch's index_select under torch.set_num_threads (set
for the call and restored) against numpy's take, on the calling thread and in slices over a
thread pool (what nexagra_pyg.batch does with num_threads > 1).

Usage: python bench/gather_threads.py [--rows 1000000] [--picked 100000] [--threads 1 8]

Per row width it prints milliseconds per gather (best of --repeat) of each way, measured
side by side in one run; the machine is shared, so read the ratios.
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

from nexagra_pyg.batch import _take  # noqa: E402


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


def measure_numpy(array: np.ndarray, index: np.ndarray, threads: int, repeat: int) -> float:
    return best(lambda: _take(array, index, 0, threads), repeat)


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
    heads = [f"torch {t}t" for t in args.threads] + [f"numpy {t}t" for t in args.threads]
    print(f"{args.picked} of {args.rows} rows, ms per gather")
    print(f"{'rows':<18}" + "".join(f"{h:>12}" for h in heads))
    for name, dtype, shape in cases:
        rows = max(args.rows // max(1, int(np.prod(shape)) // 16), args.picked)
        value = torch.randn(rows, *shape, generator=generator).to(dtype)
        index = torch.randint(0, rows, (args.picked,), generator=generator)
        array, index_array = value.numpy(), index.numpy()
        figures = [measure_torch(value, index, t, args.repeat) for t in args.threads]
        figures += [measure_numpy(array, index_array, t, args.repeat) for t in args.threads]
        print(f"{name:<18}" + "".join(f"{f:>12.2f}" for f in figures))


if __name__ == "__main__":
    main()
