"""Run as ``python -m tests.helpers.moved_storage SOURCE MOVE`` from the repository root.

Builds a loader on a graph (SOURCE: ``memory``, a HeteroData, or ``opened``, a saved graph
opened again), then lets torch move the graph's tensors into shared memory (MOVE:
``share_memory``, ``data.share_memory_()``, or ``spawn``, an iteration with two spawned
workers, which pickles the graph that way), reuses the memory that was freed, and checks
that the first loader and a new one still give the batches of an untouched copy of the
graph. Prints "same batches" and exits 0 when they do.
"""

import sys
import tempfile

import torch

import nexagra_pyg
from tests.test_pyg_batches import small_graph
from tests.test_pyg_loader import assert_same_batches
from tests.test_pyg_saved_graph import assert_same_as_original

OPTIONS = dict(num_neighbors=[3, 2], input_nodes="paper", time_attr="time", batch_size=4, seed=2)


def main(source: str, move: str) -> None:
    data = small_graph()
    untouched = small_graph()
    same = assert_same_batches
    if source == "opened":
        directory = tempfile.mkdtemp()
        nexagra_pyg.save_graph(data, directory, time_attr="time")
        data = nexagra_pyg.open_graph(directory)

        def same(opened_batches, batches):  # edges numbered in the saved order
            assert_same_as_original(opened_batches, batches, untouched)

    first = nexagra_pyg.NeighborLoader(data, **OPTIONS)
    if move == "share_memory":
        data.share_memory_()
    else:
        spawned = nexagra_pyg.NeighborLoader(
            data, num_workers=2, multiprocessing_context="spawn", **OPTIONS
        )
        same(spawned, nexagra_pyg.NeighborLoader(untouched, **OPTIONS))
    # Fill the memory that the move freed, so that a stale view reads other values.
    filler = [torch.full((n,), -7, dtype=torch.int64) for n in range(1, 400) for _ in range(3)]
    same(first, nexagra_pyg.NeighborLoader(untouched, **OPTIONS))
    second = nexagra_pyg.NeighborLoader(data, **OPTIONS)
    same(second, nexagra_pyg.NeighborLoader(untouched, **OPTIONS))
    del filler
    print("same batches")


if __name__ == "__main__":
    main(*sys.argv[1:])
