"""Malformed constructor and sample arguments, run in a subprocess (tests/fuzz_worker.py)
so that a crash is a test failure: only documented Python exceptions may come out."""

import os
import pathlib
import pickle
import subprocess
import sys

from hypothesis import HealthCheck, Phase, given, settings
from hypothesis import strategies as st

WORKER = pathlib.Path(__file__).with_name("fuzz_worker.py")
RATES = "user__rates__item"
RATED_BY = "item__rated_by__user"
SELF = "user__follows__user"
ALLOWED = {
    "ok",
    "RuntimeError",
    "TypeError",
    "KeyError",
    "IndexError",
    "ValueError",
    "UnicodeDecodeError",
    "UnicodeEncodeError",
    "OverflowError",
    "MemoryError",
    "_ArrayMemoryError",
}

# NEXAGRA_FUZZ_EXAMPLES=N runs N batches (one subprocess each) instead of a few.
settings.register_profile(
    "nexagra-fuzz-quick",
    max_examples=3,
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
    # Every example is a batch run in a subprocess: shrinking one is slow, and the
    # failure message already names the single failing case.
    phases=[Phase.explicit, Phase.reuse, Phase.generate],
)
settings.register_profile(
    "nexagra-fuzz-long",
    parent=settings.get_profile("nexagra-fuzz-quick"),
    max_examples=int(os.environ.get("NEXAGRA_FUZZ_EXAMPLES") or 1),
)
PROFILE = settings.get_profile(
    "nexagra-fuzz-long" if os.environ.get("NEXAGRA_FUZZ_EXAMPLES") else "nexagra-fuzz-quick"
)


def raw(value):
    return ("raw", value)


def arr(values, dtype="<i8", how="plain", shape=None):
    return ("arr", list(values), dtype, how, shape)


def sdict(items):
    return ("dict", [(raw(key), value) for key, value in items.items()])


# A valid temporal graph: users 0-3 (times 1, 3, 5, 7), items 0-2 (times 2, 4, 6).
VALID_COLPTR = {RATES: [0, 3, 5, 5], RATED_BY: [0, 1, 3, 5, 7], SELF: [0, 0, 2, 3, 3]}
VALID_ROW = {RATES: [0, 1, 2, 1, 3], RATED_BY: [0, 0, 1, 0, 2, 1, 2], SELF: [0, 1, 2]}
VALID_TIMES = {"user": [1, 3, 5, 7], "item": [2, 4, 6]}
EDGE_TYPES = [("user", "rates", "item"), ("item", "rated_by", "user"), ("user", "follows", "user")]

ids = st.integers(-3, 9) | st.sampled_from([2**31, 2**62, 2**63 - 1, -(2**63), -(2**31)])
int64_lists = st.lists(ids, max_size=8)
dtypes = st.sampled_from(["<i8", ">i8", "<i4", "<u8", "<f8", "O", "?", "<i2", "<u4"])
layouts = st.sampled_from(
    ["plain", "swapped", "strided", "reversed", "readonly", "subclass", "transposed", "fortran"]
)
keys = st.sampled_from(
    [
        RATES,
        RATED_BY,
        SELF,
        "user",
        "item",
        "user__rates__tag",
        "",
        "\ud800",
        ("user", "rates", "item"),
        5,
        b"user",
    ]
)
weird_scalars = st.sampled_from(
    [None, 1.5, -0.0, "3", b"\xff", 2**63, -(2**63) - 1, 2**64, 2**62, -(2**62), True, [], (1,)]
)
weird_objects = st.sampled_from(
    ["index_raises", "index_huge", "index_five", "nan", "inf", "object", "str_raises"]
).map(lambda name: ("obj", name))


@st.composite
def arrays(draw, values=int64_lists, ndim=None):
    """Int arrays of any dtype, layout and dimension count (1-D mostly)."""
    items = draw(values)
    ndim = draw(st.sampled_from([1, 1, 1, 0, 2, 3])) if ndim is None else ndim
    shape = None
    if ndim == 0:
        items, shape = items[:1] or [0], ()
    elif ndim == 2:
        cols = draw(st.integers(1, 3))
        items = items[: len(items) // cols * cols]
        shape = (len(items) // cols, cols)
    elif ndim == 3:
        items, shape = items[:4] + [0] * (4 - len(items[:4])), (1, 2, 2)
    dtype = draw(st.sampled_from(["<i8"]) | dtypes)
    return arr(items, dtype, draw(layouts), shape)


def valid_array(values):
    return st.sampled_from(["plain", "swapped", "strided", "reversed", "readonly"]).map(
        lambda how: arr(values, "<i8", how)
    )


def broken_content(valid):
    """Same dtype and shape, broken content: out of range, negative, decreasing, unsorted."""

    @st.composite
    def build(draw):
        broken = list(valid)
        if broken and draw(st.booleans()):
            broken[draw(st.integers(0, len(broken) - 1))] = draw(ids)
        else:
            broken = draw(st.permutations(broken)) if broken else [draw(ids)]
        return draw(valid_array(broken))

    return build()


BAD_VALUES = st.sampled_from(
    [raw([[0], [1, 2]]), raw("abc"), raw(None), raw([1.5]), ("obj", "array_raises")]
)


def value_dict(valid, value):
    return ("dict", [(raw(key), value(values)) for key, values in valid.items()])


@st.composite
def bad_value_dict(draw, valid):
    """One entry badly typed, missing or under a bad key, or the dict of the wrong kind."""
    items = [(raw(key), arr(values)) for key, values in valid.items()]
    position = draw(st.integers(0, len(items) - 1))
    choice = draw(st.integers(0, 4))
    if choice == 0:
        items[position] = (items[position][0], draw(arrays() | BAD_VALUES))
    elif choice == 1:
        del items[position]
    elif choice == 2:
        key = draw(keys.map(raw) | st.just(("obj", "str_raises")))
        items.insert(position, (key, draw(arrays())))
    elif choice == 3:
        return ("list", [("tuple", list(item)) for item in items])
    else:
        return (draw(st.sampled_from(["subdict", "proxy"])), items)
    return ("dict", items)


NODE_TYPES = st.sampled_from(
    [
        ["user"],
        ["item"],
        [],
        "user",
        None,
        [1, 2],
        [b"\xff", "item"],
        ["\ud800"],
        ["user", "user", "item"],
        [b"user", bytearray(b"item")],
    ]
)
EDGE_TYPE_LISTS = st.sampled_from(
    [
        [("user", "rates")],
        "abc",
        [("user", "rates", "item", "x")],
        [["user", "rates", "item"], ("item", "rated_by", "user"), "abc"],
        [("user", "rates", "post")] + EDGE_TYPES,
        EDGE_TYPES + EDGE_TYPES[:1],
        [(b"\xc3", "rates", "item")],
        [("tag", "rates", "item")] + EDGE_TYPES[1:],
    ]
)


@st.composite
def constructors(draw):
    """A valid constructor call with arrays in any layout, one with broken graph
    content (accepted; sampling must catch it) or one with a bad argument."""
    graph = {"colptr": VALID_COLPTR, "row": VALID_ROW, "node_time": VALID_TIMES}
    kind = draw(st.sampled_from(["valid", "content", "content", "argument"]))
    ctor = {name: value_dict(valid, lambda values: arr(values)) for name, valid in graph.items()}
    ctor.update(node_types=raw(["user", "item"]), edge_types=raw(list(EDGE_TYPES)))
    if kind == "valid":
        for name, valid in graph.items():
            ctor[name] = ("dict", [(raw(key), draw(valid_array(v))) for key, v in valid.items()])
    elif kind == "content":
        name = draw(st.sampled_from(sorted(graph)))
        key = draw(st.sampled_from(sorted(graph[name])))
        items = [(raw(k), arr(v)) for k, v in graph[name].items()]
        items = [
            (k, draw(broken_content(graph[name][key])) if k[1] == key else v) for k, v in items
        ]
        ctor[name] = ("dict", items)
    else:
        name = draw(
            st.sampled_from(["colptr", "row", "node_time", "node_types", "edge_types", "seed"])
        )
        if name in graph:
            ctor[name] = draw(bad_value_dict(graph[name]))
        elif name == "node_types":
            ctor[name] = raw(draw(NODE_TYPES))
        elif name == "edge_types":
            ctor[name] = raw(draw(EDGE_TYPE_LISTS))
        else:
            ctor[name] = draw(weird_scalars.map(raw) | st.integers(-(2**31), 2**31 - 1).map(raw))
    return ctor


@st.composite
def odd_windows(draw):
    """Window tables: arrays of any shape and dtype, rows of odd bounds or widths, or a
    row that cannot be read."""
    choice = draw(st.integers(0, 3))
    if choice == 0:
        return draw(arrays(ndim=draw(st.sampled_from([2, 2, 1, 3]))))
    bound = st.integers(-12, 12).map(raw) | st.none().map(raw)
    bound = bound | weird_scalars.map(raw) | weird_objects
    width = 3 if choice == 1 else 2
    rows = draw(st.lists(st.lists(bound, min_size=width, max_size=width), min_size=1, max_size=4))
    rows = [("list", row) for row in rows]
    if choice == 2:
        rows.append(("obj", "row_raises"))
    return ("list", rows)


def plain_windows(hops):
    bound = st.integers(-12, 12) | st.sampled_from([2**62, -(2**62), 2**63 - 1, -(2**63)])
    row = st.tuples(st.none() | bound, bound).map(lambda pair: list(pair))
    return st.lists(row, min_size=hops, max_size=hops + 1).map(
        lambda rows: raw(rows) if rows else arr([], shape=(0, 2))
    )


DEFECTS = [
    "none",
    "none",
    "none",
    "fan-out",
    "window",
    "seed_node",
    "seed_time",
    "entity",
    "dict kind",
    "extra key",
]


@st.composite
def sample_calls(draw):
    """A call with mixed modes and at most one defect; ids and fan-outs in any range."""
    defect = draw(st.sampled_from(DEFECTS))
    hops = draw(st.integers(0, 3))
    fan_outs, offsets = [], []
    for key in (RATES, RATED_BY, SELF):
        mode = draw(st.sampled_from(["fan-out", "window", "both", "none"]))
        mode = mode if defect != "none" or mode in ("fan-out", "window") else "fan-out"
        if mode in ("fan-out", "both"):
            values = st.lists(st.integers(-2, 4) | ids, max_size=hops)
            bad = defect == "fan-out"
            fan_out = values.flatmap(
                lambda v, bad=bad: arrays(st.just(v)) if bad else valid_array(v)
            )
            fan_outs.append((raw(key), draw(fan_out)))
        if mode in ("window", "both"):
            table = odd_windows() if defect == "window" else plain_windows(hops)
            offsets.append((raw(key), draw(table)))
    if defect == "extra key":
        fan_outs.append((draw(keys.map(raw)), draw(arrays())))
    seed_count = draw(st.integers(0, 4))
    seeds = draw(st.lists(st.integers(0, 3) | ids, min_size=seed_count, max_size=seed_count))
    times = draw(
        st.sampled_from([[5] * seed_count, []])
        | st.lists(st.integers(-5, 20) | ids, min_size=seed_count, max_size=seed_count)
    )
    call = dict(
        num_neighbors=("dict", fan_outs),
        sampling_time_offsets=("dict", offsets),
        entity_table=raw(draw(st.sampled_from(["item", "user"]))),
        seed_node=draw(valid_array(seeds)),
        seed_time=draw(valid_array(times)),
    )
    if defect == "entity":
        call["entity_table"] = raw(
            draw(st.sampled_from(["tag", "", b"item", b"\xff", "\ud800", 5]))
        )
    elif defect in ("seed_node", "seed_time"):
        values = st.lists(ids, max_size=5)
        call[defect] = draw(arrays(values) | values.map(raw))
    elif defect == "dict kind":
        name = draw(st.sampled_from(["num_neighbors", "sampling_time_offsets"]))
        form = draw(st.sampled_from(["subdict", "proxy", "list"]))
        items = call[name][1]
        if form == "list":
            items = [("tuple", list(item)) for item in items]
        call[name] = (form, items)
    return call


cases = st.fixed_dictionaries(
    {"ctor": constructors(), "calls": st.lists(sample_calls(), min_size=1, max_size=3)}
)


def run_batch(batch):
    done = subprocess.run(
        [sys.executable, str(WORKER)],
        input=pickle.dumps(batch),
        capture_output=True,
        timeout=300,
    )
    lines = done.stdout.decode("utf-8", "replace").splitlines()
    if done.returncode != 0 or len(lines) != len(batch):
        crashed = batch[len(lines)] if len(lines) < len(batch) else None
        raise AssertionError(
            f"worker exit status {done.returncode} after {len(lines)} of {len(batch)} cases;"
            f"\ncase: {crashed!r}\nstderr: {done.stderr.decode('utf-8', 'replace')[-3000:]}"
        )
    for case, line in zip(batch, lines, strict=True):
        outcomes = line.split(" ")
        assert "\t" not in line and set(outcomes) <= ALLOWED, f"outcome: {line}\ncase: {case!r}"


@PROFILE
@given(st.lists(cases, min_size=8, max_size=16))
def test_bad_input_raises_only_documented_errors(batch):
    run_batch(batch)
