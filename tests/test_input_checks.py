"""Validation of the constructor's and sample's containers: which check fires, in which order,
with which message."""

import numpy as np
import pytest

from nexagra import NeighborSampler

RATES = "user__rates__item"
REV = "item__rev__user"
RATES_TUPLE = ("user", "rates", "item")

RAGGED = [[0, 1], [2]]


def arr(values, dtype=np.int64):
    return np.array(values, dtype=dtype)


def good_graph():
    return dict(
        colptr={RATES: arr([0, 2, 3]), REV: arr([0, 1, 3])},
        row={RATES: arr([0, 1, 1]), REV: arr([0, 0, 1])},
        node_time={"user": arr([1, 2]), "item": arr([1, 3])},
    )


def build(node_types=("user", "item"), **overrides):
    graph = good_graph()
    graph.update(overrides)
    return NeighborSampler(
        list(node_types),
        [("user", "rates", "item"), ("item", "rev", "user")],
        graph["colptr"],
        graph["row"],
        graph["node_time"],
    )


def numpy_error(value):
    """The exception numpy itself raises when asked to make an array of `value`."""
    try:
        np.asarray(value)
    except Exception as error:
        return error
    raise AssertionError("numpy accepted the value")


class StrRaises:
    error = LookupError("no text for this key")

    def __hash__(self):
        return 1

    def __str__(self):
        raise self.error


def with_entry(name, key, value, first=False):
    """good_graph() with `key` set to `value` in dict `name`, as its first or last entry."""
    graph = good_graph()
    others = {k: v for k, v in graph[name].items() if k != key}
    graph[name] = {key: value, **others} if first else {**others, key: value}
    return graph


# ----- constructor: single bad entry ---------------------------------------------------

CONSTRUCTOR_MESSAGES = [
    # key checks: the key text is str() of the key
    ("colptr", RATES_TUPLE, arr([0]), "Invalid type '('user', 'rates', 'item')' found in colptr."),
    (
        "colptr",
        b"user__rates__item",
        arr([0]),
        "Invalid type 'b'user__rates__item'' found in colptr.",
    ),
    ("colptr", "user__Rates__item", arr([0]), "Invalid type 'user__Rates__item' found in colptr."),
    ("row", "user", arr([0]), "Invalid type 'user' found in row."),
    ("node_time", 5, arr([0]), "Invalid type '5' found in node_time."),
    ("node_time", RATES, arr([0]), f"Invalid type '{RATES}' found in node_time."),
    ("node_time", "é", arr([0]), "Invalid type 'é' found in node_time."),
    ("node_time", "", arr([0]), "Invalid type '' found in node_time."),
    # the key is checked before its value is converted or examined
    ("colptr", "bogus", RAGGED, "Invalid type 'bogus' found in colptr."),
    ("row", "bogus", np.zeros((2, 2)), "Invalid type 'bogus' found in row."),
    # dimensions, then dtype
    ("colptr", RATES, 7, f"Type '{RATES}' in colptr is not 1D."),
    ("row", REV, np.zeros((2, 2), dtype=np.int64), f"Type '{REV}' in row is not 1D."),
    ("row", REV, np.zeros((2, 2), dtype=np.float64), f"Type '{REV}' in row is not 1D."),
    ("node_time", "user", np.zeros((1, 0)), "Type 'user' in node_time is not 1D."),
    ("node_time", "item", [[1, 2]], "Type 'item' in node_time is not 1D."),
    ("colptr", RATES, [0.0, 1.0, 2.0], f"Type '{RATES}' in colptr must have dtype int64."),
    ("colptr", RATES, arr([0, 2, 3], np.int32), f"Type '{RATES}' in colptr must have dtype int64."),
    ("row", RATES, arr([0, 1, 1], np.uint64), f"Type '{RATES}' in row must have dtype int64."),
    ("row", REV, arr([0, 0, 1], np.float64), f"Type '{REV}' in row must have dtype int64."),
    ("node_time", "user", [True, False], "Type 'user' in node_time must have dtype int64."),
    ("node_time", "user", ["1", "2"], "Type 'user' in node_time must have dtype int64."),
    ("node_time", "item", [2**63, 1], "Type 'item' in node_time must have dtype int64."),
]


@pytest.mark.parametrize("name, key, value, message", CONSTRUCTOR_MESSAGES)
def test_constructor_entry_message(name, key, value, message):
    # Both as the first and as the last entry of its dict.
    for first in (False, True):
        graph = with_entry(name, key, value, first=first)
        with pytest.raises(RuntimeError) as info:
            build(**graph)
        assert str(info.value) == message


@pytest.mark.parametrize(
    "name, key, value",
    [
        ("colptr", RATES, np.array([], dtype=np.float64)),
        ("row", REV, np.array([], dtype=object)),
        ("node_time", "user", []),
        ("colptr", RATES, arr([0, 2, 3]).astype(">i8")),
        ("node_time", "item", arr([1, 3]).astype(">i8")),
        ("colptr", RATES, [0, 2, 3]),
    ],
    ids=["empty-float", "empty-object", "empty-list", "big-endian", "big-endian-time", "list"],
)
def test_constructor_entry_accepted(name, key, value):
    graph = good_graph()
    graph[name][key] = value
    build(**graph)


def test_integer_key_matches_a_node_type_named_by_its_text():
    graph = good_graph()
    graph["node_time"][5] = arr([0])
    with pytest.raises(RuntimeError, match=r"^Invalid type '5' found in node_time\.$"):
        build(**graph)
    build(node_types=("user", "item", "5"), **graph)


def test_ragged_value_raises_numpy_error_unchanged():
    expected = numpy_error(RAGGED)
    graph = good_graph()
    graph["row"][REV] = RAGGED
    with pytest.raises(type(expected)) as info:
        build(**graph)
    assert str(info.value) == str(expected)


def test_key_whose_str_raises_passes_the_exception_through():
    graph = with_entry("colptr", StrRaises(), arr([0]))
    with pytest.raises(LookupError) as info:
        build(**graph)
    assert info.value is StrRaises.error


def test_lone_surrogate_key_raises_unicode_encode_error():
    graph = with_entry("node_time", "\ud800", arr([0]))
    with pytest.raises(UnicodeEncodeError):
        build(**graph)


# ----- constructor: order of checks ----------------------------------------------------


def bad(name, key="bogus"):
    return {"colptr": {key: 7}, "row": {key: 7}, "node_time": {key: 7}}[name]


@pytest.mark.parametrize(
    "overrides, message",
    [
        # first failing entry in insertion order wins
        (
            {"colptr": {REV: np.array([0.5]), RATES: np.zeros((2, 2))}},
            f"Type '{REV}' in colptr must have dtype int64.",
        ),
        (
            {"colptr": {RATES: np.zeros((2, 2)), REV: np.array([0.5])}},
            f"Type '{RATES}' in colptr is not 1D.",
        ),
        (
            {"row": {RATES: arr([0, 1, 1]), "x": 1, REV: 7}},
            "Invalid type 'x' found in row.",
        ),
        (
            {"row": {RATES: arr([0, 1, 1]), REV: 7, "x": 1}},
            f"Type '{REV}' in row is not 1D.",
        ),
        # colptr, then row, then node_time
        (
            {"colptr": {"c": 1}, "row": {"r": 1}, "node_time": {"t": 1}},
            "Invalid type 'c' found in colptr.",
        ),
        ({"row": {"r": 1}, "node_time": {"t": 1}}, "Invalid type 'r' found in row."),
        (
            {"colptr": {RATES: arr([0, 2, 3])}, "node_time": {"user": np.array([1.5])}},
            "Type 'user' in node_time must have dtype int64.",
        ),
        # every validation before any missing-key lookup
        (
            {"colptr": {}, "row": {REV: np.array([0.5])}},
            f"Type '{REV}' in row must have dtype int64.",
        ),
        ({"colptr": {}, "row": {}, "node_time": {"x": 1}}, "Invalid type 'x' found in node_time."),
    ],
    ids=[
        "dtype-entry-first",
        "ndim-entry-first",
        "key-entry-first",
        "ndim-before-later-key",
        "colptr-first",
        "row-before-node_time",
        "node_time-after-colptr-missing-key",
        "row-before-missing-key",
        "node_time-before-missing-key",
    ],
)
def test_constructor_check_order(overrides, message):
    graph = good_graph()
    graph.update(overrides)
    with pytest.raises(RuntimeError) as info:
        build(**graph)
    assert str(info.value) == message


def test_node_time_checked_after_a_bad_colptr_value_would_raise_numpy_error():
    # numpy's conversion error of colptr comes before anything in row or node_time.
    expected = numpy_error(RAGGED)
    graph = good_graph()
    graph["colptr"][RATES] = RAGGED
    graph["row"] = {"bogus": 1}
    with pytest.raises(type(expected)) as info:
        build(**graph)
    assert str(info.value) == str(expected)


# ----- sample ----------------------------------------------------------------------------


@pytest.fixture(scope="module")
def sampler():
    return build()


def request(**overrides):
    kwargs = dict(
        num_neighbors={RATES: arr([-1]), REV: arr([-1])},
        sampling_time_offsets={},
        entity_table="item",
        seed_node=arr([0, 1]),
        seed_time=arr([5, 5]),
    )
    kwargs.update(overrides)
    return kwargs


WINDOW = np.array([[-10, 10]], dtype=np.int64)

SAMPLE_MESSAGES = [
    # num_neighbors
    (
        {"num_neighbors": {RATES_TUPLE: arr([1]), REV: arr([1])}},
        "Invalid type '('user', 'rates', 'item')' found in num_neighbors.",
    ),
    ({"num_neighbors": {"user": arr([1])}}, "Invalid type 'user' found in num_neighbors."),
    ({"num_neighbors": {RATES: 7, REV: arr([1])}}, f"Type '{RATES}' in num_neighbors is not 1D."),
    (
        {"num_neighbors": {RATES: arr([1]), REV: [1.0, 2.0]}},
        f"Type '{REV}' in num_neighbors must have dtype int64.",
    ),
    (
        {"num_neighbors": {RATES: arr([1], np.int32), REV: arr([1])}},
        f"Type '{RATES}' in num_neighbors must have dtype int64.",
    ),
    (
        {"num_neighbors": {RATES: np.zeros((1, 1)), REV: "x"}},
        f"Type '{RATES}' in num_neighbors is not 1D.",
    ),
    # sampling_time_offsets: two dimensions, no dtype check
    (
        {"num_neighbors": {REV: arr([1])}, "sampling_time_offsets": {RATES: arr([0, 1])}},
        f"Type '{RATES}' in sampling_time_offsets is not 2D.",
    ),
    (
        {"num_neighbors": {REV: arr([1])}, "sampling_time_offsets": {RATES: 3}},
        f"Type '{RATES}' in sampling_time_offsets is not 2D.",
    ),
    (
        {"num_neighbors": {}, "sampling_time_offsets": {REV: WINDOW, "rates": WINDOW}},
        "Invalid type 'rates' found in sampling_time_offsets.",
    ),
    # seed arrays
    ({"seed_node": arr([[0, 1]])}, "seed_node is not 1D."),
    ({"seed_node": np.array(0)}, "seed_node is not 1D."),
    ({"seed_node": arr([0, 1], np.float64)}, "seed_node must have dtype int64."),
    ({"seed_node": arr([0, 1], np.uint64)}, "seed_node must have dtype int64."),
    ({"seed_time": arr([[5, 5]])}, "seed_time is not 1D."),
    ({"seed_time": arr([5, 5], np.int32)}, "seed_time must have dtype int64."),
    # entity table: byte for byte
    ({"entity_table": "Item"}, "Invalid entity table 'Item'."),
    ({"entity_table": "item "}, "Invalid entity table 'item '."),
    ({"entity_table": ""}, "Invalid entity table ''."),
    ({"entity_table": "ïtem"}, "Invalid entity table 'ïtem'."),
    # seed count (temporal sampler, non-empty seed_time)
    ({"seed_time": arr([5, 5, 5])}, "'seed_node' and 'seed_time' size mismatch."),
    ({"seed_time": arr([5])}, "'seed_node' and 'seed_time' size mismatch."),
    (
        {"seed_node": arr([]), "seed_time": arr([5])},
        "'seed_node' and 'seed_time' size mismatch.",
    ),
    # modes, per edge type in edge_types order
    (
        {"sampling_time_offsets": {RATES: WINDOW}},
        "'sampling_time_offsets' and 'num_neighbors' may not contain the same edge type. "
        f"'{RATES}' appears in both.",
    ),
    (
        {"num_neighbors": {RATES: arr([1]), REV: arr([1])}, "sampling_time_offsets": {REV: WINDOW}},
        "'sampling_time_offsets' and 'num_neighbors' may not contain the same edge type. "
        f"'{REV}' appears in both.",
    ),
    (
        {
            "num_neighbors": {REV: arr([1])},
            "sampling_time_offsets": {RATES: np.zeros((1, 3), np.int64), REV: WINDOW},
        },
        f"'sampling_time_offsets' at '{RATES}' does not have shape (N, 2).",
    ),
    (
        {"num_neighbors": {REV: arr([1])}, "sampling_time_offsets": {RATES: np.zeros((3, 1))}},
        f"'sampling_time_offsets' at '{RATES}' does not have shape (N, 2).",
    ),
]


@pytest.mark.parametrize("overrides, message", SAMPLE_MESSAGES)
def test_sample_message(sampler, overrides, message):
    with pytest.raises(RuntimeError) as info:
        sampler.sample(**request(**overrides))
    assert str(info.value) == message


@pytest.mark.parametrize(
    "overrides",
    [
        {"num_neighbors": {RATES: np.array([], dtype=np.float64), REV: arr([1])}},
        {"num_neighbors": {RATES: [], REV: arr([1])}},
        {"num_neighbors": {RATES: arr([1]).astype(">i8"), REV: [1]}},
        {"num_neighbors": {}, "sampling_time_offsets": {RATES: WINDOW, REV: WINDOW.astype(">i8")}},
        {
            "num_neighbors": {REV: arr([1])},
            "sampling_time_offsets": {RATES: np.array([[None, 10]], dtype=object)},
        },
        {"num_neighbors": {REV: arr([1])}, "sampling_time_offsets": {RATES: [[None, 10]]}},
        {"num_neighbors": {REV: arr([])}, "sampling_time_offsets": {RATES: np.zeros((0, 2))}},
        {"seed_node": np.array([], dtype=np.float64), "seed_time": arr([])},
        {"seed_node": np.array([], dtype=object), "seed_time": arr([])},
        {"seed_node": np.array([], dtype=np.int32), "seed_time": np.array([], dtype=np.float32)},
        {"seed_node": arr([0, 1]).astype(">i8"), "seed_time": arr([5, 5]).astype(">i8")},
        {"seed_time": arr([])},
        {"entity_table": b"item"},
    ],
    ids=[
        "empty-float-fan-out",
        "empty-list-fan-out",
        "big-endian-fan-out",
        "windows-only",
        "object-window",
        "list-window",
        "empty-window",
        "empty-float-seeds",
        "empty-object-seeds",
        "empty-seed-times-any-dtype",
        "big-endian-seeds",
        "no-seed-times",
        "bytes-entity-table",
    ],
)
def test_sample_arguments_accepted(sampler, overrides):
    result = sampler.sample(**request(**overrides))
    assert len(result) == 6


def test_float_window_passes_validation(sampler):
    # No dtype check on windows: the float bound is refused only when the hop reads it.
    with pytest.raises(RuntimeError) as info:
        sampler.sample(
            **request(num_neighbors={REV: arr([1])}, sampling_time_offsets={RATES: [[-1.0, 1.0]]})
        )
    assert str(info.value).startswith("Unable to cast Python instance of type <class 'float'>")


@pytest.mark.parametrize(
    "overrides, message",
    [
        # dicts, then seed arrays, then the entity table, then the seed count
        (
            {"num_neighbors": {"a": 1}, "sampling_time_offsets": {"b": 1}},
            "Invalid type 'a' found in num_neighbors.",
        ),
        (
            {"sampling_time_offsets": {"b": 1}, "seed_node": arr([[0]])},
            "Invalid type 'b' found in sampling_time_offsets.",
        ),
        (
            {"seed_node": np.array([0.5]), "seed_time": arr([[5]])},
            "seed_node must have dtype int64.",
        ),
        ({"seed_time": arr([[5]]), "entity_table": "x"}, "seed_time is not 1D."),
        ({"seed_node": arr([[0]]), "entity_table": "x"}, "seed_node is not 1D."),
        ({"entity_table": "x", "seed_time": arr([5, 5, 5])}, "Invalid entity table 'x'."),
        # all of them before the modes are decided
        (
            {"seed_time": arr([5]), "sampling_time_offsets": {RATES: np.zeros((1, 3))}},
            "'seed_node' and 'seed_time' size mismatch.",
        ),
        ({"num_neighbors": {}, "entity_table": "x"}, "Invalid entity table 'x'."),
        ({"num_neighbors": {}, "seed_node": np.array([0.5])}, "seed_node must have dtype int64."),
    ],
    ids=[
        "num_neighbors-first",
        "offsets-before-seed_node",
        "seed_node-before-seed_time",
        "seed_time-before-entity",
        "seed_node-before-entity",
        "entity-before-count",
        "count-before-modes",
        "entity-before-missing-key",
        "seed_node-before-missing-key",
    ],
)
def test_sample_check_order(sampler, overrides, message):
    with pytest.raises(RuntimeError) as info:
        sampler.sample(**request(**overrides))
    assert str(info.value) == message


@pytest.mark.parametrize(
    "num_neighbors, offsets, missing",
    [
        ({}, {}, RATES),
        ({REV: arr([1])}, {}, RATES),
        ({RATES: arr([1])}, {}, REV),
        ({}, {RATES: WINDOW}, REV),
    ],
)
def test_edge_type_in_neither_dict_is_a_key_error(sampler, num_neighbors, offsets, missing):
    with pytest.raises(KeyError) as info:
        sampler.sample(**request(num_neighbors=num_neighbors, sampling_time_offsets=offsets))
    assert info.value.args == (missing,)


def test_ragged_value_in_sample_dict_raises_numpy_error(sampler):
    expected = numpy_error(RAGGED)
    with pytest.raises(type(expected)) as info:
        sampler.sample(**request(num_neighbors={RATES: RAGGED, REV: arr([1])}))
    assert str(info.value) == str(expected)


def test_sample_key_whose_str_raises_passes_the_exception_through(sampler):
    with pytest.raises(LookupError) as info:
        sampler.sample(**request(sampling_time_offsets={StrRaises(): WINDOW}))
    assert info.value is StrRaises.error


def test_sample_lone_surrogate_key_raises_unicode_encode_error(sampler):
    with pytest.raises(UnicodeEncodeError):
        sampler.sample(**request(num_neighbors={"\ud800": arr([1]), RATES: arr([1])}))


# ----- temporal condition and missing timestamps ---------------------------------------


@pytest.fixture(scope="module")
def item_times_only():
    # Only item carries timestamps; RATES has source user, REV has source item.
    return build(node_time={"item": arr([1, 3])})


@pytest.mark.parametrize(
    "offsets, message",
    [
        (
            {RATES: np.zeros((3, 3), np.int64)},
            f"'sampling_time_offsets' contains '{RATES}' but user is not included in 'node_time'.",
        ),
        (
            {RATES: WINDOW},
            f"'sampling_time_offsets' contains '{RATES}' but user is not included in 'node_time'.",
        ),
    ],
    ids=["before-shape", "valid-shape"],
)
def test_window_on_a_source_without_times(item_times_only, offsets, message):
    with pytest.raises(RuntimeError) as info:
        item_times_only.sample(
            **request(num_neighbors={REV: arr([1])}, sampling_time_offsets=offsets)
        )
    assert str(info.value) == message


def test_window_on_a_source_with_times_is_fine(item_times_only):
    item_times_only.sample(
        **request(num_neighbors={RATES: arr([1])}, sampling_time_offsets={REV: WINDOW})
    )


def test_seed_count_not_compared_without_times():
    sampler = build(node_time={})
    result = sampler.sample(**request(seed_time=arr([1, 2, 3, 4, 5])))
    assert result[2]["item"].tolist()[:2] == [0, 1]
    with pytest.raises(RuntimeError) as info:
        sampler.sample(
            **request(num_neighbors={REV: arr([1])}, sampling_time_offsets={RATES: WINDOW})
        )
    assert str(info.value) == (
        f"'sampling_time_offsets' contains '{RATES}' but user is not included in 'node_time'."
    )


def test_failed_checks_leave_the_sampler_usable():
    sampler, fresh = build(), build()
    bad_calls = [
        request(seed_node=arr([[0]])),
        request(entity_table="x"),
        request(num_neighbors={}),
        request(sampling_time_offsets={RATES: WINDOW}),
    ]
    for kwargs in bad_calls:
        with pytest.raises((RuntimeError, KeyError)):
            sampler.sample(**kwargs)
    got, expected = sampler.sample(**request()), fresh.sample(**request())
    for got_dict, expected_dict in zip(got, expected, strict=True):
        assert {k: v.tolist() for k, v in got_dict.items()} == {
            k: v.tolist() for k, v in expected_dict.items()
        }


# ----- many types: keys are found by hashing, with the same messages and order ----------

MANY = 3000


def many_types():
    """MANY edge types t<i> from "a" to "a", MANY timed node types n<i> besides "a"."""
    keys = [f"a__t{i}__a" for i in range(MANY)]
    colptr = arr([0, 0])
    return dict(
        node_types=["a"] + [f"n{i}" for i in range(MANY)],
        edge_types=[("a", f"t{i}", "a") for i in range(MANY)],
        colptr=dict.fromkeys(keys, colptr),
        row=dict.fromkeys(keys, arr([])),
        node_time={f"n{i}": arr([1]) for i in range(MANY)},
    ), keys


def inserted_at(entries, position, key, value):
    items = list(entries.items())
    items.insert(position, (key, value))
    return dict(items)


@pytest.mark.parametrize("position", [0, MANY // 4, MANY // 4 + 1, MANY])
@pytest.mark.parametrize("name", ["colptr", "row", "node_time"])
def test_many_types_constructor_reports_the_first_bad_entry(name, position):
    args, _ = many_types()
    entries = args[name]
    flat_key = list(entries)[MANY // 4]
    entries[flat_key] = arr([[0, 0]])  # a 2-D value at index MANY // 4
    args[name] = inserted_at(entries, position, "unknown", arr([0, 0]))
    with pytest.raises(RuntimeError) as excinfo:
        NeighborSampler(**args)
    if position <= MANY // 4:
        expected = f"Invalid type 'unknown' found in {name}."
    else:
        expected = f"Type '{flat_key}' in {name} is not 1D."
    assert excinfo.value.args == (expected,)


@pytest.mark.parametrize("position", [0, MANY // 4, MANY // 4 + 1, MANY])
def test_many_types_sample_reports_the_first_bad_entry(position):
    args, keys = many_types()
    sampler = NeighborSampler(**args)
    fan_outs = dict.fromkeys(keys, arr([1]))
    fan_outs[keys[MANY // 4]] = np.array([1.5])  # a float fan-out at index MANY // 4
    fan_outs = inserted_at(fan_outs, position, "a__t__a", arr([1]))
    with pytest.raises(RuntimeError) as excinfo:
        sampler.sample(fan_outs, {}, "a", arr([]), arr([]))
    if position <= MANY // 4:
        expected = "Invalid type 'a__t__a' found in num_neighbors."
    else:
        expected = f"Type '{keys[MANY // 4]}' in num_neighbors must have dtype int64."
    assert excinfo.value.args == (expected,)
    # Mended, the request runs; the result lists every type in the graph's order.
    del fan_outs["a__t__a"]
    fan_outs[keys[MANY // 4]] = arr([1])
    result = sampler.sample(fan_outs, {}, "a", arr([0]), arr([]))
    assert list(result[0]) == keys
    assert list(result[2]) == args["node_types"]
