"""Graphs and requests that would make sampling read outside an array: each read is
checked where it is made, the error names the argument, the type and the id, and the
sampler stays usable."""

import pathlib
import subprocess
import sys

import numpy as np
import pytest

from nexagra import NeighborSampler
from tests.helpers.reference_sampler import ReferenceSampler
from tests.helpers.sanitizer import asan_loaded

RATES = "user__rates__item"
RATED_BY = "item__rated_by__user"
ROOT = pathlib.Path(__file__).resolve().parents[1]


def arr(values):
    return np.array(values, dtype=np.int64)


def graph(colptr=None, row=None, node_time=None):
    """users 0-3 (times 1, 3, 5, 7), items 0-2 (times 2, 4, 6).

    user__rates__item: item 0 <- users 0, 0, 1, 2, 3; item 1 <- users 1, 3; item 2 <- none.
    item__rated_by__user: user 0 <- 0; user 1 <- 0, 1; user 2 <- 0, 2; user 3 <- 1, 2.
    """
    args = dict(
        node_types=["user", "item"],
        edge_types=[("user", "rates", "item"), ("item", "rated_by", "user")],
        colptr={RATES: arr([0, 5, 7, 7]), RATED_BY: arr([0, 1, 3, 5, 7])},
        row={RATES: arr([0, 0, 1, 2, 3, 1, 3]), RATED_BY: arr([0, 0, 1, 0, 2, 1, 2])},
        node_time={"user": arr([1, 3, 5, 7]), "item": arr([2, 4, 6])},
    )
    args["colptr"].update(colptr or {})
    args["row"].update(row or {})
    if node_time is not None:
        args["node_time"] = node_time
    return args


def request(entity="item", seeds=(0,), times=(5,), rates=None, rated_by=(-1,)):
    """One request; `rates` is a fan-out list or a window table for user__rates__item."""
    num_neighbors = {RATED_BY: arr(rated_by)}
    windows = {}
    if rates is None:
        num_neighbors[RATES] = arr([-1])
    elif isinstance(rates[0], list):
        windows[RATES] = rates
    else:
        num_neighbors[RATES] = arr(rates)
    return dict(
        num_neighbors=num_neighbors,
        sampling_time_offsets=windows,
        entity_table=entity,
        seed_node=arr(seeds),
        seed_time=arr(times),
    )


# Touches only item__rated_by__user: users 1 and 2 reach their items.
SAFE = request(entity="user", seeds=(1, 2), times=(10, 10))


def as_lists(result):
    return [[(key, value.tolist()) for key, value in d.items()] for d in result]


def colptr_parts(node, node_type, key, size):
    return [f"Node {node} of type '{node_type}'", "'colptr'", f"'{key}'", f"(size {size}"]


def column_parts(node, begin, end, key, row_size):
    return [
        "'colptr'",
        f"'{key}'",
        f"node {node} ",
        f"[{begin}, {end})",
        f"'row' (size {row_size})",
    ]


def row_parts(position, node, key, node_type, size):
    return [
        f"'row' of '{key}'",
        f"position {position} ",
        f"node {node},",
        f"'node_time' of '{node_type}' (size {size})",
    ]


def seed_parts(entry, node, node_type, size):
    return [
        "'seed_node'",
        f"entry {entry} ",
        f"node {node},",
        f"'node_time' of '{node_type}' (size {size})",
    ]


SWAPPED = np.array([0, 5, 4, 7], dtype=">i8")  # decreasing at node 1, byte-swapped
STRIDED = arr([0, 0, 5, 0, 9, 0, 9, 0])[::2]  # [0, 5, 9, 9]: node 1 ends beyond row

CASES = [
    # (id, graph, failing request, message parts)
    ("seed beyond colptr", graph(), request(seeds=(3,)), colptr_parts(3, "item", RATES, 4)),
    (
        "seed far beyond colptr",
        graph(),
        request(seeds=(0, 2**62), times=(5, 5)),
        colptr_parts(2**62, "item", RATES, 4),
    ),
    ("negative seed", graph(), request(seeds=(-1,)), colptr_parts(-1, "item", RATES, 4)),
    ("empty colptr", graph(colptr={RATES: arr([])}), request(), colptr_parts(0, "item", RATES, 0)),
    (
        "colptr of one entry",
        graph(colptr={RATES: arr([0])}),
        request(),
        colptr_parts(0, "item", RATES, 1),
    ),
    (
        "negative colptr",
        graph(colptr={RATES: arr([-2, 5, 7, 7])}),
        request(),
        column_parts(0, -2, 5, RATES, 7),
    ),
    (
        "decreasing colptr",
        graph(colptr={RATES: arr([0, 5, 4, 7])}),
        request(seeds=(1,)),
        column_parts(1, 5, 4, RATES, 7),
    ),
    (
        "colptr beyond row",
        graph(colptr={RATES: arr([0, 5, 7, 8])}),
        request(seeds=(2,)),
        column_parts(2, 7, 8, RATES, 7),
    ),
    (
        "colptr far beyond row",
        graph(colptr={RATES: arr([0, 2**62, 2**62, 2**62])}),
        request(),
        column_parts(0, 0, 2**62, RATES, 7),
    ),
    (
        "byte-swapped decreasing colptr",
        graph(colptr={RATES: SWAPPED}),
        request(seeds=(1,)),
        column_parts(1, 5, 4, RATES, 7),
    ),
    (
        "strided colptr beyond row",
        graph(colptr={RATES: STRIDED}),
        request(seeds=(1,)),
        column_parts(1, 5, 9, RATES, 7),
    ),
    (
        "colptr checked in non-temporal mode",
        graph(colptr={RATES: arr([0, 5, 4, 7])}, node_time={}),
        request(seeds=(1,), times=(), rates=(1,)),
        column_parts(1, 5, 4, RATES, 7),
    ),
    # Item 0's column is positions 0-4: users 0, X, 1, 2, 3 with times 1, ?, 3, 5, 7.
    # The halving search from t=2 visits positions 2 and 1.
    (
        "latest-k: row id beyond node_time, hit by the search",
        graph(row={RATES: arr([0, 9, 1, 2, 3, 1, 3])}),
        request(times=(2,), rates=(1,)),
        row_parts(1, 9, RATES, "user", 4),
    ),
    (
        "latest-k: negative row id, hit by the search",
        graph(row={RATES: arr([0, -1, 1, 2, 3, 1, 3])}),
        request(times=(2,), rates=(-1,)),
        row_parts(1, -1, RATES, "user", 4),
    ),
    (
        "window with lower bound: search for t + lo",
        graph(row={RATES: arr([0, 9, 1, 2, 3, 1, 3])}),
        request(times=(12,), rates=[[-10, 0]]),
        row_parts(1, 9, RATES, "user", 4),
    ),
    (
        "window without lower bound: search for t + hi",
        graph(row={RATES: arr([0, 9, 1, 2, 3, 1, 3])}),
        request(times=(-8,), rates=[[None, 10]]),
        row_parts(1, 9, RATES, "user", 4),
    ),
    (
        "row id read only by the order check",
        graph(row={RATES: arr([4, 0, 1, 2, 3, 1, 3])}),
        request(times=(20,), rates=[[None, 0]]),
        row_parts(0, 4, RATES, "user", 4),
    ),
    (
        "row id beyond a shorter node_time",
        graph(node_time={"user": arr([1, 3]), "item": arr([2, 4, 6])}),
        request(times=(10,), rates=(-1,)),
        row_parts(4, 3, RATES, "user", 2),
    ),
    (
        "seed time from node_time, seed beyond it",
        graph(),
        request(seeds=(0, 3), times=()),
        seed_parts(1, 3, "item", 3),
    ),
    (
        "seed time from node_time, negative seed",
        graph(),
        request(seeds=(-5,), times=()),
        seed_parts(0, -5, "item", 3),
    ),
    (
        "seed time from a shorter node_time",
        graph(node_time={"user": arr([1, 3]), "item": arr([2, 4, 6])}),
        request(entity="user", seeds=(1, 2), times=()),
        seed_parts(1, 2, "user", 2),
    ),
    # user has no times here: hop 0 records user 9 from item 1's column without reading
    # a time; hop 1 reads colptr of item__rated_by__user for it.
    (
        "frontier node of a later hop beyond colptr",
        graph(row={RATES: arr([0, 0, 1, 2, 3, 1, 9])}, node_time={"item": arr([2, 4, 6])}),
        request(seeds=(1,), times=(10,), rates=(-1, -1), rated_by=(-1, -1)),
        colptr_parts(9, "user", RATED_BY, 5),
    ),
    (
        "frontier node of a later hop, non-temporal",
        graph(row={RATES: arr([0, 0, 1, 2, 3, 1, -3])}, node_time={}),
        request(seeds=(1,), times=(), rates=(-1, -1), rated_by=(0, 1)),
        colptr_parts(-3, "user", RATED_BY, 5),
    ),
]


@pytest.mark.parametrize("args, failing, parts", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_out_of_range_read_is_reported_and_sampler_recovers(args, failing, parts):
    sampler = NeighborSampler(**args)
    for _ in range(2):  # the same failure again after a success
        with pytest.raises(RuntimeError) as excinfo:
            sampler.sample(**failing)
        assert type(excinfo.value) is RuntimeError
        message = str(excinfo.value)
        for part in parts:
            assert part in message
        # None of these failing calls draws: the next call equals a fresh reference.
        expected = ReferenceSampler(**args).sample(**SAFE)
        assert as_lists(sampler.sample(**SAFE)) == as_lists(expected)


@pytest.mark.parametrize("colptr, size", [([], 0), ([0], 1)], ids=["empty", "one entry"])
def test_colptr_without_destination_nodes_says_so(colptr, size):
    sampler = NeighborSampler(**graph(colptr={RATES: arr(colptr)}))
    with pytest.raises(RuntimeError) as excinfo:
        sampler.sample(**request())
    assert excinfo.value.args == (
        f"Node 0 of type 'item' is outside 'colptr' of '{RATES}' (size {size}): "
        "the edge type has no destination nodes.",
    )


@pytest.mark.parametrize(
    "times, rates",
    [
        ((6,), (1,)),  # the search from t=6 visits positions 2, 4 and 3
        ((6,), [[None, 0]]),
        ((4,), [[-1, 0]]),  # l = u = 3 after visiting positions 2, 4 and 3
    ],
)
def test_bad_row_id_that_no_read_reaches_is_not_an_error(times, rates):
    args = graph(row={RATES: arr([0, 9, 1, 2, 3, 1, 3])})
    call = request(times=times, rates=rates, rated_by=(0,))
    expected = ReferenceSampler(**args).sample(**call)
    assert as_lists(NeighborSampler(**args).sample(**call)) == as_lists(expected)


def test_in_place_change_of_graph_array_is_checked_on_read():
    """Contiguous int64 arrays are read in place, so later changes are seen, and checked."""
    args = graph()
    colptr = args["colptr"][RATES]
    sampler = NeighborSampler(**args)
    assert as_lists(sampler.sample(**request())) == as_lists(
        ReferenceSampler(**graph()).sample(**request())
    )
    colptr[1] = 100
    with pytest.raises(RuntimeError) as excinfo:
        sampler.sample(**request())
    for part in column_parts(0, 0, 100, RATES, 7):
        assert part in str(excinfo.value)
    colptr[1] = 5
    assert as_lists(sampler.sample(**SAFE)) == as_lists(ReferenceSampler(**graph()).sample(**SAFE))


@pytest.mark.slow
@pytest.mark.skipif(asan_loaded(), reason="ASan holds freed memory in quarantine")
def test_leak_check_script():
    done = subprocess.run(
        [sys.executable, str(ROOT / "bench" / "leak_check.py"), "--calls", "40000"],
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert done.returncode == 0, done.stdout + done.stderr
