"""Tables kept between calls, grown by a huge call and trimmed by the small calls after it,
never change a result: every call equals the reference model's, in call order."""

import numpy as np
import pytest

import nexagra
from tests.helpers.reference_sampler import ReferenceSampler

KEY = "node__to__node"
NODES = 2000


def graph(timed):
    rng = np.random.default_rng(7)
    degrees = rng.integers(0, 25, NODES)
    colptr = np.concatenate([[0], np.cumsum(degrees)]).astype(np.int64)
    row = rng.integers(0, NODES, int(colptr[-1])).astype(np.int64)
    node_time = {}
    if timed:
        times = rng.integers(0, 1000, NODES).astype(np.int64)
        for v in range(NODES):  # columns in time order
            column = row[colptr[v] : colptr[v + 1]]
            column[:] = column[np.argsort(times[column], kind="stable")]
        node_time = {"node": times}
    return dict(
        node_types=["node"],
        edge_types=[("node", "to", "node")],
        colptr={KEY: colptr},
        row={KEY: row},
        node_time=node_time,
        seed=5,
    )


def requests(timed):
    """Small calls, one huge call (6000 seeds, every neighbour), small calls, huge again."""
    rng = np.random.default_rng(11)

    def call(seeds, fan_out):
        seed_node = rng.integers(0, NODES, seeds).astype(np.int64)
        seed_time = rng.integers(0, 1000, seeds).astype(np.int64) if timed else seed_node[:0]
        return ({KEY: np.array(fan_out, dtype=np.int64)}, {}, "node", seed_node, seed_time)

    small = [call(4, [3, 2]) for _ in range(12)]
    return [small[0], call(6000, [-1, 2]), *small[1:11], call(6000, [5, 3]), small[11]]


@pytest.mark.parametrize("timed", [False, True], ids=["random", "latest-k"])
def test_trimmed_tables_give_the_reference_results(timed):
    ctor = graph(timed)
    sampler = nexagra.NeighborSampler(**ctor)
    reference = ReferenceSampler(**ctor)
    for request in requests(timed):
        got = sampler.sample(*request)
        want = reference.sample(*request)
        for got_dict, want_dict in zip(got, want, strict=True):
            assert got_dict.keys() == want_dict.keys()
            for key in got_dict:
                np.testing.assert_array_equal(got_dict[key], want_dict[key])


@pytest.mark.parametrize("timed", [False, True], ids=["random", "latest-k"])
def test_result_streams_growing_past_a_mebibyte_keep_their_values(timed):
    """Calls of a few hundred thousand records grow their streams several times within a
    call and again in a larger later call (moving the values each time); every value stays."""
    ctor = graph(timed)
    sampler = nexagra.NeighborSampler(**ctor)
    reference = ReferenceSampler(**ctor)
    rng = np.random.default_rng(3)
    for seeds in (12000, 12000, 20000):
        seed_node = rng.integers(0, NODES, seeds).astype(np.int64)
        seed_time = rng.integers(0, 1000, seeds).astype(np.int64) if timed else seed_node[:0]
        request = ({KEY: np.array([-1, 1], dtype=np.int64)}, {}, "node", seed_node, seed_time)
        got = sampler.sample(*request)
        want = reference.sample(*request)
        assert got[0][KEY].size > 2**17  # more than a mebibyte of int64 values
        for got_dict, want_dict in zip(got, want, strict=True):
            assert got_dict.keys() == want_dict.keys()
            for key in got_dict:
                np.testing.assert_array_equal(got_dict[key], want_dict[key])
