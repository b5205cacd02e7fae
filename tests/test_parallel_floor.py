"""nexagra_parallel._full_floor_loop, the bench's yardstick: it must make the call's own work."""

import nexagra_parallel
import numpy as np
import pytest

KEY = "n__e__n"


@pytest.fixture(scope="module")
def graph():
    # Empty, short and long columns, and a hub past the byte map's 4096 offsets.
    rng = np.random.default_rng(5)
    degree = rng.choice([0, 1, 3, 9, 40, 300], size=600)
    degree[7] = 5000
    colptr = np.concatenate([[0], np.cumsum(degree)]).astype(np.int64)
    row = rng.integers(0, degree.size, int(colptr[-1])).astype(np.int64)
    return colptr, row


def sample(graph, seeds, fan_outs, seed):
    colptr, row = graph
    sampler = nexagra_parallel.Sampler(["n"], [("n", "e", "n")], {KEY: colptr}, {KEY: row})
    return sampler.sample(
        seeds={"n": np.asarray(seeds, dtype=np.int64)},
        num_neighbors={KEY: list(fan_outs)},
        strategy="latest",
        seed=seed,
    )


def floor_of(graph, result, fan_outs, seed, **kwargs):
    colptr, row = graph
    return nexagra_parallel._full_floor_loop(
        colptr,
        row,
        result["node"]["n"],
        result["batch"]["n"],
        list(result["num_sampled_nodes"]["n"]),
        list(fan_outs),
        seed,
        **kwargs,
    )


@pytest.mark.parametrize(
    ("seeds", "fan_outs", "seed", "ahead"),
    [
        ([7, 0, 3, 7, 599], [15, 10, 5], 0, (24, 12, 6)),  # the hub twice, as two batches
        (list(range(0, 600, 3)), [15, 10, 5], 11, (24, 12, 6)),
        (list(range(0, 600, 7)), [64, 2], 3, (0, 0, 0)),  # no prefetching at all
        (list(range(50)), [1, 1, 1, 1], 2**63 + 5, (31, 31, 31)),
        ([4], [40, 40], 9, (8, 4, 2)),  # fewer entries than the distances
    ],
)
def test_full_floor_writes_the_calls_result(graph, seeds, fan_outs, seed, ahead):
    result = sample(graph, seeds, fan_outs, seed)
    seconds, edge_index, node, batch = floor_of(graph, result, fan_outs, seed, ahead=ahead)
    assert seconds >= 0
    np.testing.assert_array_equal(edge_index[0], result["row"][KEY])
    np.testing.assert_array_equal(edge_index[1], result["col"][KEY])
    np.testing.assert_array_equal(node, result["node"]["n"])
    np.testing.assert_array_equal(batch, result["batch"]["n"])


def test_full_floor_without_relabelling_reads_the_same_rows(graph):
    result = sample(graph, [7, 0, 3, 599], [15, 10, 5], 6)
    _, edge_index, _, _ = floor_of(graph, result, [15, 10, 5], 6, parts="no_relabel")
    node = result["node"]["n"]
    np.testing.assert_array_equal(edge_index[0], node[result["row"][KEY]])
    np.testing.assert_array_equal(edge_index[1], result["col"][KEY])


def test_full_floor_draws_by_the_calls_seed(graph):
    result = sample(graph, [0, 3, 9], [15, 10], 1)
    _, edge_index, _, _ = floor_of(graph, result, [15, 10], 2)
    assert not np.array_equal(edge_index[0], result["row"][KEY])


def broken(name):
    def change(colptr, row, node, batch, counts, fan_outs):
        if name == "batch length":
            batch = batch[:-1]
        elif name == "counts sum":
            counts = counts[:-1] + [counts[-1] + 1]
        elif name == "counts short":
            counts = counts[:1]
        elif name == "negative count":
            counts = [counts[0], -1] + counts[2:]
        elif name == "fan-out 0":
            fan_outs = [0] + fan_outs[1:]
        elif name == "fan-out 65":
            fan_outs = [65] + fan_outs[1:]
        elif name == "node id":
            node = node.copy()
            node[-1] = colptr.size - 1
        elif name == "batch range":
            batch = batch.copy()
            batch[-1] = counts[0]
        elif name == "seed batch":
            batch = batch.copy()
            batch[0] = 1
        elif name == "colptr order":
            colptr = colptr.copy()
            colptr[5] = colptr[6] + 1
        elif name == "colptr end":
            colptr = colptr.copy()
            colptr[-1] = row.size + 1
        return colptr, row, node, batch, counts, fan_outs

    return change


@pytest.mark.parametrize(
    ("name", "argument"),
    [
        ("batch length", "'batch'"),
        ("counts sum", "'num_sampled_nodes'"),
        ("counts short", "'num_sampled_nodes'"),
        ("negative count", "'num_sampled_nodes'"),
        ("fan-out 0", "'fan_outs'"),
        ("fan-out 65", "'fan_outs'"),
        ("node id", "'node'"),
        ("batch range", "'batch'"),
        ("seed batch", "seed i must have batch i"),
        ("colptr order", "'colptr'"),
        ("colptr end", "'colptr'"),
    ],
)
def test_full_floor_refuses_bad_input(graph, name, argument):
    colptr, row = graph
    result = sample(graph, [0, 3, 9, 7], [5, 5], 4)
    args = broken(name)(
        colptr,
        row,
        result["node"]["n"],
        result["batch"]["n"],
        list(result["num_sampled_nodes"]["n"]),
        [5, 5],
    )
    with pytest.raises(ValueError, match=argument):
        nexagra_parallel._full_floor_loop(*args, 4)


@pytest.mark.parametrize("ahead", [(4, 8, 2), (8, 4, 6), (8, 4, -1), (40, 32, 2)])
def test_full_floor_refuses_bad_distances(graph, ahead):
    result = sample(graph, [0, 3], [5], 4)
    with pytest.raises(ValueError, match="'ahead'"):
        floor_of(graph, result, [5], 4, ahead=ahead)


def test_full_floor_refuses_unknown_parts(graph):
    result = sample(graph, [0, 3], [5], 4)
    with pytest.raises(ValueError, match="'parts'"):
        floor_of(graph, result, [5], 4, parts="none")


def test_full_floor_refuses_another_calls_result(graph):
    # Tables sized for a result of one pick per entry cannot hold fifteen: an error, not a hang.
    result = sample(graph, [7, 9], [1, 1], 4)
    with pytest.raises(ValueError, match="not this call's"):
        floor_of(graph, result, [40, 40], 4)
