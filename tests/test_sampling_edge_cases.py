"""Boundary cases of `sample`: fan-out limits, window ends, relabelling corner cases,
unusual graph declarations and the errors raised while sampling."""

import numpy as np
import pytest

import nexagra
from tests.helpers.mt19937 import MT19937

WRITES = "author__writes__paper"
REVIEWS = "author__reviews__paper"
CITES = "paper__cites__paper"
INT64_MIN = -(2**63)
INT64_MAX = 2**63 - 1


def arr(values):
    return np.array(values, dtype=np.int64)


def ordered(result):
    """The six dicts as lists of (key, list) items: equality then covers key order."""
    return [[(key, value.tolist()) for key, value in d.items()] for d in result]


def expected_ordered(*dicts):
    return [list(d.items()) for d in dicts]


def two_of_five(gen):
    first = gen.next_u32() % 4
    second = gen.next_u32() % 5
    return [first, 4 if second == first else second]


# Paper 0 has authors 10..14; paper 1 has none.
DEGREE5 = dict(
    node_types=["paper", "author"],
    edge_types=[("author", "writes", "paper")],
    colptr={WRITES: arr([0, 5, 5])},
    row={WRITES: arr([10, 11, 12, 13, 14])},
)


def random_call(sampler, seed_time=()):
    return sampler.sample({WRITES: arr([2])}, {}, "paper", arr([0]), arr(list(seed_time)))


# ----- fan-out without draws -----------------------------------------------------------


@pytest.mark.parametrize(
    "k, authors",
    [
        (0, []),
        (-1, [10, 11, 12, 13, 14]),
        (-9, [10, 11, 12, 13, 14]),
        (5, [10, 11, 12, 13, 14]),
        (6, [10, 11, 12, 13, 14]),
        (INT64_MAX, [10, 11, 12, 13, 14]),
    ],
)
def test_fan_out_that_makes_no_draw(k, authors):
    sampler = nexagra.NeighborSampler(**DEGREE5, node_time={})
    result = sampler.sample({WRITES: arr([k])}, {}, "paper", arr([0, 1]), arr([]))
    n = len(authors)
    assert ordered(result) == expected_ordered(
        {WRITES: list(range(n))},
        {WRITES: [0] * n},
        {"paper": [0, 1], "author": authors},
        {"paper": [0, 1], "author": [0] * n},
        {"paper": [2, 0], "author": [0, n]},
        {WRITES: [n]},
    )
    # The generator did not advance: the next random call equals a fresh sampler's.
    fresh = nexagra.NeighborSampler(**DEGREE5, node_time={})
    assert ordered(random_call(sampler)) == ordered(random_call(fresh))


def test_empty_column_and_timed_selection_make_no_draw():
    # Paper 1 has no authors; the timed edge type never draws.
    node_time = {"author": arr(range(15))}
    sampler = nexagra.NeighborSampler(**DEGREE5, node_time=node_time)
    sampler.sample({WRITES: arr([2])}, {}, "paper", arr([1]), arr([100]))
    sampler.sample({WRITES: arr([2])}, {}, "paper", arr([0]), arr([100]))
    sampler.sample({}, {WRITES: arr([[-50, 50]])}, "paper", arr([0]), arr([100]))
    # Without seed times the same edge type is sampled at random, from the first draws.
    result = random_call(sampler)
    assert result[2]["author"].tolist() == [10 + p for p in two_of_five(MT19937(123))]


# ----- window ends and saturation ------------------------------------------------------

# Paper 0's authors in column order: ids 0..3 with times 10, 20, 20, 30.
ENDS_GRAPH = dict(
    node_types=["paper", "author"],
    edge_types=[("author", "writes", "paper")],
    colptr={WRITES: arr([0, 4])},
    row={WRITES: arr([0, 1, 2, 3])},
    node_time={"author": arr([10, 20, 20, 30])},
)


@pytest.mark.parametrize(
    "seed_time, window, authors",
    [
        (20, [0, 10], [3]),  # 20 is the lower end: excluded; 30 is the upper end: included
        (20, [-10, 0], [1, 2]),
        (20, [-11, -10], [0]),
        (20, [None, 0], [0, 1, 2]),
        (20, [None, -11], []),
        (20, [10, 10], []),
        (20, [10, -10], []),
        # t + hi saturates at the int64 maximum instead of wrapping to a negative time.
        (20, [None, INT64_MAX], [0, 1, 2, 3]),
        (2**62, [10 - 2**62, INT64_MAX], [1, 2, 3]),
        # t + lo saturates at the int64 minimum instead of wrapping to a positive time.
        (-5, [INT64_MIN, INT64_MAX], [0, 1, 2, 3]),
    ],
)
def test_window_ends(seed_time, window, authors):
    sampler = nexagra.NeighborSampler(**ENDS_GRAPH)
    result = sampler.sample({}, {WRITES: [window]}, "paper", arr([0]), arr([seed_time]))
    assert result[2]["author"].tolist() == authors
    assert result[0][WRITES].tolist() == list(range(len(authors)))


# Authors 0..4 at the very ends of the int64 range and in between.
EXTREME_GRAPH = dict(
    ENDS_GRAPH,
    colptr={WRITES: arr([0, 5])},
    row={WRITES: arr([0, 1, 2, 3, 4])},
    node_time={"author": arr([INT64_MIN, -5, 0, 5, INT64_MAX])},
)


@pytest.mark.parametrize(
    "seed_time, window, authors",
    [
        # A lower end below the int64 range is no lower limit, like None (pandas' NaT is
        # INT64_MIN): the neighbour timed INT64_MIN is taken.
        (-1, [INT64_MIN, 0], [0, 1]),
        (-1, [None, 0], [0, 1]),
        (INT64_MIN, [-1, 0], [0]),
        # An upper end below the range takes nothing, not the neighbour timed INT64_MIN.
        (-1, [None, INT64_MIN], []),
        (INT64_MIN, [INT64_MIN, -1], []),
        # An upper end above the range is no upper limit.
        (1, [None, INT64_MAX], [0, 1, 2, 3, 4]),
        (INT64_MAX, [-1, 1], [4]),
        # A lower end above the range takes nothing, not the neighbour timed INT64_MAX.
        (1, [INT64_MAX, INT64_MAX], []),
        (INT64_MAX, [1, INT64_MAX], []),
    ],
)
def test_window_ends_outside_the_int64_range(seed_time, window, authors):
    sampler = nexagra.NeighborSampler(**EXTREME_GRAPH)
    result = sampler.sample({}, {WRITES: [window]}, "paper", arr([0]), arr([seed_time]))
    assert result[2]["author"].tolist() == authors


@pytest.mark.parametrize(
    "seed_time, k, authors",
    [
        (20, 1, [2]),  # the latest of the candidates at time <= 20
        (INT64_MAX, 2, [2, 3]),
        (INT64_MIN, -1, []),
    ],
)
def test_latest_k_at_extreme_seed_times(seed_time, k, authors):
    sampler = nexagra.NeighborSampler(**ENDS_GRAPH)
    result = sampler.sample({WRITES: arr([k])}, {}, "paper", arr([0]), arr([seed_time]))
    assert result[2]["author"].tolist() == authors


# ----- relabelling ---------------------------------------------------------------------


def test_self_relation_frontier_node_among_its_neighbours():
    # Paper 0 cites itself and paper 1; paper 1 cites paper 0.
    sampler = nexagra.NeighborSampler(
        ["paper"],
        [("paper", "cites", "paper")],
        {CITES: arr([0, 2, 3])},
        {CITES: arr([0, 1, 0])},
        {},
    )
    result = sampler.sample({CITES: arr([-1, -1, -1])}, {}, "paper", arr([0]), arr([]))
    assert ordered(result) == expected_ordered(
        # Hop 0: the self edge has local index 0 at both ends; paper 1 is new.
        # Hop 1: paper 1 reaches paper 0 again; paper 0 is not expanded a second time.
        {CITES: [0, 1, 0]},
        {CITES: [0, 0, 1]},
        {"paper": [0, 1]},
        {"paper": [0, 0]},
        {"paper": [1, 1, 0, 0]},
        {CITES: [2, 1, 0]},
    )


def test_same_node_from_two_seeds_and_twice_from_one_seed():
    # writes: paper 0 <- a0, a1; paper 1 <- a0. reviews: paper 0 <- a1.
    sampler = nexagra.NeighborSampler(
        ["paper", "author"],
        [("author", "writes", "paper"), ("author", "reviews", "paper")],
        {WRITES: arr([0, 2, 3]), REVIEWS: arr([0, 1, 1])},
        {WRITES: arr([0, 1, 0]), REVIEWS: arr([1])},
        {},
    )
    result = sampler.sample(
        {WRITES: arr([-1]), REVIEWS: arr([-1])}, {}, "paper", arr([0, 0, 1]), arr([])
    )
    assert ordered(result) == expected_ordered(
        # Seeds 0 and 1 (both paper 0) get their own copies of a0 and a1; a1 reached
        # again by reviews from the same seed keeps its local index.
        {WRITES: [0, 1, 2, 3, 4], REVIEWS: [1, 3]},
        {WRITES: [0, 0, 1, 1, 2], REVIEWS: [0, 1]},
        {"paper": [0, 0, 1], "author": [0, 1, 0, 1, 0]},
        {"paper": [0, 1, 2], "author": [0, 0, 1, 1, 2]},
        {"paper": [3, 0], "author": [0, 5]},
        {WRITES: [5], REVIEWS: [2]},
    )


def test_parallel_edges_are_recorded_twice():
    sampler = nexagra.NeighborSampler(
        ["paper", "author"],
        [("author", "writes", "paper")],
        {WRITES: arr([0, 3])},
        {WRITES: arr([4, 4, 2])},
        {},
    )
    result = sampler.sample({WRITES: arr([-1])}, {}, "paper", arr([0]), arr([]))
    assert ordered(result) == expected_ordered(
        {WRITES: [0, 0, 1]},
        {WRITES: [0, 0, 0]},
        {"paper": [0], "author": [4, 2]},
        {"paper": [0], "author": [0, 0]},
        {"paper": [1, 0], "author": [0, 2]},
        {WRITES: [3]},
    )


# ----- unusual requests and declarations -----------------------------------------------

HOPS3 = {WRITES: arr([-1, -1, -1])}


@pytest.mark.parametrize(
    "node_types, edge_types, colptr, row, num_neighbors, seeds, expected",
    [
        pytest.param(
            ["paper", "author"],
            [("author", "writes", "paper")],
            {WRITES: arr([0, 2])},
            {WRITES: arr([0, 1])},
            HOPS3,
            [],
            expected_ordered(
                {WRITES: []},
                {WRITES: []},
                {"paper": [], "author": []},
                {"paper": [], "author": []},
                {"paper": [0, 0, 0, 0], "author": [0, 0, 0, 0]},
                {WRITES: [0, 0, 0]},
            ),
            id="empty-seeds",
        ),
        pytest.param(
            ["paper", "author"],
            [],
            {},
            {},
            {},
            [7, 7],
            expected_ordered(
                {}, {}, {"paper": [7, 7], "author": []}, {"paper": [0, 1], "author": []}
            )
            + expected_ordered({"paper": [2], "author": [0]}, {}),
            id="no-edge-types",
        ),
        pytest.param(
            # The source type is not a node type: edges recorded, nodes nowhere listed.
            ["paper"],
            [("author", "writes", "paper")],
            {WRITES: arr([0, 2])},
            {WRITES: arr([5, 6])},
            HOPS3,
            [0],
            expected_ordered(
                {WRITES: [0, 1]},
                {WRITES: [0, 0]},
                {"paper": [0]},
                {"paper": [0]},
                {"paper": [1, 0, 0, 0]},
                {WRITES: [2, 0, 0]},
            ),
            id="source-not-a-node-type",
        ),
        pytest.param(
            # writes has one hop of three: its hops 1 and 2 take nothing.
            ["paper", "author"],
            [("author", "writes", "paper"), ("paper", "cites", "paper")],
            {WRITES: arr([0, 1, 2, 3]), CITES: arr([0, 1, 2, 2])},
            {WRITES: arr([0, 1, 2]), CITES: arr([1, 2])},
            {WRITES: arr([-1]), CITES: arr([-1, -1, -1])},
            [0],
            expected_ordered(
                {WRITES: [0], CITES: [1, 2]},
                {WRITES: [0], CITES: [0, 1]},
                {"paper": [0, 1, 2], "author": [0]},
                {"paper": [0, 0, 0], "author": [0]},
                {"paper": [1, 1, 1, 0], "author": [0, 1, 0, 0]},
                {WRITES: [1, 0, 0], CITES: [1, 1, 0]},
            ),
            id="short-fan-out-array",
        ),
        pytest.param(
            # A node type listed twice is handled once per hop and keyed once.
            ["paper", "author", "paper"],
            [("author", "writes", "paper"), ("paper", "cites", "paper")],
            {WRITES: arr([0, 1, 2, 3]), CITES: arr([0, 1, 2, 2])},
            {WRITES: arr([0, 1, 2]), CITES: arr([1, 2])},
            {WRITES: arr([-1, -1, -1]), CITES: arr([-1, -1, -1])},
            [0],
            expected_ordered(
                {WRITES: [0, 1, 2], CITES: [1, 2]},
                {WRITES: [0, 1, 2], CITES: [0, 1]},
                {"paper": [0, 1, 2], "author": [0, 1, 2]},
                {"paper": [0, 0, 0], "author": [0, 0, 0]},
                {"paper": [1, 1, 1, 0], "author": [0, 1, 1, 1]},
                {WRITES: [1, 1, 1], CITES: [1, 1, 0]},
            ),
            id="node-type-listed-twice",
        ),
    ],
)
def test_unusual_requests(node_types, edge_types, colptr, row, num_neighbors, seeds, expected):
    sampler = nexagra.NeighborSampler(node_types, edge_types, colptr, row, {})
    result = sampler.sample(num_neighbors, {}, "paper", arr(seeds), arr([]))
    assert ordered(result) == expected


def test_destination_not_a_node_type():
    key = "paper__published_in__venue"
    sampler = nexagra.NeighborSampler(
        ["paper"], [("paper", "published_in", "venue")], {key: arr([0, 1])}, {key: arr([0])}, {}
    )
    with pytest.raises(IndexError, match="^unordered_map::at$"):
        sampler.sample({key: arr([1])}, {}, "paper", arr([0]), arr([]))
    # Without hops nothing looks the destination up.
    result = sampler.sample({key: arr([])}, {}, "paper", arr([0]), arr([]))
    assert ordered(result) == expected_ordered(
        {key: []}, {key: []}, {"paper": [0]}, {"paper": [0]}, {"paper": [1]}, {key: []}
    )


def test_both_dicts_empty_names_the_first_edge_type():
    sampler = nexagra.NeighborSampler(
        ["paper", "author"],
        [("paper", "cites", "paper"), ("author", "writes", "paper")],
        {CITES: arr([0, 0]), WRITES: arr([0, 0])},
        {CITES: arr([]), WRITES: arr([])},
        {},
    )
    with pytest.raises(KeyError) as info:
        sampler.sample({}, {}, "paper", arr([0]), arr([]))
    assert info.value.args == (CITES,)


# ----- timed sampler without seed times ------------------------------------------------


def test_seeds_take_their_node_times_when_seed_time_is_empty():
    # Author times 1, 3, 5, 5, 8 in column order; paper 0's own time is 5.
    graph = dict(
        node_types=["paper", "author"],
        edge_types=[("author", "writes", "paper")],
        colptr={WRITES: arr([0, 5])},
        row={WRITES: arr([4, 2, 0, 3, 1])},
        node_time={"author": arr([5, 8, 3, 5, 1]), "paper": arr([5])},
    )
    sampler = nexagra.NeighborSampler(**graph)
    implicit = sampler.sample({WRITES: arr([2])}, {}, "paper", arr([0]), arr([]))
    explicit = sampler.sample({WRITES: arr([2])}, {}, "paper", arr([0]), arr([5]))
    assert implicit[2]["author"].tolist() == [0, 3]
    assert ordered(implicit) == ordered(explicit)
    window = sampler.sample({}, {WRITES: arr([[-2, 0]])}, "paper", arr([0]), arr([]))
    assert window[2]["author"].tolist() == [0, 3]


def test_untimed_entity_without_seed_time():
    # Authors have times, papers none, no seed times: fan-out is random, windows empty.
    sampler = nexagra.NeighborSampler(**DEGREE5, node_time={"author": arr(range(15))})
    windowed = sampler.sample({}, {WRITES: [[None, 100]]}, "paper", arr([0]), arr([]))
    assert ordered(windowed) == expected_ordered(
        {WRITES: []},
        {WRITES: []},
        {"paper": [0], "author": []},
        {"paper": [0], "author": []},
        {"paper": [1, 0], "author": [0, 0]},
        {WRITES: [0]},
    )
    fan_out = random_call(sampler)
    assert fan_out[2]["author"].tolist() == [10 + p for p in two_of_five(MT19937(123))]


# ----- errors while sampling -----------------------------------------------------------

CAST_MESSAGE = (
    "Unable to cast Python instance of type {} to C++ type '?' "
    "(#define PYBIND11_DETAILED_ERROR_MESSAGES or compile in debug mode for details)"
)

# Paper 0 <- authors 0, 1 (times 10, 20); cites: paper 0 <- paper 1 (times 5, 7).
ERROR_GRAPH = dict(
    node_types=["paper", "author"],
    edge_types=[("author", "writes", "paper"), ("paper", "cites", "paper")],
    colptr={WRITES: arr([0, 2, 2]), CITES: arr([0, 1, 1])},
    row={WRITES: arr([0, 1]), CITES: arr([1])},
    node_time={"author": arr([10, 20]), "paper": arr([5, 7])},
)


@pytest.mark.parametrize(
    "num_neighbors, offsets, error, message",
    [
        pytest.param(
            {CITES: arr([-1, -1])},
            {WRITES: np.array([[None, 0]], dtype=object)},
            IndexError,
            "index 1 is out of bounds for axis 0 with size 1",
            id="window-array-short",
        ),
        pytest.param(
            {CITES: arr([-1, -1])},
            {WRITES: [[None, 0]]},
            IndexError,
            "list index out of range",
            id="window-list-short",
        ),
        pytest.param(
            {CITES: arr([-1])},
            {WRITES: [[1.5, 0]]},
            RuntimeError,
            CAST_MESSAGE.format("<class 'float'>"),
            id="float-lower",
        ),
        pytest.param(
            {CITES: arr([-1])},
            {WRITES: [[None, 1.5]]},
            RuntimeError,
            CAST_MESSAGE.format("<class 'float'>"),
            id="float-upper",
        ),
        pytest.param(
            {CITES: arr([-1])},
            {WRITES: np.array([[-1.0, 2.0]])},
            RuntimeError,
            CAST_MESSAGE.format("<class 'numpy.float64'>"),
            id="numpy-float",
        ),
        pytest.param(
            {CITES: arr([-1])},
            {WRITES: [["a", 0]]},
            RuntimeError,
            CAST_MESSAGE.format("<class 'str'>"),
            id="str-lower",
        ),
        pytest.param(
            {CITES: arr([-1])},
            {WRITES: [[None, 2**63]]},
            RuntimeError,
            CAST_MESSAGE.format("<class 'int'>"),
            id="int-beyond-int64",
        ),
    ],
)
def test_errors_from_window_rows(num_neighbors, offsets, error, message):
    sampler = nexagra.NeighborSampler(**ERROR_GRAPH)
    with pytest.raises(error) as info:
        sampler.sample(num_neighbors, offsets, "paper", arr([0]), arr([100]))
    assert str(info.value) == message


# Column times in order (the column is searched by halving as if ordered, only its two
# ends are compared), then the seed time, the request and the authors taken or None for
# the error.
@pytest.mark.parametrize(
    "times, seed_time, request_kind, value, authors",
    [
        ([30, 10, 20], 100, "fan_out", -1, None),
        ([30, 10, 20], 100, "window", [None, 0], None),
        ([30, 10, 20], 100, "window", [0, 100], []),  # nothing above 100: empty range
        ([30, 10, 20], 25, "fan_out", 1, None),  # checked before the trimming to k
        ([10, 30, 20, 40], 25, "fan_out", -1, [0, 1, 2]),  # 30 is taken: middle unchecked
        ([10, 30, 20, 40], 25, "window", [None, 0], [0, 1, 2]),
        ([30, 40, 10], 20, "fan_out", -1, []),  # halving stops before 10: empty range
        ([30, 10, 20], 0, "window", [15, 25], [2]),  # one candidate passes the check
    ],
)
def test_unsorted_temporal_column(times, seed_time, request_kind, value, authors):
    n = len(times)
    sampler = nexagra.NeighborSampler(
        ["paper", "author"],
        [("author", "writes", "paper")],
        {WRITES: arr([0, n])},
        {WRITES: arr(range(n))},
        {"author": arr(times)},
    )
    if request_kind == "fan_out":
        request = ({WRITES: arr([value])}, {})
    else:
        request = ({}, {WRITES: [value]})
    call = (*request, "paper", arr([0]), arr([seed_time]))
    if authors is None:
        with pytest.raises(RuntimeError) as info:
            sampler.sample(*call)
        assert str(info.value) == "Found invalid non-sorted temporal neighborhood"
    else:
        assert sampler.sample(*call)[2]["author"].tolist() == authors
