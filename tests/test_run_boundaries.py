"""Per-node batches and per-record destinations are kept as runs inside the sampler:
calls whose runs restart, interleave and grow while they are read (several edge types
into one source type in one hop, a self relation, an edge type listed twice, seeds
repeated across batches) still give exactly the reference model's results."""

import numpy as np
import pytest

import nexagra
from tests.helpers.reference_sampler import ReferenceSampler

SIZES = {"a": 300, "b": 40}
EDGE_TYPES = [("a", "x", "b"), ("b", "y", "a"), ("a", "z", "a"), ("b", "w", "b"), ("a", "z", "a")]


def key(edge_type):
    return "__".join(edge_type)


def graph(timed):
    rng = np.random.default_rng(21)
    times = {name: rng.integers(0, 500, n).astype(np.int64) for name, n in SIZES.items()}
    colptr, row = {}, {}
    for src, rel, dst in EDGE_TYPES:
        degrees = rng.integers(0, 9, SIZES[dst])
        degrees[::7] = 0  # empty columns between full ones
        ptr = np.concatenate([[0], np.cumsum(degrees)]).astype(np.int64)
        neighbours = rng.integers(0, SIZES[src], int(ptr[-1])).astype(np.int64)
        for v in range(SIZES[dst]):  # columns in time order
            column = neighbours[ptr[v] : ptr[v + 1]]
            column[:] = column[np.argsort(times[src][column], kind="stable")]
        colptr[key((src, rel, dst))] = ptr
        row[key((src, rel, dst))] = neighbours
    return dict(
        node_types=["a", "b"],
        edge_types=EDGE_TYPES,
        colptr=colptr,
        row=row,
        node_time=times if timed else {},
        seed=9,
    )


@pytest.mark.parametrize("timed", [False, True], ids=["random", "latest-k"])
@pytest.mark.parametrize("seed_type", ["a", "b"])
def test_runs_match_the_reference(timed, seed_type):
    ctor = graph(timed)
    sampler = nexagra.NeighborSampler(**ctor)
    reference = ReferenceSampler(**ctor)
    rng = np.random.default_rng(5)
    fanouts = {key(et): np.array([-1, 3, 2], dtype=np.int64) for et in EDGE_TYPES}
    fanouts[key(("b", "w", "b"))] = np.array([2, -1, 1], dtype=np.int64)
    for seeds in (700, 90, 700):
        seed_node = rng.integers(0, SIZES[seed_type], seeds).astype(np.int64)
        seed_time = rng.integers(0, 500, seeds).astype(np.int64) if timed else seed_node[:0]
        request = (fanouts, {}, seed_type, seed_node, seed_time)
        got = sampler.sample(*request)
        want = reference.sample(*request)
        for got_dict, want_dict in zip(got, want, strict=True):
            assert got_dict.keys() == want_dict.keys()
            for name in got_dict:
                np.testing.assert_array_equal(got_dict[name], want_dict[name], err_msg=name)
