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


BIG = 300_000  # nodes: colptr alone is over the cache-resident size


def faulty_graph():
    """Node 0's column is out of time order (times 30, 20, 10); all other columns are empty."""
    colptr = np.full(BIG + 1, 3, dtype=np.int64)
    colptr[0] = 0
    times = np.zeros(BIG, dtype=np.int64)
    times[:3] = [10, 20, 30]
    return dict(
        node_types=["node"],
        edge_types=[("node", "to", "node")],
        colptr={KEY: colptr},
        row={KEY: np.array([2, 1, 0], dtype=np.int64)},
        node_time={"node": times},
        seed=9,
    )


@pytest.mark.parametrize(
    "num_neighbors, offsets, timed, error",
    [
        ({KEY: [9]}, {}, True, "Found invalid non-sorted temporal neighborhood"),
        ({}, {KEY: [[None, 50]]}, True, "Found invalid non-sorted temporal neighborhood"),
        ({KEY: [2]}, {}, False, "is outside 'colptr'"),
    ],
    ids=["latest-k", "window", "random"],
)
def test_errors_and_draws_follow_entry_order(num_neighbors, offsets, timed, error):
    """Entry 0 fails (out-of-order column) or draws (random picks), entry 1 has a node id
    outside colptr: the error is the one of the first failing entry, and the draws made are
    those before it, although the loop plans entry 1 before it records entry 0."""
    ctor = faulty_graph()
    if not timed:
        ctor["node_time"] = {}
    sampler, reference = nexagra.NeighborSampler(**ctor), ReferenceSampler(**ctor)
    request = (
        {k: np.array(v, dtype=np.int64) for k, v in num_neighbors.items()},
        {k: np.array(v, dtype=object) for k, v in offsets.items()},
        "node",
        np.array([0, BIG + 5], dtype=np.int64),
        np.array([100, 100], dtype=np.int64) if timed else np.empty(0, dtype=np.int64),
    )
    with pytest.raises(RuntimeError, match=error):
        sampler.sample(*request)
    with pytest.raises(Exception):  # noqa: B017 (the model's own error for the bad id)
        reference.sample(*request)
    # The next call starts from the generator state that both left behind.
    seeds = [1, 2] if timed else [0, 0]  # random: two entries that draw
    valid = request[:3] + (np.array(seeds, dtype=np.int64),) + request[4:]
    got, want = sampler.sample(*valid), reference.sample(*valid)
    for got_dict, want_dict in zip(got, want, strict=True):
        for key in got_dict:
            np.testing.assert_array_equal(got_dict[key], want_dict[key])
