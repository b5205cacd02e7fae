"""Form of the six result dicts: array properties, keys, counts and their relations, and
independence of the returned arrays from the sampler and from each other."""

import numpy as np
import pytest

import nexagra

NODE_TYPES = ["user", "item", "tag", "lonely"]
EDGE_TYPES = [
    ("item", "bought", "user"),
    ("user", "rev_bought", "item"),
    ("tag", "labels", "item"),
    ("user", "knows", "user"),
    ("user", "visits", "lonely"),
]
KEYS = [f"{s}__{r}__{d}" for s, r, d in EDGE_TYPES]
COUNTS = {"user": 30, "item": 20, "tag": 5, "lonely": 4}


def arr(values):
    return np.array(values, dtype=np.int64)


def build_graph(rng):
    times = {"user": rng.integers(0, 100, COUNTS["user"]), "item": rng.integers(0, 100, 20)}
    colptr, row = {}, {}
    for (src, _, dst), key in zip(EDGE_TYPES, KEYS, strict=True):
        num_edges = 0 if dst == "lonely" else 120
        sources = rng.integers(0, COUNTS[src], num_edges)
        targets = rng.integers(0, COUNTS[dst], num_edges)
        source_time = times[src][sources] if src in times else np.zeros(num_edges, np.int64)
        order = np.lexsort((source_time, targets))
        row[key] = sources[order].astype(np.int64)
        counts = np.bincount(targets, minlength=COUNTS[dst])
        colptr[key] = np.concatenate([[0], np.cumsum(counts)]).astype(np.int64)
    node_time = {name: t.astype(np.int64) for name, t in times.items()}
    return dict(
        node_types=NODE_TYPES, edge_types=EDGE_TYPES, colptr=colptr, row=row, node_time=node_time
    )


@pytest.fixture(scope="module")
def graph():
    return build_graph(np.random.default_rng(7))


REQUESTS = {
    "fan-out": ({key: arr([3, 2, -1]) for key in KEYS}, {}, "user", arr(range(10)), arr([])),
    "windows": (
        {KEYS[2]: arr([2, 2])},
        {
            KEYS[0]: [[None, 0], [-30, 0]],
            KEYS[1]: arr([[-50, 0], [-50, 0]]),
            KEYS[3]: np.array([[-20, 20], [None, 0]], dtype=object),
            KEYS[4]: [[None, 0], [None, 0]],
        },
        "user",
        arr([1, 1, 2, 3]),
        arr([50, 80, 99, 10]),
    ),
    "item-seeds": ({key: arr([-1, 4]) for key in KEYS}, {}, "item", arr([0, 5, 5]), arr([])),
    "no-hops": ({key: arr([]) for key in KEYS}, {}, "user", arr([3, 4]), arr([])),
    "no-seeds": ({key: arr([2, 2]) for key in KEYS}, {}, "user", arr([]), arr([])),
}


def num_hops(request):
    num_neighbors, offsets = request[0], request[1]
    lengths = [len(v) for v in num_neighbors.values()] + [len(v) for v in offsets.values()]
    return max(lengths, default=0)


def check_array(value):
    assert type(value) is np.ndarray
    assert value.dtype == np.int64 and value.ndim == 1
    assert value.flags.c_contiguous and value.flags.writeable
    assert value.flags.owndata or value.base is None


@pytest.mark.parametrize("name", REQUESTS)
def test_result_form(graph, name):
    request = REQUESTS[name]
    hops = num_hops(request)
    result = nexagra.NeighborSampler(**graph).sample(*request)
    assert type(result) is tuple and len(result) == 6
    rows, cols, nodes, batches, node_counts, edge_counts = result
    for d, keys in zip(result, [KEYS, KEYS, NODE_TYPES, NODE_TYPES, NODE_TYPES, KEYS], strict=True):
        assert type(d) is dict
        assert all(type(key) is str for key in d)
        assert list(d) == keys  # every type, in declaration order
        for value in d.values():
            check_array(value)

    seeds = request[3]
    for name_ in NODE_TYPES:
        assert len(node_counts[name_]) == hops + 1
        assert node_counts[name_][0] == (len(seeds) if name_ == request[2] else 0)
        assert node_counts[name_].sum() == len(nodes[name_]) == len(batches[name_])
    assert nodes[request[2]][: len(seeds)].tolist() == seeds.tolist()
    assert batches[request[2]][: len(seeds)].tolist() == list(range(len(seeds)))

    for (src, _, dst), key in zip(EDGE_TYPES, KEYS, strict=True):
        assert len(edge_counts[key]) == hops
        assert edge_counts[key].sum() == len(rows[key]) == len(cols[key])
        if len(rows[key]):
            assert rows[key].min() >= 0 and cols[key].min() >= 0
            # Both ends of an edge belong to the same seed.
            assert batches[src][rows[key]].tolist() == batches[dst][cols[key]].tolist()
    assert not len(nodes["lonely"]) and not len(rows[KEYS[4]])


def test_result_is_substantial(graph):
    # The requests above reach every non-empty edge type, so the checks see real edges.
    result = nexagra.NeighborSampler(**graph).sample(*REQUESTS["fan-out"])
    assert all(len(result[0][key]) > 0 for key in KEYS[:4])


def test_returned_arrays_are_independent(graph):
    sampler = nexagra.NeighborSampler(**graph)
    first = sampler.sample(*REQUESTS["fan-out"])
    snapshot = [{key: value.copy() for key, value in d.items()} for d in first]

    # Writing into one returned array touches no other array of the same result.
    first[2]["user"][:] = -1
    first[0][KEYS[0]][:] = -1
    for position in range(6):
        for key, value in first[position].items():
            if (position, key) not in [(2, "user"), (0, KEYS[0])]:
                assert np.array_equal(value, snapshot[position][key])

    # Nor does a later call, whose tables were refilled by the sampler.
    second = sampler.sample(*REQUESTS["item-seeds"])
    assert (first[2]["user"] == -1).all() and (first[0][KEYS[0]] == -1).all()
    for position in range(6):
        for key, value in first[position].items():
            if (position, key) not in [(2, "user"), (0, KEYS[0])]:
                assert np.array_equal(value, snapshot[position][key])

    # And the modified arrays did not reach the second call's result or the graph.
    fresh = nexagra.NeighborSampler(**graph)
    fresh.sample(*REQUESTS["fan-out"])
    expected = fresh.sample(*REQUESTS["item-seeds"])
    for got, want in zip(second, expected, strict=True):
        assert list(got) == list(want)
        for key in got:
            assert np.array_equal(got[key], want[key])
