"""Every error the module raises or lets through: exception type and text, and that a
failed call leaves nothing behind but the generator's advance."""

import os
import subprocess
import sys
import textwrap
import types

import numpy as np
import pytest

from nexagra import NeighborSampler
from tests.helpers.reference_sampler import ReferenceSampler
from tests.helpers.sanitizer import asan_loaded

RATES = "user__rates__item"  # source user has times
LABELS = "tag__labels__item"  # source tag has no times: random picks
RATED_BY = "item__rated_by__user"
CAST_TAIL = (
    " to C++ type '?' (#define PYBIND11_DETAILED_ERROR_MESSAGES or compile in debug mode"
    " for details)"
)
ALREADY_RUNNING = (
    "NeighborSampler.sample is already running on this sampler; calls on one sampler "
    "must not overlap."
)


def arr(values):
    return np.array(values, dtype=np.int64)


def graph(unsorted=False):
    """Constructor arguments of a small three-type graph (fresh arrays every time)."""
    return dict(
        node_types=["user", "item", "tag"],
        edge_types=[
            ("user", "rates", "item"),
            ("tag", "labels", "item"),
            ("item", "rated_by", "user"),
        ],
        colptr={
            RATES: arr([0, 3, 5, 5]),
            LABELS: arr([0, 4, 7, 8]),
            RATED_BY: arr([0, 1, 3, 5, 7]),
        },
        row={
            RATES: arr([2, 0, 1, 1, 3] if unsorted else [0, 1, 2, 1, 3]),
            LABELS: arr([0, 1, 2, 3, 2, 3, 0, 1]),
            RATED_BY: arr([0, 0, 1, 0, 2, 1, 2]),
        },
        node_time={"user": arr([1, 3, 5, 7]), "item": arr([2, 4, 6])},
    )


def request(**changes):
    """A valid two-hop request over all three edge types; `changes` replace arguments."""
    args = dict(
        num_neighbors={LABELS: arr([2, 2]), RATED_BY: arr([1, -1])},
        sampling_time_offsets={RATES: [[-10, 0], [None, 5]]},
        entity_table="item",
        seed_node=arr([0, 1, 0]),
        seed_time=arr([6, 8, 4]),
    )
    args.update(changes)
    return args


def as_lists(result):
    return [[(key, value.dtype.str, value.tolist()) for key, value in d.items()] for d in result]


def assert_same(result, expected):
    assert len(result) == 6
    assert as_lists(result) == as_lists(expected)


def raises_exactly(excinfo, kind, text):
    """The exception is exactly `kind` (not a subclass) with exactly `text`."""
    assert type(excinfo.value) is kind
    assert excinfo.value.args == (text,)


# ----- constructor -------------------------------------------------------------------


def with_graph(**changes):
    args = graph()
    for name, value in changes.items():
        if callable(value):
            value(args)
        else:
            args[name] = value
    return args


def put(name, key, value):
    def change(args):
        args[name][key] = value

    return change


def drop(name, key):
    def change(args):
        del args[name][key]

    return change


TUPLE_KEY = ("user", "rates", "item")

CONSTRUCTOR_RUNTIME_ERRORS = [
    (
        "node_time key not a node type",
        dict(node_types=["user"], edge_types=[], colptr={}, row={}, node_time={"item": arr([1])}),
        "Invalid type 'item' found in node_time.",
    ),
    (
        "tuple key is compared by its printed form",
        with_graph(colptr=put("colptr", TUPLE_KEY, arr([0]))),
        "Invalid type '" + str(TUPLE_KEY) + "' found in colptr.",
    ),
    (
        "int key compared by its text",
        with_graph(node_time=put("node_time", 5, arr([1]))),
        "Invalid type '5' found in node_time.",
    ),
    (
        "colptr value 2-D",
        with_graph(colptr=put("colptr", RATES, arr([[0, 3, 5, 5]]))),
        "Type 'user__rates__item' in colptr is not 1D.",
    ),
    (
        "row value 0-D",
        with_graph(row=put("row", LABELS, 7)),
        "Type 'tag__labels__item' in row is not 1D.",
    ),
    (
        "row value float",
        with_graph(row=put("row", LABELS, [0.0, 1.0])),
        "Type 'tag__labels__item' in row must have dtype int64.",
    ),
    (
        "node_time value int32",
        with_graph(node_time=put("node_time", "user", np.arange(4, dtype=np.int32))),
        "Type 'user' in node_time must have dtype int64.",
    ),
    (
        "node_time value uint64",
        with_graph(node_time=put("node_time", "user", np.arange(4, dtype=np.uint64))),
        "Type 'user' in node_time must have dtype int64.",
    ),
    (
        "dimension message before dtype message",
        with_graph(colptr=put("colptr", RATES, np.zeros((2, 2)))),
        "Type 'user__rates__item' in colptr is not 1D.",
    ),
    (
        "bad row entry wins over a key missing from colptr",
        with_graph(colptr=drop("colptr", RATES), row=put("row", RATES, [0.5])),
        "Type 'user__rates__item' in row must have dtype int64.",
    ),
    (
        "bad node_time entry wins over a key missing from row",
        with_graph(row=drop("row", LABELS), node_time=put("node_time", "tag", np.zeros((1, 1)))),
        "Type 'tag' in node_time is not 1D.",
    ),
]


@pytest.mark.parametrize(
    "args, text",
    [case[1:] for case in CONSTRUCTOR_RUNTIME_ERRORS],
    ids=[case[0] for case in CONSTRUCTOR_RUNTIME_ERRORS],
)
def test_constructor_runtime_errors(args, text):
    with pytest.raises(RuntimeError) as excinfo:
        NeighborSampler(**args)
    raises_exactly(excinfo, RuntimeError, text)


@pytest.mark.parametrize(
    "args, key",
    [
        (with_graph(colptr=drop("colptr", LABELS)), LABELS),
        (with_graph(row=drop("row", RATED_BY)), RATED_BY),
        # The first edge type missing from either dict, colptr before row.
        (with_graph(row=drop("row", RATES), colptr=drop("colptr", LABELS)), RATES),
    ],
)
def test_constructor_missing_edge_type_is_key_error(args, key):
    with pytest.raises(KeyError) as excinfo:
        NeighborSampler(**args)
    assert type(excinfo.value) is KeyError and excinfo.value.args == (key,)


def test_empty_float_value_is_accepted():
    args = with_graph(node_time=put("node_time", "tag", np.zeros(0)))
    NeighborSampler(**args)


@pytest.mark.parametrize(
    "node_types, edge_types",
    [
        ([b"\xff"], []),
        (["user", "item"], [(b"us\xc3", "rates", "item")]),
    ],
    ids=["node type name", "edge type part"],
)
def test_invalid_utf8_names_raise_unicode_decode_error(node_types, edge_types):
    # Raised when the name's str key is made, before the missing key would be.
    with pytest.raises(UnicodeDecodeError):
        NeighborSampler(node_types, edge_types, {}, {}, {})


class Boom(Exception):
    """Raised by callbacks; must reach the caller as this very object."""


def raiser(box):
    def fail(*_args):
        box["error"] = Boom("from callback")
        raise box["error"]

    return fail


def key_with_bad_str(box):
    return type("BadKey", (), {"__str__": raiser(box), "__hash__": lambda self: 1})()


def value_with_bad_array(box):
    return type("BadValue", (), {"__array__": raiser(box)})()


def key_with_bad_eq(box, text):
    """Prints and hashes like `text`; comparing it with the str key raises."""
    return type(
        "BadEq",
        (),
        {"__str__": lambda self: text, "__hash__": lambda self: hash(text), "__eq__": raiser(box)},
    )()


def mapping_with_bad_iter(box):
    return type("BadMapping", (), {"__iter__": raiser(box)})()


class RaisingDict(dict):
    """A dict whose item reads raise on the `fail_at`-th read (1-based)."""

    def __init__(self, *args, fail_at, box):
        super().__init__(*args)
        self.reads = 0
        self.fail_at = fail_at
        self.box = box

    def __getitem__(self, key):
        self.reads += 1
        if self.reads == self.fail_at:
            self.box["error"] = Boom(f"read {self.reads} of {key}")
            raise self.box["error"]
        return super().__getitem__(key)


@pytest.mark.parametrize(
    "change",
    [
        lambda box: with_graph(colptr=put("colptr", key_with_bad_str(box), arr([0]))),
        lambda box: with_graph(row=put("row", LABELS, value_with_bad_array(box))),
        lambda box: with_graph(node_time=mapping_with_bad_iter(box)),
        lambda box: with_graph(colptr=RaisingDict(graph()["colptr"], fail_at=2, box=box)),
        lambda box: with_graph(node_time={key_with_bad_eq(box, "user"): arr([1, 3, 5, 7])}),
    ],
    ids=[
        "key __str__",
        "value __array__",
        "node_time conversion",
        "dict subclass read",
        "node_time membership test",
    ],
)
def test_constructor_passes_python_errors_through(change):
    box = {}
    args = change(box)
    with pytest.raises(Boom) as excinfo:
        NeighborSampler(**args)
    assert excinfo.value is box["error"]
    assert any(frame.name in ("fail", "__getitem__") for frame in excinfo.traceback)


def test_constructor_key_that_cannot_be_encoded():
    args = with_graph(node_time=put("node_time", "\ud800", arr([1])))
    with pytest.raises(UnicodeEncodeError):
        NeighborSampler(**args)


def test_ragged_value_raises_numpy_error():
    args = with_graph(colptr=put("colptr", RATES, [[0], [1, 2]]))
    with pytest.raises(ValueError) as excinfo:
        NeighborSampler(**args)
    with pytest.raises(ValueError) as direct:
        np.asarray([[0], [1, 2]])
    assert type(excinfo.value) is type(direct.value)


def test_node_time_none_raises_dicts_type_error():
    with pytest.raises(TypeError) as excinfo:
        NeighborSampler(**with_graph(node_time=None))
    with pytest.raises(TypeError) as direct:
        dict(None)
    assert str(excinfo.value) == str(direct.value)
    assert "incompatible" not in str(excinfo.value)


# ----- argument mismatch -------------------------------------------------------------


@pytest.mark.parametrize(
    "change",
    [
        dict(seed=2**31),
        dict(seed=1.5),
        dict(colptr=types.MappingProxyType({})),
        dict(node_types="user"),  # a str is not a list of str
        dict(edge_types=[("user", "rates")]),
    ],
)
def test_constructor_argument_mismatch(change):
    with pytest.raises(TypeError) as excinfo:
        NeighborSampler(**with_graph(**change))
    text = str(excinfo.value)
    assert text.startswith(
        "__init__(): incompatible constructor arguments. The following argument types are "
        "supported:"
    )
    assert "node_types: list[str]" in text and "seed: int = 123" in text
    assert "Invoked with: " in text


@pytest.mark.parametrize(
    "change",
    [
        dict(seed_node=[0, 1]),
        dict(seed_time=None),
        dict(num_neighbors=types.MappingProxyType({})),
        dict(entity_table=3),
    ],
)
def test_sample_argument_mismatch_runs_no_check(change):
    sampler = NeighborSampler(**graph())
    # The other arguments are invalid too; the mismatch is reported first.
    bad = request(entity_table="nope", seed_node=arr([[0]]))
    bad.update(change)
    with pytest.raises(TypeError) as excinfo:
        sampler.sample(**bad)
    text = str(excinfo.value)
    assert text.startswith(
        "sample(): incompatible function arguments. The following argument types are supported:"
    )
    assert "Invoked with: " in text


# ----- sample ------------------------------------------------------------------------

SETUP_RUNTIME_ERRORS = [
    (
        "num_neighbors key",
        request(num_neighbors={"user__rates__tag": arr([1])}),
        "Invalid type 'user__rates__tag' found in num_neighbors.",
    ),
    (
        "num_neighbors 0-D",
        request(num_neighbors={LABELS: arr(7), RATED_BY: arr([1])}),
        "Type 'tag__labels__item' in num_neighbors is not 1D.",
    ),
    (
        "num_neighbors dtype",
        request(num_neighbors={LABELS: np.array([1.0]), RATED_BY: arr([1])}),
        "Type 'tag__labels__item' in num_neighbors must have dtype int64.",
    ),
    (
        "sampling_time_offsets key",
        request(sampling_time_offsets={TUPLE_KEY: [[0, 1]]}),
        "Invalid type '" + str(TUPLE_KEY) + "' found in sampling_time_offsets.",
    ),
    (
        "sampling_time_offsets 1-D",
        request(sampling_time_offsets={RATES: arr([0, 1])}),
        "Type 'user__rates__item' in sampling_time_offsets is not 2D.",
    ),
    ("seed_node 2-D", request(seed_node=arr([[0]])), "seed_node is not 1D."),
    (
        "seed_node dtype",
        request(seed_node=np.array([0], np.int32)),
        "seed_node must have dtype int64.",
    ),
    ("seed_time 2-D", request(seed_time=arr([[0]])), "seed_time is not 1D."),
    (
        "seed_time dtype",
        request(seed_time=np.array([1.0, 2, 3])),
        "seed_time must have dtype int64.",
    ),
    ("entity table", request(entity_table="Item"), "Invalid entity table 'Item'."),
    (
        "entity table bytes that are not UTF-8 are escaped",
        request(entity_table=b"it\xffem"),
        "Invalid entity table 'it\\xffem'.",
    ),
    (
        "entity table as UTF-8 bytes",
        request(entity_table="usér".encode()),
        "Invalid entity table 'usér'.",
    ),
    (
        "seed_node message wins over entity table",
        request(entity_table="Item", seed_node=arr([[0]])),
        "seed_node is not 1D.",
    ),
    (
        "size mismatch",
        request(seed_time=arr([1, 2, 3, 4])),
        "'seed_node' and 'seed_time' size mismatch.",
    ),
    (
        "size mismatch with no seeds",
        request(seed_node=arr([]), seed_time=arr([1])),
        "'seed_node' and 'seed_time' size mismatch.",
    ),
    (
        "edge type in both dicts",
        request(sampling_time_offsets={RATES: [[0, 1]], LABELS: [[0, 1]]}),
        "'sampling_time_offsets' and 'num_neighbors' may not contain the same edge type. "
        "'tag__labels__item' appears in both.",
    ),
    (
        "window on a source without times",
        request(
            num_neighbors={RATED_BY: arr([1])},
            sampling_time_offsets={RATES: [[0, 1]], LABELS: np.zeros((3, 3))},
        ),
        "'sampling_time_offsets' contains 'tag__labels__item' but tag is not included in "
        "'node_time'.",
    ),
    (
        "window shape",
        request(sampling_time_offsets={RATES: [[0, 1, 2]]}),
        "'sampling_time_offsets' at 'user__rates__item' does not have shape (N, 2).",
    ),
    (
        "earlier bad window shape before a later edge type in both",
        request(
            sampling_time_offsets={RATES: np.zeros((1, 3)), RATED_BY: [[0, 1]]},
            num_neighbors={LABELS: arr([1]), RATED_BY: arr([1])},
        ),
        "'sampling_time_offsets' at 'user__rates__item' does not have shape (N, 2).",
    ),
]


@pytest.fixture
def pair():
    """The module's sampler and the reference model, built from equal arguments."""
    return NeighborSampler(**graph()), ReferenceSampler(**graph())


def fail_reference_at_hop(reference, hop):
    """Makes the reference fail where the module's call failed: at the read of the first
    edge type's window in `hop`, after the draws of the earlier hops."""
    windows = [[-10, 0], [None, 5]][:hop]
    with pytest.raises(IndexError):
        reference.sample(**request(sampling_time_offsets={RATES: windows}))


def check_next_call(pair):
    sampler, reference = pair
    assert_same(sampler.sample(**request()), reference.sample(**request()))


@pytest.mark.parametrize(
    "args, text",
    [case[1:] for case in SETUP_RUNTIME_ERRORS],
    ids=[case[0] for case in SETUP_RUNTIME_ERRORS],
)
def test_sample_setup_runtime_errors(pair, args, text):
    sampler, reference = pair
    # One call first, so the generator has moved and the tables have been used.
    assert_same(sampler.sample(**request()), reference.sample(**request()))
    with pytest.raises(RuntimeError) as excinfo:
        sampler.sample(**args)
    raises_exactly(excinfo, RuntimeError, text)
    # Set-up failures draw nothing.
    check_next_call(pair)


def test_edge_type_in_neither_dict_is_key_error(pair):
    sampler, _ = pair
    with pytest.raises(KeyError) as excinfo:
        sampler.sample(**request(num_neighbors={}, sampling_time_offsets={}))
    assert type(excinfo.value) is KeyError and excinfo.value.args == (RATES,)
    check_next_call(pair)


def test_unknown_destination_type_is_index_error():
    args = graph()
    args["edge_types"].append(("user", "likes", "post"))
    args["colptr"]["user__likes__post"] = arr([0])
    args["row"]["user__likes__post"] = arr([])
    sampler = NeighborSampler(**args)
    fan_outs = {LABELS: arr([]), RATED_BY: arr([]), "user__likes__post": arr([])}
    # No hop: the edge type is never reached.
    sampler.sample(
        **request(num_neighbors=fan_outs, sampling_time_offsets={RATES: np.zeros((0, 2))})
    )
    with pytest.raises(IndexError) as excinfo:
        sampler.sample(**request(num_neighbors=dict(fan_outs, user__likes__post=arr([1]))))
    raises_exactly(excinfo, IndexError, "unordered_map::at")


def test_unknown_destination_type_from_reference_agrees():
    args = graph()
    args["edge_types"].insert(0, ("user", "likes", "post"))
    args["colptr"]["user__likes__post"] = arr([0])
    args["row"]["user__likes__post"] = arr([])
    fan_outs = {LABELS: arr([1]), RATED_BY: arr([1]), "user__likes__post": arr([1])}
    with pytest.raises(IndexError) as ours:
        NeighborSampler(**args).sample(**request(num_neighbors=fan_outs))
    with pytest.raises(IndexError) as theirs:
        ReferenceSampler(**args).sample(**request(num_neighbors=fan_outs))
    assert ours.value.args == theirs.value.args


class Opaque:
    """A bound that is neither an int nor convertible to one."""


class BadIndex:
    def __index__(self):
        raise Boom("swallowed by the cast")


HOP_FAILURES = [
    # (id, failing request, expected type, expected text or None to compare with numpy)
    (
        "float lower bound",
        request(sampling_time_offsets={RATES: [[-10, 0], [1.5, 5]]}),
        RuntimeError,
        "Unable to cast Python instance of type <class 'float'>" + CAST_TAIL,
    ),
    (
        "float upper bound",
        request(sampling_time_offsets={RATES: [[-10, 0], [None, 5.0]]}),
        RuntimeError,
        "Unable to cast Python instance of type <class 'float'>" + CAST_TAIL,
    ),
    (
        "None upper bound",
        request(sampling_time_offsets={RATES: [[-10, 0], [0, None]]}),
        RuntimeError,
        "Unable to cast Python instance of type <class 'NoneType'>" + CAST_TAIL,
    ),
    (
        "bound beyond int64",
        request(sampling_time_offsets={RATES: [[-10, 0], [None, 2**63]]}),
        RuntimeError,
        "Unable to cast Python instance of type <class 'int'>" + CAST_TAIL,
    ),
    (
        "object bound",
        request(sampling_time_offsets={RATES: [[-10, 0], [Opaque(), 5]]}),
        RuntimeError,
        "Unable to cast Python instance of type " + str(Opaque) + CAST_TAIL,
    ),
    (
        "__index__ that raises",
        request(sampling_time_offsets={RATES: [[-10, 0], [BadIndex(), 5]]}),
        RuntimeError,
        "Unable to cast Python instance of type " + str(BadIndex) + CAST_TAIL,
    ),
    (
        "lower bound converted before upper bound",
        request(sampling_time_offsets={RATES: [[-10, 0], [Opaque(), 1.5]]}),
        RuntimeError,
        "Unable to cast Python instance of type " + str(Opaque) + CAST_TAIL,
    ),
    (
        "window with too few rows",
        request(sampling_time_offsets={RATES: arr([[-10, 0]])}),
        IndexError,
        None,
    ),
    (
        "window list with too few rows",
        request(sampling_time_offsets={RATES: [[-10, 0]]}),
        IndexError,
        None,
    ),
]


@pytest.mark.parametrize(
    "args, kind, text",
    [case[1:] for case in HOP_FAILURES],
    ids=[case[0] for case in HOP_FAILURES],
)
def test_hop_failures_after_draws(pair, args, kind, text):
    sampler, reference = pair
    # Hop 0 makes random picks along LABELS; the failure comes in hop 1.
    with pytest.raises(kind) as excinfo:
        sampler.sample(**args)
    if text is None:
        window = args["sampling_time_offsets"][RATES]
        with pytest.raises(kind) as direct:
            window[1]
        text = str(direct.value)
    raises_exactly(excinfo, kind, text)
    fail_reference_at_hop(reference, 1)
    check_next_call(pair)


def test_unsorted_column():
    sampler, reference = NeighborSampler(**graph(True)), ReferenceSampler(**graph(True))
    # Hop 0 reads item 0's column [2, 0] (times 5, 1) only in the window of seed 0.
    with pytest.raises(RuntimeError) as excinfo:
        sampler.sample(**request())
    raises_exactly(excinfo, RuntimeError, "Found invalid non-sorted temporal neighborhood")
    with pytest.raises(RuntimeError):
        reference.sample(**request())
    # A request that reads no out-of-order range works.
    valid = request(seed_node=arr([1, 2]), seed_time=arr([8, 8]))
    assert_same(sampler.sample(**valid), reference.sample(**valid))


@pytest.mark.parametrize(
    "dict_name, fail_at, hop",
    [
        # Reads: one per fan-out key for the hop count, then one per key and hop.
        ("num_neighbors", 1, 0),
        ("num_neighbors", 3, 0),
        ("num_neighbors", 4, 1),  # after the random picks of hop 0
        ("num_neighbors", 6, 1),
        # Reads: two for the hop count and the shape check, then one per hop.
        ("sampling_time_offsets", 2, 0),
        ("sampling_time_offsets", 3, 0),
        ("sampling_time_offsets", 4, 1),
    ],
)
def test_dict_subclass_error_passes_through(pair, dict_name, fail_at, hop):
    sampler, reference = pair
    box = {}
    failing = request(**{dict_name: RaisingDict(request()[dict_name], fail_at=fail_at, box=box)})
    with pytest.raises(Boom) as excinfo:
        sampler.sample(**failing)
    assert excinfo.value is box["error"]
    assert str(excinfo.value) == f"read {fail_at} of {excinfo.value.args[0].split()[-1]}"
    assert any(frame.name == "__getitem__" for frame in excinfo.traceback)
    fail_reference_at_hop(reference, hop)
    check_next_call(pair)


def test_key_str_error_in_request_passes_through(pair):
    sampler, _ = pair
    box = {}
    with pytest.raises(Boom) as excinfo:
        sampler.sample(**request(num_neighbors={key_with_bad_str(box): arr([1])}))
    assert excinfo.value is box["error"]
    check_next_call(pair)


def test_window_value_numpy_cannot_convert(pair):
    sampler, _ = pair
    box = {}
    with pytest.raises(Boom) as excinfo:
        sampler.sample(**request(sampling_time_offsets={RATES: value_with_bad_array(box)}))
    assert excinfo.value is box["error"]
    check_next_call(pair)


def test_errors_carry_no_cause_or_context(pair):
    """Nothing is pending when the module's own errors are raised: no chaining."""
    sampler, _ = pair
    for args in (request(entity_table="x"), HOP_FAILURES[0][1]):
        with pytest.raises(RuntimeError) as excinfo:
            sampler.sample(**args)
        assert excinfo.value.__cause__ is None and excinfo.value.__context__ is None


def test_sample_on_instance_without_init():
    sampler = NeighborSampler.__new__(NeighborSampler)
    with pytest.raises(RuntimeError) as excinfo:
        sampler.sample(**request())
    raises_exactly(
        excinfo,
        RuntimeError,
        "This NeighborSampler holds no graph: its __init__ was never run successfully.",
    )


def test_reentry_is_refused_with_its_message(pair):
    sampler, reference = pair
    seen = []

    class Bound:
        def __index__(self):
            try:
                sampler.sample(**request())
            except RuntimeError as error:
                seen.append(error)
            return 5

    args = request(sampling_time_offsets={RATES: [[-10, 0], [None, Bound()]]})
    assert_same(sampler.sample(**args), reference.sample(**request()))
    assert len(seen) == 1
    assert type(seen[0]) is RuntimeError and seen[0].args == (ALREADY_RUNNING,)


# ----- memory exhaustion -------------------------------------------------------------


MEMORY_SCRIPT = textwrap.dedent(
    """
    import resource, sys
    import numpy as np
    from nexagra import NeighborSampler

    def arr(v):
        return np.array(v, dtype=np.int64)

    sampler = NeighborSampler(["a"], [("a", "to", "a")], {"a__to__a": arr([0, 16])},
                              {"a__to__a": np.arange(16, dtype=np.int64)}, {})
    seeds = np.zeros(4_000_000, dtype=np.int64)
    usage = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    with open("/proc/self/statm") as f:
        size = int(f.read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (size + 400 * 2**20, resource.RLIM_INFINITY))
    outcomes = []
    for case in ("numpy copy", "sampler tables"):
        try:
            if case == "numpy copy":
                # A strided view is copied before it is read: 2 GB.
                big = np.broadcast_to(arr([0]), (2**28,))
                sampler.sample({"a__to__a": arr([1])}, {}, "a", big, arr([]))
            else:
                # Every seed takes 16 neighbours: ~64M sampled nodes.
                sampler.sample({"a__to__a": arr([-1])}, {}, "a", seeds, arr([]))
            outcomes.append("ok")
        except MemoryError as error:
            outcomes.append(type(error).__name__)
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    result = sampler.sample({"a__to__a": arr([2])}, {}, "a", arr([0]), arr([]))
    print(" ".join(outcomes), result[4]["a"].tolist())
    """
)


@pytest.mark.skipif(asan_loaded(), reason="address space limits do not mix with ASan")
def test_memory_exhaustion_is_memory_error():
    done = subprocess.run(
        [sys.executable, "-c", MEMORY_SCRIPT],
        capture_output=True,
        text=True,
        timeout=120,
        env=dict(os.environ),
    )
    assert done.returncode == 0, done.stderr
    first, second, counts = done.stdout.split(maxsplit=2)
    # numpy's own MemoryError subclass passes through; std::bad_alloc becomes MemoryError.
    assert first in ("_ArrayMemoryError", "MemoryError")
    assert second == "MemoryError"
    assert counts.strip() == "[1, 2]"
