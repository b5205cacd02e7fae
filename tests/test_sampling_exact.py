"""Whole results of `sample` on small hand-built graphs, and on a medium random graph
against the plain-Python reference model."""

import numpy as np
import pytest

import nexagra
from tests.helpers.mt19937 import MT19937
from tests.helpers.reference_sampler import ReferenceSampler

WRITES = "author__writes__paper"
CITES = "paper__cites__paper"


def arr(values):
    return np.array(values, dtype=np.int64)


def ordered(result):
    """The six dicts as lists of (key, list) items: equality then covers key order."""
    assert isinstance(result, tuple) and len(result) == 6
    return [[(key, value.tolist()) for key, value in d.items()] for d in result]


def expected_ordered(*dicts):
    return [list(d.items()) for d in dicts]


def floyd(gen, n, k):
    """Offsets that Floyd's method picks for k of n, drawing from `gen`."""
    picked = []
    for j in range(n - k, n):
        r = gen.next_u32() % (j + 1)
        picked.append(j if r in picked else r)
    return picked


# ----- random picks without times ------------------------------------------------------

# Paper 0 has authors 10..14, paper 1 has authors 20..22, paper 2 has none.
RANDOM_GRAPH = dict(
    node_types=["paper", "author"],
    edge_types=[("author", "writes", "paper")],
    colptr={WRITES: arr([0, 5, 8, 8])},
    row={WRITES: arr([10, 11, 12, 13, 14, 20, 21, 22])},
    node_time={},
)


def test_seed_123_first_two_of_five_by_hand():
    # 2991312382 % 4 = 2, then 3062119789 % 5 = 4.
    sampler = nexagra.NeighborSampler(**RANDOM_GRAPH)
    result = sampler.sample({WRITES: arr([2])}, {}, "paper", arr([0]), arr([]))
    assert ordered(result) == expected_ordered(
        {WRITES: [0, 1]},
        {WRITES: [0, 0]},
        {"paper": [0], "author": [12, 14]},
        {"paper": [0], "author": [0, 0]},
        {"paper": [1, 0], "author": [0, 2]},
        {WRITES: [2]},
    )


# 12 hits the replacement by j in both columns, 15 in the three-column only, 8 in the
# five-column only.
@pytest.mark.parametrize("seed", [123, 12, 15, 8])
def test_random_picks_follow_seed_order(seed):
    sampler = nexagra.NeighborSampler(**RANDOM_GRAPH, seed=seed)
    result = sampler.sample({WRITES: arr([2])}, {}, "paper", arr([0, 1, 2, 0]), arr([]))

    gen = MT19937(seed)
    # Seed 0: 2 of 5, first x % 4 then x % 5 (4 if equal to the first pick).
    x1 = gen.next_u32() % 4
    x2 = gen.next_u32() % 5
    batch0 = [10 + x1, 10 + (4 if x2 == x1 else x2)]
    # Seed 1: 2 of 3, x % 2 then x % 3 (2 if equal).
    y1 = gen.next_u32() % 2
    y2 = gen.next_u32() % 3
    batch1 = [20 + y1, 20 + (2 if y2 == y1 else y2)]
    # Seed 2 has no neighbours and draws nothing; seed 3 is paper 0 again.
    batch3 = [10 + p for p in floyd(gen, 5, 2)]

    assert ordered(result) == expected_ordered(
        {WRITES: [0, 1, 2, 3, 4, 5]},
        {WRITES: [0, 0, 1, 1, 3, 3]},
        {"paper": [0, 1, 2, 0], "author": batch0 + batch1 + batch3},
        {"paper": [0, 1, 2, 3], "author": [0, 0, 1, 1, 3, 3]},
        {"paper": [4, 0], "author": [0, 6]},
        {WRITES: [6]},
    )


# ----- latest-k fan-out with times -----------------------------------------------------

# Paper 0's authors in column order: ids 4, 2, 0, 3, 1 with times 1, 3, 5, 5, 8.
LATEST_COLUMN = [4, 2, 0, 3, 1]
LATEST_GRAPH = dict(
    node_types=["paper", "author"],
    edge_types=[("author", "writes", "paper")],
    colptr={WRITES: arr([0, 5])},
    row={WRITES: arr(LATEST_COLUMN)},
    node_time={"author": arr([5, 8, 3, 5, 1])},
)


def one_hop_expected(column, positions_per_seed):
    """Result of one hop along WRITES from seeds that are all paper 0."""
    ids = [column[p] for positions in positions_per_seed for p in positions]
    batches = [b for b, positions in enumerate(positions_per_seed) for _ in positions]
    n = len(positions_per_seed)
    return expected_ordered(
        {WRITES: list(range(len(ids)))},
        {WRITES: batches},
        {"paper": [0] * n, "author": ids},
        {"paper": list(range(n)), "author": batches},
        {"paper": [n, 0], "author": [0, len(ids)]},
        {WRITES: [len(ids)]},
    )


@pytest.mark.parametrize(
    "k, positions_per_seed",
    [
        # Seed times 5 and 100: the k latest with time <= t, kept in column order.
        (2, [[2, 3], [3, 4]]),
        (1, [[3], [4]]),
        (4, [[0, 1, 2, 3], [1, 2, 3, 4]]),
        (-1, [[0, 1, 2, 3], [0, 1, 2, 3, 4]]),
        (9, [[0, 1, 2, 3], [0, 1, 2, 3, 4]]),
        (0, [[], []]),
    ],
)
def test_latest_k_with_times(k, positions_per_seed):
    sampler = nexagra.NeighborSampler(**LATEST_GRAPH)
    result = sampler.sample({WRITES: arr([k])}, {}, "paper", arr([0, 0]), arr([5, 100]))
    assert ordered(result) == one_hop_expected(LATEST_COLUMN, positions_per_seed)


# ----- time windows --------------------------------------------------------------------

# Paper 0's authors in column order: ids 5, 3, 0, 4, 1, 2 with times 90, 95, 100, 100,
# 105, 110. The seed time is 100.
WINDOW_COLUMN = [5, 3, 0, 4, 1, 2]
WINDOW_GRAPH = dict(
    node_types=["paper", "author"],
    edge_types=[("author", "writes", "paper")],
    colptr={WRITES: arr([0, 6])},
    row={WRITES: arr(WINDOW_COLUMN)},
    node_time={"author": arr([100, 105, 110, 95, 100, 90])},
)


def as_array(rows):
    if any(lo is None for lo, _ in rows):
        return np.array(rows, dtype=object)
    return arr(rows)


@pytest.mark.parametrize("form", [as_array, list], ids=["array", "list"])
@pytest.mark.parametrize(
    "window, positions",
    [
        ((-10, 0), [1, 2, 3]),  # (90, 100]: 90 excluded, both 100s included
        ((-5, 5), [2, 3, 4]),
        ((0, 10), [4, 5]),
        ((-100, 100), [0, 1, 2, 3, 4, 5]),
        ((None, 0), [0, 1, 2, 3]),
        ((None, 5), [0, 1, 2, 3, 4]),
        ((None, -11), []),
        ((5, 5), []),
        ((10, 0), []),
    ],
)
def test_time_window(form, window, positions):
    sampler = nexagra.NeighborSampler(**WINDOW_GRAPH)
    offsets = {WRITES: form([list(window)])}
    result = sampler.sample({}, offsets, "paper", arr([0]), arr([100]))
    assert ordered(result) == one_hop_expected(WINDOW_COLUMN, [positions])


# ----- several hops and edge types -----------------------------------------------------

# Paper times: p0 100, p1 50, p2 80, p3 60, p4 95, p5 120.
# Author times: a0 10, a1 70, a2 99, a3 200.
# cites columns (sources by time): p0 <- p1, p2, p5; p1 <- p3, p4, p5; p2 <- p0.
# writes columns: p0 <- a0, a3; p1 <- a1, a2; p2 <- a2; p4 <- a1.
HOPS_GRAPH = dict(
    node_types=["paper", "author"],
    edge_types=[("paper", "cites", "paper"), ("author", "writes", "paper")],
    colptr={CITES: arr([0, 3, 6, 7, 7, 7, 7]), WRITES: arr([0, 2, 4, 5, 5, 6, 6])},
    row={CITES: arr([1, 2, 5, 3, 4, 5, 0]), WRITES: arr([0, 3, 1, 2, 2, 1])},
    node_time={"paper": arr([100, 50, 80, 60, 95, 120]), "author": arr([10, 70, 99, 200])},
)


@pytest.mark.parametrize(
    "num_neighbors, offsets, expected",
    [
        pytest.param(
            {CITES: arr([-1, -1]), WRITES: arr([-1, -1])},
            {},
            expected_ordered(
                # Hop 0 expands p0 only: cites takes p1, p2 (p5 is later than 100), and
                # writes still sees p0 alone although cites added papers in this hop.
                # Hop 1 expands p1 and p2 with the seed's time 100, not their own:
                # p1 <- p3, p4 and a1, a2; p2 <- p0 (already local 0) and a2 (already
                # local 2). p4, first reached in hop 1, is not expanded, so its author
                # a1 is not reached through it.
                {CITES: [1, 2, 3, 4, 0], WRITES: [0, 1, 2, 2]},
                {CITES: [0, 0, 1, 1, 2], WRITES: [0, 1, 1, 2]},
                {"paper": [0, 1, 2, 3, 4], "author": [0, 1, 2]},
                {"paper": [0, 0, 0, 0, 0], "author": [0, 0, 0]},
                {"paper": [1, 2, 2], "author": [0, 1, 2]},
                {CITES: [2, 3], WRITES: [1, 3]},
            ),
            id="fan-out",
        ),
        pytest.param(
            {WRITES: arr([-1, 1])},
            {CITES: [[None, 0], [-10, 0]]},
            expected_ordered(
                # Hop 0: cites (None, 0] takes p1, p2; writes takes a0.
                # Hop 1: cites (90, 100] takes p4 from p1 and p0 (local 0) from p2;
                # writes takes the latest author <= 100: a2 from p1, a2 again from p2.
                {CITES: [1, 2, 3, 0], WRITES: [0, 1, 1]},
                {CITES: [0, 0, 1, 2], WRITES: [0, 1, 2]},
                {"paper": [0, 1, 2, 4], "author": [0, 2]},
                {"paper": [0, 0, 0, 0], "author": [0, 0]},
                {"paper": [1, 2, 1], "author": [0, 1, 1]},
                {CITES: [2, 2], WRITES: [1, 2]},
            ),
            id="window-and-fan-out",
        ),
    ],
)
def test_two_hops_two_edge_types(num_neighbors, offsets, expected):
    sampler = nexagra.NeighborSampler(**HOPS_GRAPH)
    result = sampler.sample(num_neighbors, offsets, "paper", arr([0]), arr([100]))
    assert ordered(result) == expected


def test_each_seed_uses_its_own_time_in_every_hop():
    # Paper 0 as two seeds at times 100 and 60.
    sampler = nexagra.NeighborSampler(**HOPS_GRAPH)
    result = sampler.sample(
        {CITES: arr([-1, -1]), WRITES: arr([-1, -1])}, {}, "paper", arr([0, 0]), arr([100, 60])
    )
    assert ordered(result) == expected_ordered(
        # Hop 0: batch 0 takes p1, p2 (locals 2, 3) and a0; batch 1 takes only p1
        # (local 4) and a0. Hop 1: batch 0 as with a single seed; batch 1's p1 takes
        # p3 (time 60) but neither p4 (95) nor its authors (70, 99).
        {CITES: [2, 3, 4, 5, 6, 0, 7], WRITES: [0, 1, 2, 3, 3]},
        {CITES: [0, 0, 1, 2, 2, 3, 4], WRITES: [0, 1, 2, 2, 3]},
        {"paper": [0, 0, 1, 2, 1, 3, 4, 3], "author": [0, 0, 1, 2]},
        {"paper": [0, 1, 0, 0, 1, 0, 0, 1], "author": [0, 1, 0, 0]},
        {"paper": [2, 3, 3], "author": [0, 2, 2]},
        {CITES: [3, 4], WRITES: [2, 3]},
    )


# ----- medium random graph against the reference model ---------------------------------

MEDIUM_NODE_TYPES = ["user", "item", "shop"]
MEDIUM_EDGE_TYPES = [
    ("item", "bought", "user"),
    ("user", "rev_bought", "item"),
    ("shop", "sells", "item"),
    ("item", "rev_sells", "shop"),
    ("user", "follows", "user"),
]
MEDIUM_COUNTS = {"user": 60, "item": 40, "shop": 6}


def medium_graph(rng, timed):
    """Random edges per edge type; each column sorted by source time (user, item timed)."""
    times = {
        "user": rng.integers(0, 1000, MEDIUM_COUNTS["user"]),
        "item": rng.integers(0, 1000, MEDIUM_COUNTS["item"]),
    }
    colptr, row = {}, {}
    for src, rel, dst in MEDIUM_EDGE_TYPES:
        key = f"{src}__{rel}__{dst}"
        num_edges = int(rng.integers(50, 300))
        sources = rng.integers(0, MEDIUM_COUNTS[src], num_edges)
        targets = rng.integers(0, MEDIUM_COUNTS[dst], num_edges)
        source_time = times[src][sources] if src in times else np.zeros(num_edges, np.int64)
        order = np.lexsort((source_time, targets))
        row[key] = sources[order].astype(np.int64)
        counts = np.bincount(targets, minlength=MEDIUM_COUNTS[dst])
        colptr[key] = np.concatenate([[0], np.cumsum(counts)]).astype(np.int64)
    node_time = {name: t.astype(np.int64) for name, t in times.items()} if timed else {}
    return dict(
        node_types=MEDIUM_NODE_TYPES,
        edge_types=MEDIUM_EDGE_TYPES,
        colptr=colptr,
        row=row,
        node_time=node_time,
    )


def medium_calls(rng):
    """Three requests: fan-out everywhere, then windows on the timed-source edge types."""
    fan_out = {f"{s}__{r}__{d}": arr(rng.integers(-1, 4, 3)) for s, r, d in MEDIUM_EDGE_TYPES}
    mixed_fan_out = {"shop__sells__item": arr([2, 1, 3])}
    windows = {
        "item__bought__user": np.array([[None, 0], [-300, 0], [-100, 50]], dtype=object),
        "user__rev_bought__item": [[-500, 0], [None, -10], [-200, 0]],
        "item__rev_sells__shop": arr([[-1000, 0], [-50, 50], [-2000, 0]]),
        "user__follows__user": arr([[-400, 0], [-400, 0], [0, 400]]),
    }
    seeds = arr(rng.integers(0, MEDIUM_COUNTS["user"], 12))
    times = arr(rng.integers(200, 1000, 12))
    return [
        (fan_out, {}, "user", seeds, times),
        (mixed_fan_out, windows, "user", seeds, times),
        (fan_out, {}, "item", arr(rng.integers(0, MEDIUM_COUNTS["item"], 8)), arr([])),
    ]


@pytest.mark.parametrize("graph_seed", [0, 1, 2])
@pytest.mark.parametrize("timed", [False, True], ids=["untimed", "timed"])
def test_medium_graph_matches_reference(graph_seed, timed):
    rng = np.random.default_rng(graph_seed)
    graph = medium_graph(rng, timed)
    sampler = nexagra.NeighborSampler(**graph, seed=graph_seed)
    reference = ReferenceSampler(**graph, seed=graph_seed)
    for call in medium_calls(rng):
        if not timed and call[1]:
            continue  # windows need source times
        assert ordered(sampler.sample(*call)) == ordered(reference.sample(*call))
