"""What the constructor accepts, what it reports and what it builds."""

import numpy as np
import pytest

from nexagra import NeighborSampler
from tests.helpers.reference_sampler import ReferenceSampler

RATES = "user__rates__item"
REV = "item__rev__user"
EDGE_TYPES = [("user", "rates", "item"), ("item", "rev", "user")]
WINDOW = np.array([[-10, 10]], dtype=np.int64)


def arr(values):
    return np.array(values, dtype=np.int64)


def graph(**overrides):
    """Three users, two items; every user rates some item, every item is rated back."""
    kwargs = dict(
        node_types=["user", "item"],
        edge_types=list(EDGE_TYPES),
        colptr={RATES: arr([0, 2, 5]), REV: arr([0, 1, 2, 4])},
        row={RATES: arr([0, 1, 0, 1, 2]), REV: arr([0, 1, 0, 1])},
        node_time={"user": arr([1, 2, 3]), "item": arr([1, 2])},
    )
    kwargs.update(overrides)
    return kwargs


def request(**overrides):
    kwargs = dict(
        num_neighbors={RATES: arr([2, -1]), REV: arr([-1, 1])},
        sampling_time_offsets={},
        entity_table="item",
        seed_node=arr([0, 1, 1]),
        seed_time=arr([]),
    )
    kwargs.update(overrides)
    return kwargs


def as_lists(result):
    return tuple({key: value.tolist() for key, value in d.items()} for d in result)


def run(sampler_class, graph_kwargs, *requests):
    sampler = sampler_class(**graph_kwargs)
    return [as_lists(sampler.sample(**kwargs)) for kwargs in requests]


# ----- empty and partial graphs --------------------------------------------------------


def test_empty_everything():
    sampler = NeighborSampler([], [], {}, {}, {})
    with pytest.raises(RuntimeError) as info:
        sampler.sample({}, {}, "user", arr([]), arr([]))
    assert str(info.value) == "Invalid entity table 'user'."


def test_no_edge_types_gives_the_seeds_only():
    sampler = NeighborSampler(["user"], [], {}, {}, {})
    result = as_lists(sampler.sample({}, {}, "user", arr([7, 7]), arr([1])))
    assert result == ({}, {}, {"user": [7, 7]}, {"user": [0, 1]}, {"user": [2]}, {})


def test_empty_node_time_is_not_temporal():
    sampler = NeighborSampler(**graph(node_time={}))
    # Seed times of any length are ignored, windows need times.
    sampler.sample(**request(seed_time=arr([1, 2, 3, 4])))
    with pytest.raises(RuntimeError) as info:
        sampler.sample(
            **request(num_neighbors={REV: arr([1])}, sampling_time_offsets={RATES: WINDOW})
        )
    assert str(info.value) == (
        f"'sampling_time_offsets' contains '{RATES}' but user is not included in 'node_time'."
    )


def test_partial_node_time_is_temporal():
    sampler = NeighborSampler(**graph(node_time={"user": arr([1, 2, 3])}))
    with pytest.raises(RuntimeError) as info:
        sampler.sample(**request(seed_time=arr([1, 2])))
    assert str(info.value) == "'seed_node' and 'seed_time' size mismatch."
    # user has times (window allowed on RATES), item has none (window refused on REV).
    sampler.sample(**request(num_neighbors={REV: arr([1])}, sampling_time_offsets={RATES: WINDOW}))
    with pytest.raises(RuntimeError) as info:
        sampler.sample(
            **request(num_neighbors={RATES: arr([1])}, sampling_time_offsets={REV: WINDOW})
        )
    assert str(info.value) == (
        f"'sampling_time_offsets' contains '{REV}' but item is not included in 'node_time'."
    )


@pytest.mark.parametrize(
    "node_time, seed_time",
    [
        ({}, arr([])),
        ({"user": arr([1, 2, 3]), "item": arr([1, 2])}, arr([])),
        ({"user": arr([1, 2, 3]), "item": arr([1, 2])}, arr([2, 1, 5])),
        ({"user": arr([1, 2, 3])}, arr([2, 1, 5])),
        ({"item": arr([2, 1])}, arr([7, 7, 7])),
    ],
    ids=["no-times", "seed-times-from-nodes", "all-times", "user-times", "item-times"],
)
def test_results_match_the_reference_model(node_time, seed_time):
    kwargs = graph(node_time=node_time, seed=5)
    requests = [request(seed_time=seed_time), request(seed_time=seed_time, seed_node=arr([1, 0]))]
    if len(seed_time):
        requests[1]["seed_time"] = arr([4, 4])
    assert run(NeighborSampler, kwargs, *requests) == run(ReferenceSampler, kwargs, *requests)


# ----- keys of colptr and row ----------------------------------------------------------


@pytest.mark.parametrize(
    "name, extra_key",
    [
        ("colptr", "user__rates__user"),
        ("row", "user"),
        ("colptr", ("user", "rates", "item")),
    ],
)
def test_extra_key_is_refused_even_with_every_edge_type_present(name, extra_key):
    kwargs = graph()
    kwargs[name][extra_key] = arr([0, 1])
    with pytest.raises(RuntimeError) as info:
        NeighborSampler(**kwargs)
    assert str(info.value) == f"Invalid type '{extra_key}' found in {name}."


@pytest.mark.parametrize(
    "colptr_keys, row_keys, missing",
    [
        ([REV], [RATES, REV], RATES),
        ([RATES, REV], [REV], RATES),
        ([RATES], [RATES, REV], REV),
        ([RATES, REV], [RATES], REV),
        # first edge type in order, colptr before row for each
        ([RATES], [REV], RATES),
        ([REV], [RATES], RATES),
        ([], [], RATES),
    ],
)
def test_missing_edge_type_is_a_key_error(colptr_keys, row_keys, missing):
    full = graph()
    kwargs = graph(
        colptr={key: full["colptr"][key] for key in colptr_keys},
        row={key: full["row"][key] for key in row_keys},
    )
    with pytest.raises(KeyError) as info:
        NeighborSampler(**kwargs)
    assert info.value.args == (missing,)


@pytest.mark.parametrize(
    "bad, message",
    [
        ({"row": {REV: np.array([1.5])}}, f"Type '{REV}' in row must have dtype int64."),
        ({"node_time": {"user": arr([[1]])}}, "Type 'user' in node_time is not 1D."),
        ({"node_time": {"nobody": arr([1])}}, "Invalid type 'nobody' found in node_time."),
    ],
)
def test_bad_entry_anywhere_wins_over_a_missing_key(bad, message):
    kwargs = graph(colptr={REV: arr([0, 1, 2, 4])})
    kwargs.update(bad)
    with pytest.raises(RuntimeError) as info:
        NeighborSampler(**kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize("name", ["colptr", "row"])
def test_two_dimensional_graph_array_is_refused(name):
    kwargs = graph()
    kwargs[name][RATES] = kwargs[name][RATES].reshape(1, -1)
    with pytest.raises(RuntimeError) as info:
        NeighborSampler(**kwargs)
    assert str(info.value) == f"Type '{RATES}' in {name} is not 1D."


def test_joined_key_names_the_edge_type():
    kwargs = graph(
        node_types=["paper"],
        edge_types=[("paper", "cites", "paper")],
        colptr={"paper__cites__paper": arr([0, 1, 2])},
        row={"paper__cites__paper": arr([1, 0])},
        node_time={},
    )
    result = NeighborSampler(**kwargs).sample(
        {"paper__cites__paper": arr([1])}, {}, "paper", arr([0]), arr([])
    )
    assert list(result[0]) == ["paper__cites__paper"]
    assert result[0]["paper__cites__paper"].tolist() == [1]


def test_three_character_string_is_an_edge_type():
    kwargs = graph(
        node_types=["a", "b"],
        edge_types=["bxa"],
        colptr={"b__x__a": arr([0, 1])},
        row={"b__x__a": arr([0])},
        node_time={},
    )
    result = as_lists(
        NeighborSampler(**kwargs).sample({"b__x__a": arr([1])}, {}, "a", arr([0]), arr([]))
    )
    assert result[2] == {"a": [0], "b": [0]}


# ----- duplicates and names ------------------------------------------------------------


@pytest.mark.parametrize(
    "edge_types",
    [
        [EDGE_TYPES[0], EDGE_TYPES[0], EDGE_TYPES[1]],
        [EDGE_TYPES[0], EDGE_TYPES[1], EDGE_TYPES[0]],
        [EDGE_TYPES[1], EDGE_TYPES[0], EDGE_TYPES[1]],
    ],
)
def test_edge_type_listed_twice(edge_types):
    kwargs = graph(edge_types=edge_types, node_time={}, seed=9)
    requests = [request(), request(num_neighbors={RATES: arr([1, 1]), REV: arr([1, 1])})]
    got = run(NeighborSampler, kwargs, *requests)
    assert got == run(ReferenceSampler, kwargs, *requests)
    for result in got:
        assert list(result[0]) == list(dict.fromkeys(f"{s}__{r}__{d}" for s, r, d in edge_types))


@pytest.mark.parametrize(
    "edge_types",
    [
        [("a__b", "c", "d"), ("a", "b__c", "d")],
        [("a", "b__c", "d"), ("a__b", "c", "d")],
        [("a", "b", "c__d"), ("a", "b__c", "d"), ("a", "b", "c__d")],
        [("a", "b__c", "d"), ("a", "b__c", "d"), ("a__b", "c", "d")],
    ],
    ids=["source-relation", "reversed", "relation-destination", "after-a-repeat"],
)
def test_different_edge_types_with_one_key_are_refused(edge_types):
    """One key names one edge table: two edge types joined to it would mix the local
    indices of two source types in one table (here 'a' and 'a__b')."""
    key = "a__b__c__d"
    kwargs = dict(
        node_types=["a", "a__b", "d"],
        edge_types=edge_types,
        colptr={key: arr([0, 1])},
        row={key: arr([0])},
        node_time={},
    )
    first = edge_types[0]
    second = next(et for et in edge_types if et != first)
    with pytest.raises(RuntimeError) as info:
        NeighborSampler(**kwargs)
    assert str(info.value) == (
        f"Edge types {first} and {second} have the same key '{key}' in 'edge_types'; rename a"
        " node type or relation of one of them."
    )


def test_bytes_names_behave_like_str_names():
    as_bytes = graph(
        node_types=[b"user", bytearray(b"item")],
        edge_types=[(b"user", b"rates", b"item"), (b"item", "rev", bytearray(b"user"))],
    )
    requests = [request(), request(entity_table="user", seed_node=arr([2, 0]))]
    got = run(NeighborSampler, as_bytes, *requests)
    assert got == run(NeighborSampler, graph(), *requests)
    for result in got:
        for d in result:
            assert all(type(key) is str for key in d)


def test_utf8_bytes_name_matches_its_str():
    kwargs = dict(
        node_types=["é".encode()],
        edge_types=[],
        colptr={},
        row={},
        node_time={"é": arr([10, 20])},
    )
    result = as_lists(NeighborSampler(**kwargs).sample({}, {}, "é", arr([1]), arr([])))
    assert result[2] == {"é": [1]}


@pytest.mark.parametrize(
    "overrides",
    [
        {"node_types": [b"\xff"], "edge_types": [], "colptr": {}, "row": {}, "node_time": {}},
        {
            "node_types": ["user", b"\xc3"],
            "edge_types": [],
            "colptr": {},
            "row": {},
            "node_time": {"user": arr([1])},
        },
        {
            "edge_types": [EDGE_TYPES[0], (b"item", b"\xfe", b"user")],
            "colptr": {RATES: arr([0, 2, 5])},
            "row": {RATES: arr([0, 1, 0, 1, 2])},
        },
        {"edge_types": [(b"\x80", "rates", "item")], "colptr": {}, "row": {}},
    ],
    ids=["node-type", "second-node-type", "relation", "source"],
)
def test_invalid_utf8_name_raises_unicode_decode_error(overrides):
    with pytest.raises(UnicodeDecodeError):
        NeighborSampler(**graph(**overrides))


def test_invalid_utf8_name_after_a_bad_entry():
    kwargs = graph(node_types=[b"\xff"], edge_types=[], colptr={"x": 1}, row={}, node_time={})
    with pytest.raises(RuntimeError, match=r"^Invalid type 'x' found in colptr\.$"):
        NeighborSampler(**kwargs)


# ----- what construction does not check ------------------------------------------------


@pytest.mark.parametrize(
    "overrides",
    [
        {"node_types": ["user", "item", "user"]},
        {
            "edge_types": [("user", "rates", "item"), ("item", "rev", "nobody")],
            "colptr": {RATES: arr([0]), "item__rev__nobody": arr([0])},
            "row": {RATES: arr([]), "item__rev__nobody": arr([])},
        },
        {"colptr": {RATES: arr([5, 1, -3]), REV: arr([0])}},
        {"row": {RATES: arr([99, -1]), REV: arr([])}},
        {"node_time": {"user": arr([3, 2, 1]), "item": arr([])}},
        {"node_time": {"user": arr([1])}},
    ],
    ids=[
        "duplicate-node-type",
        "unknown-destination",
        "bad-colptr",
        "bad-row",
        "unsorted-times",
        "short-times",
    ],
)
def test_construction_does_not_look_at_elements_or_names(overrides):
    NeighborSampler(**graph(**overrides))


def test_unknown_destination_fails_when_the_first_hop_reaches_it():
    sampler = NeighborSampler(
        **graph(
            edge_types=[("user", "rates", "item"), ("item", "rev", "nobody")],
            colptr={RATES: arr([0, 2, 5]), "item__rev__nobody": arr([0])},
            row={RATES: arr([0, 1, 0, 1, 2]), "item__rev__nobody": arr([])},
        )
    )
    keys = {RATES: arr([]), "item__rev__nobody": arr([])}
    sampler.sample(keys, {}, "item", arr([0]), arr([]))
    with pytest.raises(IndexError) as info:
        sampler.sample(
            {RATES: arr([1]), "item__rev__nobody": arr([1])}, {}, "item", arr([0]), arr([])
        )
    assert info.value.args == ("unordered_map::at",)


def test_equal_arguments_give_equal_streams():
    requests = [request(num_neighbors={RATES: arr([1, 1]), REV: arr([1, 1])})] * 4
    kwargs = graph(node_time={}, seed=77)
    assert run(NeighborSampler, kwargs, *requests) == run(NeighborSampler, kwargs, *requests)
