"""Checks of the plain-Python sampler model against hand-derived results on tiny graphs."""

import numpy as np
import pytest

from tests.helpers.mt19937 import MT19937
from tests.helpers.reference_sampler import ReferenceSampler

INT64_MIN = -(2**63)
INT64_MAX = 2**63 - 1

WRITES = "author__writes__paper"
CITES = "paper__cites__paper"


def arr(values):
    return np.array(values, dtype=np.int64)


def as_lists(result):
    """The six result dicts with list values, keeping key order."""
    return tuple({key: value.tolist() for key, value in d.items()} for d in result)


def check_dtypes(result):
    for d in result:
        for value in d.values():
            assert value.dtype == np.int64 and value.ndim == 1


# ----- generator ---------------------------------------------------------------------


@pytest.mark.parametrize(
    "seed, position, expected",
    [
        (5489, 1, 3499211612),
        (5489, 10000, 4123659995),
    ],
)
def test_mt19937_known_outputs(seed, position, expected):
    gen = MT19937(seed)
    for _ in range(position - 1):
        gen.next_u32()
    assert gen.next_u32() == expected


@pytest.mark.parametrize("seed", [0, 1, 123, 2**31 - 1, 2**32 - 1])
def test_mt19937_matches_numpy_legacy_stream(seed):
    # 1300 outputs cross two state regenerations.
    gen = MT19937(seed)
    ours = [gen.next_u32() for _ in range(1300)]
    theirs = np.random.RandomState(seed).randint(0, 2**32, size=1300, dtype=np.uint64)
    assert ours == theirs.tolist()


def test_mt19937_negative_seed_is_its_bit_pattern():
    a, b = MT19937(-1), MT19937(2**32 - 1)
    assert [a.next_u32() for _ in range(700)] == [b.next_u32() for _ in range(700)]


# ----- fan-out without times ---------------------------------------------------------

# Paper 0 has five authors (ids 10..14); paper 1 has none.
DEGREE5 = dict(
    node_types=["paper", "author"],
    edge_types=[("author", "writes", "paper")],
    colptr={WRITES: arr([0, 5, 5])},
    row={WRITES: arr([10, 11, 12, 13, 14])},
)

# Variants that must all sample without times: no node times at all; times only on the
# seed type (the source type has none); times only on the source type, but no seed times.
UNTIMED_VARIANTS = [
    pytest.param({}, [], id="no-times"),
    pytest.param({"paper": arr([50, 60])}, [50], id="source-untimed"),
    pytest.param({"author": arr(range(15))}, [], id="no-seed-times"),
]


def degree5_sampler(node_time, seed=123):
    return ReferenceSampler(**DEGREE5, node_time=node_time, seed=seed)


def two_of_five(gen):
    """Offsets that Floyd's method picks for k = 2 out of 5, from two draws."""
    first = gen.next_u32() % 4
    second = gen.next_u32() % 5
    if second == first:
        second = 4
    return [first, second]


@pytest.mark.parametrize("node_time, seed_time", UNTIMED_VARIANTS)
@pytest.mark.parametrize("seed", [123, 3, 8, 13])  # 8 and 13 hit the replacement by 4
def test_random_two_of_five(node_time, seed_time, seed):
    sampler = degree5_sampler(node_time, seed)
    result = sampler.sample({WRITES: arr([2])}, {}, "paper", arr([0]), arr(seed_time))
    check_dtypes(result)
    offsets = two_of_five(MT19937(seed))
    assert as_lists(result) == (
        {WRITES: [0, 1]},
        {WRITES: [0, 0]},
        {"paper": [0], "author": [10 + offsets[0], 10 + offsets[1]]},
        {"paper": [0], "author": [0, 0]},
        {"paper": [1, 0], "author": [0, 2]},
        {WRITES: [2]},
    )


def test_seed_123_first_picks_by_hand():
    # 2991312382 % 4 = 2, then 3062119789 % 5 = 4.
    result = degree5_sampler({}).sample({WRITES: arr([2])}, {}, "paper", arr([0]), arr([]))
    assert result[2]["author"].tolist() == [12, 14]


def test_draws_follow_seed_order_and_persist_across_calls():
    sampler = degree5_sampler({})
    gen = MT19937(123)
    first = sampler.sample({WRITES: arr([2])}, {}, "paper", arr([0, 1, 0]), arr([]))
    # Seed 1 (paper 1) has no neighbours and makes no draw.
    expected_first = [10 + p for p in two_of_five(gen)] + [10 + p for p in two_of_five(gen)]
    assert first[2]["author"].tolist() == expected_first
    assert first[3]["author"].tolist() == [0, 0, 2, 2]
    assert first[1][WRITES].tolist() == [0, 0, 2, 2]
    second = sampler.sample({WRITES: arr([2])}, {}, "paper", arr([0]), arr([]))
    assert second[2]["author"].tolist() == [10 + p for p in two_of_five(gen)]


@pytest.mark.parametrize(
    "k, expected_authors",
    [
        (-1, [10, 11, 12, 13, 14]),
        (-7, [10, 11, 12, 13, 14]),
        (5, [10, 11, 12, 13, 14]),
        (9, [10, 11, 12, 13, 14]),
        (0, []),
    ],
)
@pytest.mark.parametrize("node_time, seed_time", UNTIMED_VARIANTS)
def test_take_all_or_none_without_draws(k, expected_authors, node_time, seed_time):
    sampler = degree5_sampler(node_time)
    result = sampler.sample({WRITES: arr([k])}, {}, "paper", arr([0]), arr(seed_time))
    assert result[2]["author"].tolist() == expected_authors
    assert result[0][WRITES].tolist() == list(range(len(expected_authors)))
    assert result[5][WRITES].tolist() == [len(expected_authors)]
    # No draw was made: the next random picks use the first outputs of the stream.
    after = sampler.sample({WRITES: arr([2])}, {}, "paper", arr([0]), arr(seed_time))
    assert after[2]["author"].tolist() == [10 + p for p in two_of_five(MT19937(123))]


# ----- fan-out and windows with times ------------------------------------------------

# Paper 0's authors, in column order, are ids 4, 2, 0, 3, 1 with times 1, 3, 5, 5, 8.
AUTHOR_TIMES = arr([5, 8, 3, 5, 1])
COLUMN = [4, 2, 0, 3, 1]
TIMED = dict(
    node_types=["paper", "author"],
    edge_types=[("author", "writes", "paper")],
    colptr={WRITES: arr([0, 5])},
    row={WRITES: arr(COLUMN)},
)


def timed_sampler(paper_times=None):
    node_time = {"author": AUTHOR_TIMES}
    if paper_times is not None:
        node_time["paper"] = arr(paper_times)
    return ReferenceSampler(**TIMED, node_time=node_time)


@pytest.mark.parametrize(
    "seed_time, paper_times, k, positions",
    [
        ([5], None, 2, [2, 3]),  # time equal to the seed time is a candidate
        ([5], None, 1, [3]),
        ([5], None, -1, [0, 1, 2, 3]),
        ([5], None, 10, [0, 1, 2, 3]),
        ([5], None, 0, []),
        ([100], None, 2, [3, 4]),
        ([1], None, 3, [0]),
        ([0], None, -1, []),
        ([], [5], 2, [2, 3]),  # seed time taken from the seed node's own time
        ([100], [5], 2, [3, 4]),  # an explicit seed time wins
    ],
)
def test_latest_k_not_later_than_seed_time(seed_time, paper_times, k, positions):
    sampler = timed_sampler(paper_times)
    result = sampler.sample({WRITES: arr([k])}, {}, "paper", arr([0]), arr(seed_time))
    check_dtypes(result)
    assert result[2]["author"].tolist() == [COLUMN[p] for p in positions]
    assert result[0][WRITES].tolist() == list(range(len(positions)))
    assert result[1][WRITES].tolist() == [0] * len(positions)
    assert result[4]["author"].tolist() == [0, len(positions)]
    # Selection with times never draws.
    assert sampler.generator.next_u32() == MT19937(123).next_u32()


@pytest.mark.parametrize(
    "neighbors, windows, authors, batches",
    [
        # Latest 2: positions 2, 3 at time 5, positions 3, 4 at time 100.
        ({WRITES: arr([2])}, {}, [0, 3, 3, 1], [0, 0, 1, 1]),
        # (-90, 5] takes positions 0 to 3; (5, 100] takes position 4.
        ({}, {WRITES: [[-95, 0]]}, [4, 2, 0, 3, 1], [0, 0, 0, 0, 1]),
    ],
    ids=["latest-2", "window"],
)
def test_each_seed_uses_its_own_time(neighbors, windows, authors, batches):
    # The same paper as two seeds, at times 5 and 100.
    result = timed_sampler().sample(neighbors, windows, "paper", arr([0, 0]), arr([5, 100]))
    assert result[2]["author"].tolist() == authors
    assert result[3]["author"].tolist() == batches
    assert result[0][WRITES].tolist() == list(range(len(authors)))
    assert result[1][WRITES].tolist() == batches


@pytest.mark.parametrize(
    "seed_time, window, positions",
    [
        (5, [-2, 0], [2, 3]),  # (3, 5]: 3 excluded, 5 included
        (5, [-4, -2], [1]),  # (1, 3]
        (5, [None, 0], [0, 1, 2, 3]),
        (5, [0, 3], [4]),
        (5, [-5, 3], [0, 1, 2, 3, 4]),
        (5, [3, 3], []),
        (5, [4, 1], []),
        (5, [None, -10], []),
        (5, [INT64_MIN, INT64_MAX], [0, 1, 2, 3, 4]),  # t + hi saturates
        (-5, [INT64_MIN, INT64_MAX], [0, 1, 2, 3, 4]),  # t + lo saturates
        (INT64_MAX, [None, 1], [0, 1, 2, 3, 4]),
    ],
)
def test_time_window(seed_time, window, positions):
    sampler = timed_sampler()
    result = sampler.sample({}, {WRITES: [window]}, "paper", arr([0]), arr([seed_time]))
    check_dtypes(result)
    assert result[2]["author"].tolist() == [COLUMN[p] for p in positions]
    assert result[5][WRITES].tolist() == [len(positions)]


def test_window_without_seed_times_takes_nothing():
    # Neither seed times nor times of the seed type: no time constraint can be formed.
    sampler = timed_sampler()
    result = sampler.sample({}, {WRITES: [[None, 100]]}, "paper", arr([0]), arr([]))
    assert result[2]["author"].tolist() == []
    assert result[5][WRITES].tolist() == [0]


@pytest.mark.parametrize(
    "times, seed_time, neighbors, windows, positions",
    [
        # Checked ends out of order.
        ([8, 1], 10, [-1], None, None),
        ([9, 1, 4], 5, [1], None, None),  # checked before trimming to k
        ([8, 1], 10, None, [[None, 0]], None),
        ([9, 1], 0, None, [[-1, 5]], None),
        # Out of order only in the middle: searched by halving as if ordered.
        ([1, 9, 2, 3], 5, [-1], None, [0, 1, 2, 3]),
        ([1, 9, 2, 3], 5, [2], None, [2, 3]),
        ([1, 2, 9, 3], 5, [-1], None, [0, 1]),
        ([1, 2, 9, 3], 5, None, [[None, 0]], [0, 1]),
        # A single candidate is never checked.
        ([1, 9, 0], 5, [-1], None, [0]),
    ],
)
def test_order_check_and_halving_search(times, seed_time, neighbors, windows, positions):
    key_dicts = ({WRITES: arr(neighbors)}, {}) if neighbors else ({}, {WRITES: windows})
    sampler = ReferenceSampler(
        ["paper", "author"],
        [("author", "writes", "paper")],
        {WRITES: arr([0, len(times)])},
        {WRITES: arr(range(len(times)))},
        {"author": arr(times)},
    )
    args = (*key_dicts, "paper", arr([0]), arr([seed_time]))
    if positions is None:
        with pytest.raises(RuntimeError, match="^Found invalid non-sorted temporal neighborhood$"):
            sampler.sample(*args)
    else:
        assert sampler.sample(*args)[2]["author"].tolist() == positions


# Posts 0..3 with times 100, 95, 50, 92; post 0 has replies 2, 3, 1 and post 1 has 2, 3.
REPLIES = "post__replies__post"
POSTS = dict(
    node_types=["post"],
    edge_types=[("post", "replies", "post")],
    colptr={REPLIES: arr([0, 3, 5, 5, 5])},
    row={REPLIES: arr([2, 3, 1, 2, 3])},
    node_time={"post": arr([100, 95, 50, 92])},
)


@pytest.mark.parametrize("seed_time", [[100], []])
def test_every_hop_uses_the_seed_time(seed_time):
    # Hop 0: (90, 100] takes posts 3 and 1. Hop 1: (40, 95] around the seed time takes
    # posts 2 and 3 from post 1 (around post 1's own time 95 it would be (35, 90]).
    windows = np.array([[-10, 0], [-60, -5]], dtype=np.int64)
    result = ReferenceSampler(**POSTS).sample(
        {}, {REPLIES: windows}, "post", arr([0]), arr(seed_time)
    )
    assert as_lists(result) == (
        {REPLIES: [1, 2, 3, 1]},
        {REPLIES: [0, 0, 2, 2]},
        {"post": [0, 3, 1, 2]},
        {"post": [0, 0, 0, 0]},
        {"post": [1, 2, 1]},
        {REPLIES: [2, 2]},
    )


# ----- relabelling, frontiers and result layout --------------------------------------

# Paper 0 cites itself and paper 1; paper 1 cites paper 2; paper 2 cites paper 0.
SELF_CITES = dict(
    node_types=["paper"],
    edge_types=[("paper", "cites", "paper")],
    colptr={CITES: arr([0, 2, 3, 4])},
    row={CITES: arr([0, 1, 2, 0])},
    node_time={},
)


@pytest.mark.parametrize(
    "seeds, fanouts, expected",
    [
        pytest.param(
            [0],
            [-1, -1, -1],
            (
                {CITES: [0, 1, 2, 0]},
                {CITES: [0, 0, 1, 2]},
                {"paper": [0, 1, 2]},
                {"paper": [0, 0, 0]},
                {"paper": [1, 1, 1, 0]},
                {CITES: [2, 1, 1]},
            ),
            id="one-seed-three-hops",
        ),
        pytest.param(
            [0, 0],
            [-1],
            (
                {CITES: [0, 2, 1, 3]},
                {CITES: [0, 0, 1, 1]},
                {"paper": [0, 0, 1, 1]},
                {"paper": [0, 1, 0, 1]},
                {"paper": [2, 2]},
                {CITES: [4]},
            ),
            id="same-id-two-seeds",
        ),
    ],
)
def test_self_relation(seeds, fanouts, expected):
    # A node reached in a hop waits for the next hop; a node reached again keeps its index.
    result = ReferenceSampler(**SELF_CITES).sample(
        {CITES: arr(fanouts)}, {}, "paper", arr(seeds), arr([])
    )
    assert as_lists(result) == expected


# Two relations on papers: cites 0->1, 1->2; refs 0->2, 1->0, 2->1 (destination <- source).
REFS = "paper__refs__paper"
TWO_RELATIONS = dict(
    edge_types=[("paper", "cites", "paper"), ("paper", "refs", "paper")],
    colptr={CITES: arr([0, 1, 2, 2]), REFS: arr([0, 1, 2, 3])},
    row={CITES: arr([1, 2]), REFS: arr([2, 0, 1])},
    node_time={},
)


@pytest.mark.parametrize("node_types", [["paper"], ["paper", "paper"]])
def test_short_fanout_and_duplicate_node_type(node_types):
    # refs has one fan-out entry for two hops: its second hop takes nothing. Both
    # relations expand the same frontier in hop 0; paper 2, reached by refs in hop 0 and
    # by cites in hop 1, has one local index. A repeated node type name counts once.
    result = ReferenceSampler(node_types, **TWO_RELATIONS).sample(
        {CITES: arr([-1, -1]), REFS: arr([-1])}, {}, "paper", arr([0]), arr([])
    )
    assert as_lists(result) == (
        {CITES: [1, 2], REFS: [2]},
        {CITES: [0, 1], REFS: [0]},
        {"paper": [0, 1, 2]},
        {"paper": [0, 0, 0]},
        {"paper": [1, 2, 0]},
        {CITES: [1, 1], REFS: [1, 0]},
    )


def test_source_type_outside_node_types():
    # Venues get local indices per seed but no node lists; parallel edges count twice.
    hosts = "venue__hosts__paper"
    sampler = ReferenceSampler(
        ["paper"],
        [("venue", "hosts", "paper")],
        {hosts: arr([0, 3])},
        {hosts: arr([5, 6, 5])},
        {},
    )
    result = sampler.sample({hosts: arr([-1, -1])}, {}, "paper", arr([0, 0]), arr([]))
    assert as_lists(result) == (
        {hosts: [0, 1, 0, 2, 3, 2]},
        {hosts: [0, 0, 0, 1, 1, 1]},
        {"paper": [0, 0]},
        {"paper": [0, 1]},
        {"paper": [2, 0, 0]},
        {hosts: [6, 0]},
    )


def test_result_layout_and_unreached_types():
    node_types = ["venue", "paper", "author"]
    edge_types = [("paper", "cites", "paper"), ("author", "writes", "paper")]
    sampler = ReferenceSampler(
        node_types,
        edge_types,
        {CITES: arr([0, 0]), WRITES: arr([0, 0])},
        {CITES: arr([]), WRITES: arr([])},
        {},
    )
    result = sampler.sample(
        {WRITES: arr([3, 3]), CITES: arr([1])}, {}, "paper", arr([0, 0]), arr([])
    )
    check_dtypes(result)
    assert as_lists(result) == (
        {CITES: [], WRITES: []},
        {CITES: [], WRITES: []},
        {"venue": [], "paper": [0, 0], "author": []},
        {"venue": [], "paper": [0, 1], "author": []},
        {"venue": [0, 0, 0], "paper": [2, 0, 0], "author": [0, 0, 0]},
        {CITES: [0, 0], WRITES: [0, 0]},
    )
    assert [list(d) for d in result] == [[CITES, WRITES]] * 2 + [node_types] * 3 + [[CITES, WRITES]]


@pytest.mark.parametrize("num_neighbors, fails", [({"a__to__ghost": arr([1])}, True), ({}, False)])
def test_destination_outside_node_types(num_neighbors, fails):
    sampler = ReferenceSampler(
        ["a"], [("a", "to", "ghost")], {"a__to__ghost": arr([0])}, {"a__to__ghost": arr([])}, {}
    )
    windows = {} if num_neighbors else {"a__to__ghost": np.zeros((0, 2), dtype=np.int64)}
    args = (num_neighbors, windows, "a", arr([7, 7]), arr([]))
    if fails:
        with pytest.raises(IndexError, match="^unordered_map::at$"):
            sampler.sample(*args)
    else:
        # No hop runs: only the seeds come back.
        assert as_lists(sampler.sample(*args)) == (
            {"a__to__ghost": []},
            {"a__to__ghost": []},
            {"a": [7, 7]},
            {"a": [0, 1]},
            {"a": [2]},
            {"a__to__ghost": []},
        )
