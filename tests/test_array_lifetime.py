"""The sampler keeps the graph arrays it reads alive, reads contiguous native int64 arrays in
place and works from its own copies of strided or byte-swapped ones."""

import functools
import gc
import sys
import weakref

import numpy as np
import pytest

from nexagra import NeighborSampler
from tests.helpers.reference_sampler import ReferenceSampler

RATES = "user__rates__item"
REV = "item__rev__user"
NODE_TYPES = ["user", "item"]
EDGE_TYPES = [("user", "rates", "item"), ("item", "rev", "user")]
SIZES = {"user": 40, "item": 30}


def random_graph(seed):
    """colptr, row and node_time as lists of ints; every column sorted by source time."""
    rng = np.random.default_rng(seed)
    node_time = {name: rng.integers(0, 100, size).tolist() for name, size in SIZES.items()}
    colptr, row = {}, {}
    for src, rel, dst in EDGE_TYPES:
        key = f"{src}__{rel}__{dst}"
        pointers, neighbours = [0], []
        for _ in range(SIZES[dst]):
            column = rng.integers(0, SIZES[src], rng.integers(0, 12)).tolist()
            neighbours += sorted(column, key=lambda v, src=src: node_time[src][v])
            pointers.append(len(neighbours))
        colptr[key], row[key] = pointers, neighbours
    return colptr, row, node_time


COLPTR, ROW, NODE_TIME = random_graph(2024)

REQUESTS = {
    "fan-out": [
        dict(
            num_neighbors={RATES: np.array([3, 2]), REV: np.array([2, -1])},
            sampling_time_offsets={},
            entity_table="item",
            seed_node=np.array([0, 5, 5, 29]),
            seed_time=np.array([], dtype=np.int64),
        ),
        dict(
            num_neighbors={RATES: np.array([-1, 4, 1]), REV: np.array([1, 3])},
            sampling_time_offsets={},
            entity_table="user",
            seed_node=np.array([39, 0, 17]),
            seed_time=np.array([], dtype=np.int64),
        ),
    ],
    "temporal": [
        dict(
            num_neighbors={RATES: np.array([3, 2])},
            sampling_time_offsets={REV: [[-40, 0], [None, 10]]},
            entity_table="item",
            seed_node=np.array([0, 5, 5, 29]),
            seed_time=np.array([60, 80, 20, 99]),
        ),
        dict(
            num_neighbors={RATES: np.array([-1, 1])},
            sampling_time_offsets={REV: np.array([[-50, 0], [-20, 5]])},
            entity_table="user",
            seed_node=np.array([39, 0, 17]),
            seed_time=np.array([], dtype=np.int64),
        ),
    ],
}


def as_lists(result):
    return tuple({key: value.tolist() for key, value in d.items()} for d in result)


@functools.cache
def expected_results(mode, seed=11):
    node_time = NODE_TIME if mode == "temporal" else {}
    reference = ReferenceSampler(NODE_TYPES, EDGE_TYPES, COLPTR, ROW, node_time, seed)
    return [as_lists(reference.sample(**kwargs)) for kwargs in REQUESTS[mode]]


def scribble():
    """Allocate and fill arrays of the graph's sizes so that freed memory gets reused."""
    sizes = {len(v) for d in (COLPTR, ROW, NODE_TIME) for v in d.values()}
    return [np.full(size, -(2**62), dtype=np.int64) for size in sizes for _ in range(20)]


def strided(values, dtype=np.int64):
    base = np.full(3 * len(values), -7, dtype=dtype)
    base[::3] = values
    return base[::3]


def reversed_view(values):
    return np.array(values[::-1], dtype=np.int64)[::-1]


def column_view(values):
    base = np.full((len(values), 2), -7, dtype=np.int64)
    base[:, 1] = values
    return base[:, 1]


def read_only(values):
    array = np.array(values, dtype=np.int64)
    array.flags.writeable = False
    return array


VARIANTS = {
    "lists": list,
    "tuples": tuple,
    "native": lambda v: np.array(v, dtype=np.int64),
    "read-only": read_only,
    "strided": strided,
    "reversed": reversed_view,
    "column": column_view,
    "big-endian": lambda v: np.array(v, dtype=">i8"),
    "big-endian-strided": lambda v: strided(v, ">i8"),
    "big-endian-reversed": lambda v: np.array(v[::-1], dtype=">i8")[::-1],
}


def build(variant, mode, seed=11):
    make = VARIANTS[variant]
    node_time = NODE_TIME if mode == "temporal" else {}
    return NeighborSampler(
        NODE_TYPES,
        EDGE_TYPES,
        {key: make(value) for key, value in COLPTR.items()},
        {key: make(value) for key, value in ROW.items()},
        {key: make(value) for key, value in node_time.items()},
        seed,
    )


@pytest.mark.parametrize("mode", ["fan-out", "temporal"])
@pytest.mark.parametrize("variant", list(VARIANTS))
def test_sampler_outlives_every_caller_reference(variant, mode):
    # build() drops every array and dict it made; only the sampler can still hold them.
    sampler = build(variant, mode)
    gc.collect()
    garbage = scribble()
    got = [as_lists(sampler.sample(**kwargs)) for kwargs in REQUESTS[mode]]
    del garbage
    assert got == expected_results(mode)


@pytest.mark.parametrize("variant", ["strided", "reversed", "column", "big-endian"])
def test_copied_array_matches_its_contiguous_native_copy(variant):
    # Only row of RATES is transformed; the rest stays in place.
    base = ROW[RATES]
    for requests_mode in ("fan-out", "temporal"):
        node_time = NODE_TIME if requests_mode == "temporal" else {}
        results = []
        for value in (np.array(base, dtype=np.int64), VARIANTS[variant](base)):
            assert value.tolist() == base
            sampler = NeighborSampler(
                NODE_TYPES, EDGE_TYPES, COLPTR, {**ROW, RATES: value}, node_time, 3
            )
            del value
            gc.collect()
            results.append([as_lists(sampler.sample(**kw)) for kw in REQUESTS[requests_mode]])
        assert results[0] == results[1]


def native_arrays(mode, dtype=np.int64):
    colptr = {key: np.array(value, dtype=dtype) for key, value in COLPTR.items()}
    row = {key: np.array(value, dtype=dtype) for key, value in ROW.items()}
    node_time = NODE_TIME if mode == "temporal" else {}
    node_time = {key: np.array(value, dtype=dtype) for key, value in node_time.items()}
    return colptr, row, node_time


@pytest.mark.parametrize("dtype", [np.int64, np.longlong, np.dtype("=i8")], ids=str)
@pytest.mark.parametrize("mode", ["fan-out", "temporal"])
def test_contiguous_native_arrays_are_referenced_not_copied(mode, dtype):
    colptr, row, node_time = native_arrays(mode, dtype)
    arrays = [*colptr.values(), *row.values(), *node_time.values()]
    before = [sys.getrefcount(a) for a in arrays]
    sampler = NeighborSampler(NODE_TYPES, EDGE_TYPES, colptr, row, node_time, 11)
    # One more reference each: the sampler's own.
    assert [sys.getrefcount(a) - 1 for a in arrays] == before
    second = NeighborSampler(NODE_TYPES, EDGE_TYPES, colptr, row, node_time, 11)
    assert [sys.getrefcount(a) - 2 for a in arrays] == before
    del sampler
    assert [sys.getrefcount(a) - 1 for a in arrays] == before
    del second
    assert [sys.getrefcount(a) for a in arrays] == before


@pytest.mark.parametrize("mode", ["fan-out", "temporal"])
def test_arrays_live_exactly_as_long_as_the_sampler(mode):
    colptr, row, node_time = native_arrays(mode)
    refs = [weakref.ref(a) for d in (colptr, row, node_time) for a in d.values()]
    sampler = NeighborSampler(NODE_TYPES, EDGE_TYPES, colptr, row, node_time, 11)
    colptr.clear(), row.clear(), node_time.clear()
    del colptr, row, node_time
    gc.collect()
    assert all(ref() is not None for ref in refs)
    assert [as_lists(sampler.sample(**kw)) for kw in REQUESTS[mode]] == expected_results(mode)
    del sampler
    gc.collect()
    assert all(ref() is None for ref in refs)


def test_emptying_the_caller_dicts_changes_nothing():
    colptr, row = dict(COLPTR), dict(ROW)
    node_time = {key: list(value) for key, value in NODE_TIME.items()}
    sampler = NeighborSampler(NODE_TYPES, EDGE_TYPES, colptr, row, node_time, 11)
    colptr.clear()
    row[RATES] = [0]
    node_time["user"].reverse()
    gc.collect()
    assert [as_lists(sampler.sample(**kw)) for kw in REQUESTS["temporal"]] == expected_results(
        "temporal"
    )


@pytest.mark.parametrize(
    "row_keys, node_time, error",
    [
        ([RATES], NODE_TIME, KeyError),
        ([RATES, REV], {"user": [1], "nobody": [2]}, RuntimeError),
    ],
    ids=["missing-row", "bad-node_time"],
)
def test_failed_construction_releases_every_array(row_keys, node_time, error):
    colptr, row, _ = native_arrays("fan-out")
    row = {key: row[key] for key in row_keys}
    node_time = {key: np.array(value, dtype=np.int64) for key, value in node_time.items()}
    arrays = [*colptr.values(), *row.values(), *node_time.values()]
    before = [sys.getrefcount(a) for a in arrays]
    for _ in range(3):
        with pytest.raises(error):
            NeighborSampler(NODE_TYPES, EDGE_TYPES, colptr, row, node_time, 11)
    gc.collect()
    assert [sys.getrefcount(a) for a in arrays] == before
