"""The Python face of the module: signatures, argument acceptance, the class and its lifecycle."""

import copy
import decimal
import gc
import pickle
import pydoc
import subprocess
import sys
import textwrap
import types
import weakref
from pathlib import Path

import numpy as np
import pytest

import nexagra
from nexagra import NeighborSampler
from tests.helpers.mt19937 import MT19937

RATES = "user__rates__item"
REV = "item__rev__user"

INIT_SIGNATURE = (
    "__init__(self: nexagra.NeighborSampler, node_types: list[str], "
    "edge_types: list[tuple[str, str, str]], colptr: dict, row: dict, node_time: object, "
    "seed: int = 123) -> None"
)
SAMPLE_SIGNATURE = (
    "sample(self: nexagra.NeighborSampler, num_neighbors: dict, sampling_time_offsets: dict, "
    "entity_table: str, seed_node: numpy.ndarray, seed_time: numpy.ndarray) "
    "-> tuple[dict, dict, dict, dict, dict, dict]"
)
INIT_MISMATCH = "__init__(): incompatible constructor arguments."
SAMPLE_MISMATCH = "sample(): incompatible function arguments."


def arr(values):
    return np.array(values, dtype=np.int64)


def graph_kwargs(**overrides):
    """Two users, two items, timestamps on both types; every argument by keyword."""
    kwargs = dict(
        node_types=["user", "item"],
        edge_types=[("user", "rates", "item"), ("item", "rev", "user")],
        colptr={RATES: arr([0, 2, 3]), REV: arr([0, 1, 3])},
        row={RATES: arr([0, 1, 1]), REV: arr([0, 0, 1])},
        node_time={"user": arr([1, 2]), "item": arr([1, 3])},
    )
    kwargs.update(overrides)
    return kwargs


def sample_kwargs(**overrides):
    kwargs = dict(
        num_neighbors={RATES: arr([-1, -1]), REV: arr([-1, -1])},
        sampling_time_offsets={},
        entity_table="item",
        seed_node=arr([0, 1]),
        seed_time=arr([5, 5]),
    )
    kwargs.update(overrides)
    return kwargs


def as_lists(result):
    return tuple({key: value.tolist() for key, value in d.items()} for d in result)


# ----- random-pick graph: one destination node with 50 neighbours --------------------

PICK = "a__to__b"
DEGREE = 50
FAN_OUT = 3
SEEDS = 4


def random_pick_sampler(**seed_kwargs):
    return NeighborSampler(
        ["a", "b"],
        [("a", "to", "b")],
        {PICK: arr([0, DEGREE])},
        {PICK: np.arange(DEGREE, dtype=np.int64)},
        {},
        **seed_kwargs,
    )


def sampled_ids(sampler):
    """Neighbour ids picked for SEEDS copies of node 0, in pick order (ids equal offsets)."""
    result = sampler.sample({PICK: arr([FAN_OUT])}, {}, "b", arr([0] * SEEDS), arr([]))
    return result[2]["a"].tolist()


def floyd_picks(seed, calls):
    """Floyd's method on raw MT19937 outputs, for `calls` calls of `sampled_ids`."""
    gen = MT19937(seed)
    picks = []
    for _ in range(calls * SEEDS):
        chosen = set()
        for j in range(DEGREE - FAN_OUT, DEGREE):
            r = gen.next_u32() % (j + 1)
            pick = j if r in chosen else r
            chosen.add(pick)
            picks.append(pick)
    return picks


# ----- signatures ----------------------------------------------------------------------


@pytest.mark.parametrize(
    "doc, signature",
    [
        (lambda: NeighborSampler.__init__.__doc__, INIT_SIGNATURE),
        (lambda: NeighborSampler.sample.__doc__, SAMPLE_SIGNATURE),
    ],
    ids=["__init__", "sample"],
)
def test_docstring_is_the_single_signature(doc, signature):
    lines = [line for line in doc().splitlines() if line.strip()]
    assert lines == [signature]


def test_help_shows_both_signatures_and_no_class_docstring():
    text = pydoc.render_doc(NeighborSampler, renderer=pydoc.plaintext)
    assert INIT_SIGNATURE in text
    assert SAMPLE_SIGNATURE in text
    assert NeighborSampler.__doc__ is None


# ----- argument passing ----------------------------------------------------------------


@pytest.mark.parametrize(
    "order",
    [
        ["seed", "node_time", "row", "colptr", "edge_types", "node_types"],
        ["colptr", "seed", "node_types", "node_time", "edge_types", "row"],
        ["edge_types", "row", "node_types", "seed", "colptr", "node_time"],
    ],
)
def test_constructor_keywords_in_any_order(order):
    kwargs = graph_kwargs(seed=7)
    positional = NeighborSampler(*(kwargs[name] for name in graph_kwargs(seed=7)))
    by_keyword = NeighborSampler(**{name: kwargs[name] for name in order})
    assert as_lists(by_keyword.sample(**sample_kwargs())) == as_lists(
        positional.sample(**sample_kwargs())
    )


@pytest.mark.parametrize(
    "order",
    [
        ["seed_time", "seed_node", "entity_table", "sampling_time_offsets", "num_neighbors"],
        ["entity_table", "num_neighbors", "seed_time", "sampling_time_offsets", "seed_node"],
    ],
)
def test_sample_keywords_in_any_order(order):
    kwargs = sample_kwargs()
    sampler = NeighborSampler(**graph_kwargs())
    expected = as_lists(sampler.sample(*kwargs.values()))
    got = as_lists(sampler.sample(**{name: kwargs[name] for name in order}))
    assert got == expected


@pytest.mark.parametrize(
    "call, prefix",
    [
        (lambda: NeighborSampler(**graph_kwargs(seeds=1)), INIT_MISMATCH),
        (
            lambda: NeighborSampler(
                **{("colptrs" if k == "colptr" else k): v for k, v in graph_kwargs().items()}
            ),
            INIT_MISMATCH,
        ),
        (lambda: NeighborSampler(["user"], [], {}, {}), INIT_MISMATCH),
        (lambda: NeighborSampler(["user"], [], {}, {}, {}, 1, 2), INIT_MISMATCH),
        (
            lambda: NeighborSampler(**graph_kwargs()).sample(
                **{("seed_nodes" if k == "seed_node" else k): v for k, v in sample_kwargs().items()}
            ),
            SAMPLE_MISMATCH,
        ),
        (
            lambda: NeighborSampler(**graph_kwargs()).sample(**sample_kwargs(extra=1)),
            SAMPLE_MISMATCH,
        ),
    ],
    ids=[
        "unknown-seeds",
        "misspelt-colptr",
        "missing-node_time",
        "too-many",
        "misspelt-seed_node",
        "unknown-extra",
    ],
)
def test_non_matching_call_is_a_type_error(call, prefix):
    with pytest.raises(TypeError) as info:
        call()
    text = str(info.value)
    assert text.startswith(prefix + " The following argument types are supported:")
    assert "Invoked with: " in text


# ----- argument acceptance -------------------------------------------------------------


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


@pytest.mark.parametrize(
    "seed_kwargs, stream_seed",
    [
        ({}, 123),
        ({"seed": 123}, 123),
        ({"seed": -1}, 4294967295),
        ({"seed": -(2**31)}, 2**31),
        ({"seed": 2**31 - 1}, 2**31 - 1),
        ({"seed": 0}, 0),
        ({"seed": True}, 1),
        ({"seed": np.int64(99)}, 99),
        ({"seed": Index(-5)}, 2**32 - 5),
        ({"seed": decimal.Decimal(42)}, 42),
    ],
    ids=[
        "default",
        "123",
        "-1",
        "int32-min",
        "int32-max",
        "0",
        "bool",
        "np.int64",
        "__index__",
        "Decimal",
    ],
)
def test_seed_selects_the_mt19937_stream(seed_kwargs, stream_seed):
    # Two calls: the stream continues across calls.
    sampler = random_pick_sampler(**seed_kwargs)
    got = sampled_ids(sampler) + sampled_ids(sampler)
    assert got == floyd_picks(stream_seed, calls=2)


def test_default_seed_equals_seed_123():
    a, b = random_pick_sampler(), random_pick_sampler(seed=123)
    for _ in range(3):
        assert sampled_ids(a) == sampled_ids(b)


@pytest.mark.parametrize(
    "seed",
    [2**31, -(2**31) - 1, 2**32 - 1, 1.5, 2.0, np.float64(3.0), "5", None, [1]],
    ids=repr,
)
def test_seed_refused(seed):
    with pytest.raises(TypeError, match=r"^__init__\(\): incompatible constructor arguments\."):
        random_pick_sampler(seed=seed)


@pytest.mark.parametrize(
    "node_time, exc_type",
    [(None, TypeError), (5, TypeError), ([("user",)], ValueError), ([("user", 1, 2)], ValueError)],
    ids=["None", "int", "short-pair", "long-pair"],
)
def test_node_time_gets_the_error_of_dict(node_time, exc_type):
    with pytest.raises(exc_type) as expected:
        dict(node_time)
    with pytest.raises(exc_type) as info:
        NeighborSampler(**graph_kwargs(node_time=node_time))
    assert type(info.value) is type(expected.value)
    assert str(info.value) == str(expected.value)


def test_node_time_none_message():
    with pytest.raises(TypeError) as info:
        NeighborSampler(**graph_kwargs(node_time=None))
    assert str(info.value) == "'NoneType' object is not iterable"


class ChattyDict(dict):
    pass


@pytest.mark.parametrize(
    "convert",
    [
        lambda d: list(d.items()),
        lambda d: iter(d.items()),
        lambda d: ChattyDict(d),
        lambda d: types.MappingProxyType(d),
    ],
    ids=["pair-list", "pair-iterator", "dict-subclass", "mappingproxy"],
)
def test_node_time_converted_by_dict(convert):
    base = graph_kwargs()
    expected = as_lists(NeighborSampler(**base).sample(**sample_kwargs()))
    converted = graph_kwargs(node_time=convert(base["node_time"]))
    assert as_lists(NeighborSampler(**converted).sample(**sample_kwargs())) == expected


@pytest.mark.parametrize("name", ["colptr", "row"])
@pytest.mark.parametrize(
    "wrap", [types.MappingProxyType, lambda d: list(d.items())], ids=["mappingproxy", "pair-list"]
)
def test_graph_dicts_must_be_dicts(name, wrap):
    kwargs = graph_kwargs()
    kwargs[name] = wrap(kwargs[name])
    with pytest.raises(TypeError, match=r"^__init__\(\): incompatible constructor arguments\."):
        NeighborSampler(**kwargs)


def test_dict_subclass_accepted_as_graph_dict():
    base = graph_kwargs()
    kwargs = graph_kwargs(colptr=ChattyDict(base["colptr"]), row=ChattyDict(base["row"]))
    expected = as_lists(NeighborSampler(**base).sample(**sample_kwargs()))
    assert as_lists(NeighborSampler(**kwargs).sample(**sample_kwargs())) == expected


@pytest.mark.parametrize(
    "overrides",
    [
        {"node_types": "useritem"},
        {"node_types": b"user"},
        {"node_types": ["user", 5]},
        {"edge_types": [("user", "rates")]},
        {"edge_types": [("user", "rates", "item", "x")]},
        {"edge_types": "abc"},
        {"edge_types": [("user", "rates", 3)]},
        {"node_types": ["user", "\ud800"]},
    ],
    ids=repr,
)
def test_name_lists_refused(overrides):
    with pytest.raises(TypeError, match=r"^__init__\(\): incompatible constructor arguments\."):
        NeighborSampler(**graph_kwargs(**overrides))


@pytest.mark.parametrize(
    "overrides",
    [
        {"seed_node": [0, 1]},
        {"seed_time": [5, 5]},
        {"seed_node": (0, 1)},
        {"num_neighbors": types.MappingProxyType({RATES: arr([1])})},
        {"sampling_time_offsets": [(RATES, [[0, 1]])]},
        {"entity_table": 5},
        {"entity_table": None},
    ],
    ids=repr,
)
def test_sample_arguments_refused(overrides):
    sampler = NeighborSampler(**graph_kwargs())
    with pytest.raises(TypeError) as info:
        sampler.sample(**sample_kwargs(**overrides))
    assert str(info.value).startswith(SAMPLE_MISMATCH)


@pytest.mark.parametrize("entity_table", [b"item", bytearray(b"item")], ids=repr)
def test_entity_table_as_bytes(entity_table):
    sampler = NeighborSampler(**graph_kwargs())
    expected = as_lists(sampler.sample(**sample_kwargs()))
    sampler = NeighborSampler(**graph_kwargs())
    assert as_lists(sampler.sample(**sample_kwargs(entity_table=entity_table))) == expected


def test_seed_arrays_of_ndarray_subclass_accepted():
    class Tagged(np.ndarray):
        pass

    sampler = NeighborSampler(**graph_kwargs())
    expected = as_lists(sampler.sample(**sample_kwargs()))
    sampler = NeighborSampler(**graph_kwargs())
    got = sampler.sample(
        **sample_kwargs(seed_node=arr([0, 1]).view(Tagged), seed_time=arr([5, 5]).view(Tagged))
    )
    assert as_lists(got) == expected


# ----- the class -----------------------------------------------------------------------

MODULE_MACHINERY = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"}


def test_module_holds_only_the_class():
    assert set(vars(nexagra)) - MODULE_MACHINERY == {"NeighborSampler"}
    assert nexagra.__doc__ is None
    assert NeighborSampler.__module__ == "nexagra"
    assert NeighborSampler.__name__ == "NeighborSampler"
    assert NeighborSampler.__qualname__ == "NeighborSampler"


def test_class_binds_only_init_and_sample():
    # copyreg caches `__slotnames__` on the class once anything tries to copy or pickle it.
    own = {
        name
        for name in vars(NeighborSampler)
        if not name.startswith("_pybind11") and name != "__slotnames__"
    }
    assert own == {"__init__", "sample", "__module__", "__doc__"}


@pytest.mark.parametrize(
    "action",
    [
        lambda s: setattr(s, "extra", 1),
        lambda s: setattr(s, "sample", None),
        lambda s: s.__dict__,
    ],
    ids=["new-attribute", "shadow-method", "__dict__"],
)
def test_no_dynamic_attributes(action):
    with pytest.raises(AttributeError):
        action(NeighborSampler(**graph_kwargs()))


@pytest.mark.parametrize(
    "action",
    [memoryview, pickle.dumps, copy.copy, copy.deepcopy],
    ids=["buffer", "pickle", "copy", "deepcopy"],
)
def test_no_buffer_copy_or_pickle(action):
    with pytest.raises(TypeError):
        action(NeighborSampler(**graph_kwargs()))


def test_subclass_calling_super_init_samples():
    class Tracked(NeighborSampler):
        def __init__(self, label, **kwargs):
            super().__init__(**kwargs)
            self.label = label  # a Python subclass has a __dict__

    sub = Tracked("mine", **graph_kwargs())
    plain = NeighborSampler(**graph_kwargs())
    assert sub.label == "mine"
    assert isinstance(sub, NeighborSampler)
    assert as_lists(sub.sample(**sample_kwargs())) == as_lists(plain.sample(**sample_kwargs()))


def test_subclass_that_skips_super_init_is_refused():
    class Forgetful(NeighborSampler):
        def __init__(self, **kwargs):
            self.kwargs = kwargs

    with pytest.raises(
        TypeError, match=r"NeighborSampler\.__init__\(\) must be called when overriding __init__"
    ):
        Forgetful(**graph_kwargs())


def test_failed_init_leaves_no_usable_instance():
    sampler = NeighborSampler.__new__(NeighborSampler)
    with pytest.raises(RuntimeError) as info:
        sampler.__init__(**graph_kwargs(colptr={"bogus": arr([0])}))
    assert str(info.value) == "Invalid type 'bogus' found in colptr."
    with pytest.raises(RuntimeError) as info:
        sampler.sample(**sample_kwargs())
    assert str(info.value) == (
        "This NeighborSampler holds no graph: its __init__ was never run successfully."
    )


INIT_TWICE = "This NeighborSampler already holds a graph: its __init__ may run only once."


def random_kwargs():
    """Without times every fan-out of 1 over two neighbours draws from the generator."""
    return sample_kwargs(num_neighbors={RATES: arr([1, 1]), REV: arr([1, 1])}, seed_time=arr([]))


@pytest.mark.parametrize(
    "again",
    [
        lambda: graph_kwargs(node_time={}),
        lambda: graph_kwargs(node_time={}, seed=5),
        lambda: dict(node_types=["x"], edge_types=[], colptr={}, row={}, node_time={}),
        lambda: dict(node_types=["x"]),  # also before its arguments are looked at
    ],
    ids=["same", "other seed", "other graph", "bad arguments"],
)
def test_second_init_is_refused_and_changes_nothing(again):
    sampler = NeighborSampler(**graph_kwargs(node_time={}))
    reference = NeighborSampler(**graph_kwargs(node_time={}))
    assert as_lists(sampler.sample(**random_kwargs())) == as_lists(
        reference.sample(**random_kwargs())
    )
    with pytest.raises(RuntimeError) as info:
        sampler.__init__(**again())
    assert type(info.value) is RuntimeError and info.value.args == (INIT_TWICE,)
    # Neither the graph nor the generator was touched.
    assert as_lists(sampler.sample(**random_kwargs())) == as_lists(
        reference.sample(**random_kwargs())
    )


NESTED_INIT = textwrap.dedent(
    """
    import numpy as np

    from nexagra import NeighborSampler
    from tests.test_surface import graph_kwargs, random_kwargs

    sampler = NeighborSampler.__new__(NeighborSampler)
    inner = []


    class Key(str):
        def __str__(self):
            if not inner:
                inner.append(sampler.__init__(**graph_kwargs(node_time={}, seed=7)))
            return str.__str__(self)


    outer = graph_kwargs(node_time={})
    key = "user__rates__item"
    outer["colptr"] = {Key(key): outer["colptr"][key], "item__rev__user": np.array([0, 1, 3])}
    try:
        sampler.__init__(**outer)
    except RuntimeError as error:
        print(error.args[0])
    reference = NeighborSampler(**graph_kwargs(node_time={}, seed=7))
    for _ in range(2):
        got, want = sampler.sample(**random_kwargs()), reference.sample(**random_kwargs())
        print(all((a[k] == b[k]).all() for a, b in zip(got, want) for k in b))
    del sampler
    """
)


def test_init_from_inside_init_is_refused():
    """Python code run by __init__ initialises the instance first: the outer __init__ must
    not put a second sampler over that one (a crash once), so it runs in a child."""
    child = subprocess.run(
        [sys.executable, "-c", NESTED_INIT],
        capture_output=True,
        text=True,
        timeout=120,
        cwd=Path(__file__).resolve().parent.parent,
    )
    assert child.returncode == 0, child.stderr[-3000:]
    assert child.stdout.splitlines() == [INIT_TWICE, "True", "True"]


# ----- destruction with an error in flight ---------------------------------------------


def boom():
    raise ValueError("boom")


def consume(*args):
    raise AssertionError("not reached")


def tracked_sampler(events, refs):
    """A sampler holding arrays made from lists; "freed" is logged when it is destroyed."""
    sampler = NeighborSampler(**graph_kwargs(node_time=[("user", [1, 2]), ("item", [1, 3])]))
    refs.append(weakref.ref(sampler, lambda _: events.append("freed")))
    return sampler


def test_destruction_on_the_value_stack_keeps_the_pending_error():
    # The sampler lives only on this frame's evaluation stack, so it is freed while the
    # ValueError propagates, with the error indicator set.
    events, refs = [], []
    with pytest.raises(ValueError) as info:
        consume(tracked_sampler(events, refs), boom())
    events.append("caught")
    assert events == ["freed", "caught"]
    assert type(info.value) is ValueError and info.value.args == ("boom",)
    assert info.value.__context__ is None and info.value.__cause__ is None
    assert info.traceback[-1].name == "boom"


def test_deleting_the_last_reference_inside_except_keeps_the_handled_error():
    sampler = NeighborSampler(**graph_kwargs())
    ref = weakref.ref(sampler)
    try:
        boom()
    except ValueError as error:
        del sampler
        gc.collect()
        assert ref() is None
        assert sys.exc_info()[1] is error
        assert error.args == ("boom",) and error.__context__ is None
