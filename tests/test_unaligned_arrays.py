"""int64 arrays whose data address is not a multiple of 8.

Reading them through int64 pointers is undefined behaviour (the sanitizer build reports it),
so they are copied once, like strided arrays: graph arrays for the sampler's life, seed and
fan-out arrays for the call. Aligned contiguous arrays stay zero-copy (test_array_lifetime).
"""

import gc

import numpy as np
import pytest

from nexagra import NeighborSampler

RATES = "user__rates__item"
REV = "item__rev__user"


def arr(values):
    return np.array(values, dtype=np.int64)


def unaligned(values):
    """A writable int64 array at an odd address, over a bytearray of its own."""
    values = arr(values)
    buffer = bytearray(values.nbytes + 1)
    result = np.frombuffer(buffer, dtype=np.int64, offset=1, count=values.size)
    result[:] = values
    assert not result.flags.aligned and result.ctypes.data % 8 != 0
    return result


def graph(wrap=arr, only=None):
    """Users 0..3, items 0..2, times on both; `wrap` makes the array named `only`."""
    values = {
        ("colptr", RATES): [0, 2, 4, 5],
        ("colptr", REV): [0, 1, 3, 3, 5],
        ("row", RATES): [0, 1, 2, 3, 1],
        ("row", REV): [0, 0, 2, 1, 2],
        ("node_time", "user"): [1, 2, 3, 4],
        ("node_time", "item"): [1, 2, 3],
    }
    made = {name: {} for name in ("colptr", "row", "node_time")}
    for (name, key), entry in values.items():
        made[name][key] = wrap(entry) if only in (name, (name, key)) else arr(entry)
    return dict(
        node_types=["user", "item"],
        edge_types=[("user", "rates", "item"), ("item", "rev", "user")],
        **made,
    )


def call(wrap=arr, only=None):
    args = dict(
        num_neighbors={RATES: [2, -1], REV: [1, 2]},
        sampling_time_offsets={},
        entity_table="item",
        seed_node=[0, 1, 2, 1],
        seed_time=[3, 5, 4, 9],
    )
    for name in ("seed_node", "seed_time"):
        args[name] = wrap(args[name]) if only == name else arr(args[name])
    for key, fan_out in args["num_neighbors"].items():
        wrapped = wrap(fan_out) if only == "num_neighbors" else arr(fan_out)
        args["num_neighbors"][key] = wrapped
    return args


def as_lists(result):
    return [[(key, value.tolist()) for key, value in d.items()] for d in result]


def expected():
    return as_lists(NeighborSampler(**graph()).sample(**call()))


@pytest.mark.parametrize(
    "only",
    ["colptr", "row", "node_time", ("node_time", "item"), ("row", REV)],
    ids=["colptr", "row", "node_time", "one node_time", "one row"],
)
def test_unaligned_graph_arrays_are_copied_and_kept(only):
    args = graph(unaligned, only)
    sampler = NeighborSampler(**args)
    # The sampler reads its own aligned copy: changing or dropping the caller's arrays
    # afterwards changes nothing.
    for name in ("colptr", "row", "node_time"):
        for key, value in args[name].items():
            if not value.flags.aligned:
                value[:] = -1
                args[name][key] = None
    gc.collect()
    reference = NeighborSampler(**graph())
    for _ in range(2):
        assert as_lists(sampler.sample(**call())) == as_lists(reference.sample(**call()))


@pytest.mark.parametrize("only", ["seed_node", "seed_time", "num_neighbors"])
def test_unaligned_call_arrays(only):
    sampler = NeighborSampler(**graph())
    args = call(unaligned, only)
    assert as_lists(sampler.sample(**args)) == expected()
    # The call's copies went with it; the caller's arrays are untouched.
    assert args["seed_node"].tolist() == [0, 1, 2, 1]


def test_unaligned_byte_swapped_and_strided_together():
    big_endian = np.frombuffer(bytearray(8 * 4 + 5), dtype=">i8", offset=5, count=4)
    big_endian[:] = [0, 2, 4, 5]
    buffer = bytearray(8 * 10 + 3)
    strided = np.frombuffer(buffer, dtype=np.int64, offset=3, count=10)[::2]
    strided[:] = [0, 1, 2, 3, 1]
    args = graph()
    args["colptr"][RATES] = big_endian
    args["row"][RATES] = strided
    assert as_lists(NeighborSampler(**args).sample(**call())) == expected()
