"""Construction time of a NeighborSampler: a 50-million-edge graph against a 50-edge graph.

Contiguous native int64 arrays are read in place, so both should build in about the same time.
A strided or byte-swapped row is copied once at construction; its cost is timed separately.

Usage: python bench/construction_time.py [--edges N] [--repeat R]
"""

import argparse
import gc
import time

import numpy as np

from nexagra import NeighborSampler

KEY = "n__to__n"
DEGREE = 10


def make_graph(num_edges):
    """One edge type, every node with DEGREE in-edges; no temporaries beyond the arrays."""
    num_nodes = num_edges // DEGREE
    colptr = np.arange(0, num_edges + 1, DEGREE, dtype=np.int64)
    row = np.arange(num_edges, dtype=np.int64)
    np.remainder(row, num_nodes, out=row)
    return colptr, row


def best_time(colptr, row, repeat, number=1):
    """Best over `repeat` rounds of the mean time of `number` constructions."""
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        for _ in range(number):
            NeighborSampler(["n"], [("n", "to", "n")], {KEY: colptr}, {KEY: row}, {})
        times.append((time.perf_counter() - start) / number)
        gc.collect()
    return min(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--edges", type=int, default=50_000_000)
    parser.add_argument("--repeat", type=int, default=7)
    args = parser.parse_args()

    small_colptr, small_row = make_graph(50)
    big_colptr, big_row = make_graph(args.edges)
    # Warm-up: the first construction in a process loads numpy's native interface.
    best_time(small_colptr, small_row, 1)

    small = best_time(small_colptr, small_row, args.repeat, number=1000)
    big = best_time(big_colptr, big_row, args.repeat, number=1000)
    print(f"{'graph':<34}{'edges':>12}{'construction':>16}")
    print(f"{'small, contiguous native':<34}{50:>12}{small * 1e6:>13.1f} us")
    print(f"{'large, contiguous native':<34}{args.edges:>12}{big * 1e6:>13.1f} us")
    print(f"ratio large / small: {big / small:.2f}")

    # Copied graphs: one construction per round.
    # A strided row (every other element of a buffer twice the size) is copied once.
    buffer = np.empty(2 * args.edges, dtype=np.int64)
    buffer[::2] = big_row
    strided_row = buffer[::2]
    strided = best_time(big_colptr, strided_row, max(3, args.repeat // 2))
    del buffer, strided_row
    gc.collect()
    swapped_row = big_row.astype(">i8")
    swapped = best_time(big_colptr, swapped_row, max(3, args.repeat // 2))
    del swapped_row

    copy_start = time.perf_counter()
    np.copy(big_row)
    plain_copy = time.perf_counter() - copy_start
    mb = big_row.nbytes / 2**20
    print(f"{'large, strided row (copied)':<34}{args.edges:>12}{strided * 1e3:>13.1f} ms")
    print(f"{'large, big-endian row (copied)':<34}{args.edges:>12}{swapped * 1e3:>13.1f} ms")
    print(f"for comparison, np.copy of the {mb:.0f} MB row: {plain_copy * 1e3:.1f} ms")


if __name__ == "__main__":
    main()
