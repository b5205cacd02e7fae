"""Graphs too large for the caches take the prefetching frontier loop in every mode (random
picks, latest-k, time windows); its results equal the reference model's, call after call."""

import numpy as np
import pytest

import nexagra
from tests.helpers.reference_sampler import ReferenceSampler

KEY = "node__to__node"
NODES = 30_000
EDGES = 300_000  # row alone is over the cache-resident size


@pytest.fixture(scope="module")
def graph():
    rng = np.random.default_rng(3)
    degrees = rng.multinomial(EDGES, rng.dirichlet(np.full(NODES, 0.3)))
    colptr = np.concatenate([[0], np.cumsum(degrees)]).astype(np.int64)
    times = rng.integers(0, 10_000, NODES).astype(np.int64)
    row = rng.integers(0, NODES, EDGES).astype(np.int64)
    # Columns in time order: sort by (column, time of the source).
    column_of = np.repeat(np.arange(NODES), degrees)
    row = row[np.lexsort((times[row], column_of))]
    return colptr, row, times


MODES = {
    "random": ({KEY: [7, 3]}, {}, False),
    "all": ({KEY: [-1, 2]}, {}, False),
    "latest-k": ({KEY: [9, 4]}, {}, True),
    "window": ({}, {KEY: [[-3000, 0], [None, -100]]}, True),
}


@pytest.mark.parametrize("mode", MODES)
def test_prefetching_loop_gives_the_reference_results(graph, mode):
    colptr, row, times = graph
    num_neighbors, offsets, timed = MODES[mode]
    ctor = dict(
        node_types=["node"],
        edge_types=[("node", "to", "node")],
        colptr={KEY: colptr},
        row={KEY: row},
        node_time={"node": times} if timed else {},
        seed=9,
    )
    sampler, reference = nexagra.NeighborSampler(**ctor), ReferenceSampler(**ctor)
    rng = np.random.default_rng(4)
    for _ in range(3):
        seed_node = rng.integers(0, NODES, 40).astype(np.int64)
        seed_time = rng.integers(0, 10_000, 40).astype(np.int64) if timed else seed_node[:0]
        request = (
            {k: np.array(v, dtype=np.int64) for k, v in num_neighbors.items()},
            {k: np.array(v, dtype=object) for k, v in offsets.items()},
            "node",
            seed_node,
            seed_time,
        )
        got, want = sampler.sample(*request), reference.sample(*request)
        for got_dict, want_dict in zip(got, want, strict=True):
            assert got_dict.keys() == want_dict.keys()
            for key in got_dict:
                np.testing.assert_array_equal(got_dict[key], want_dict[key])
