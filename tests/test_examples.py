"""The recipes in examples/ run and do what they say."""

import importlib
from pathlib import Path

import numpy as np
import pytest

import nexagra
from examples import scale_out, tables_to_csc, training_batches
from tests.helpers.reference_sampler import ReferenceSampler


@pytest.mark.parametrize("name", ["tables_to_csc", "training_batches", "scale_out"])
def test_example_main_runs(name, capsys):
    importlib.import_module(f"examples.{name}").main()
    assert capsys.readouterr().out


# ----- tables_to_csc -------------------------------------------------------------------


def brute_force_csc(src, dst, num_dst, src_time):
    colptr, row = [0], []
    for v in range(num_dst):
        edges = [j for j in range(len(dst)) if dst[j] == v]
        if src_time is not None:
            edges.sort(key=lambda j: src_time[j])  # stable: ties keep input order
        row.extend(src[j] for j in edges)
        colptr.append(len(row))
    return colptr, row


@pytest.mark.parametrize("timed", [False, True])
def test_to_csc_matches_brute_force(timed):
    rng = np.random.default_rng(7)
    for _ in range(60):
        num_src, num_dst = rng.integers(1, 6, 2)
        num_edges = int(rng.integers(0, 15))
        src = rng.integers(0, num_src, num_edges)
        dst = rng.integers(0, num_dst, num_edges)
        src_time = rng.integers(-3, 3, num_edges) if timed else None
        colptr, row = tables_to_csc.to_csc(src, dst, int(num_dst), src_time)
        assert colptr.dtype == row.dtype == np.int64
        assert row.flags.c_contiguous and colptr.flags.c_contiguous
        assert (colptr.tolist(), row.tolist()) == brute_force_csc(src, dst, num_dst, src_time)


@pytest.mark.parametrize(
    "src, dst, num_dst, src_time",
    [
        ([0, 1], [0, 2], 2, None),  # destination beyond num_dst
        ([0, 1], [-1, 0], 2, None),
        ([0, 1], [0], 2, None),
        ([0, 1], [0, 1], 2, [5]),
    ],
)
def test_to_csc_refuses_bad_edges(src, dst, num_dst, src_time):
    with pytest.raises(ValueError):
        tables_to_csc.to_csc(src, dst, num_dst, src_time)


def random_temporal_graph(rng, num_a, num_b, num_edges):
    """Random a -> b and b -> a edges built with to_csc from node times."""
    node_time = {
        "a": rng.integers(0, 20, num_a).astype(np.int64),
        "b": rng.integers(0, 20, num_b).astype(np.int64),
    }
    src = rng.integers(0, num_a, num_edges)
    dst = rng.integers(0, num_b, num_edges)
    colptr, row = {}, {}
    for key, s, d, s_type, n in (
        ("a__to__b", src, dst, "a", num_b),
        ("b__back__a", dst, src, "b", num_a),
    ):
        colptr[key], row[key] = tables_to_csc.to_csc(s, d, n, node_time[s_type][s])
    edge_types = [("a", "to", "b"), ("b", "back", "a")]
    return ["a", "b"], edge_types, colptr, row, node_time


def assert_same_result(got, want):
    assert len(got) == len(want) == 6
    for got_dict, want_dict in zip(got, want, strict=True):
        assert list(got_dict) == list(want_dict)
        for key in want_dict:
            np.testing.assert_array_equal(got_dict[key], want_dict[key], err_msg=key)


@pytest.mark.parametrize("mode", ["fanout", "window"])
def test_to_csc_output_is_accepted_by_temporal_sampling(mode):
    rng = np.random.default_rng(11)
    for _ in range(10):
        graph = random_temporal_graph(rng, 8, 6, 40)
        keys = ["a__to__b", "b__back__a"]
        if mode == "fanout":
            fanout = {key: np.array([2, -1], dtype=np.int64) for key in keys}
            windows = {}
        else:
            fanout = {}
            windows = {key: np.array([[-5, 0], [-10, 3]], dtype=np.int64) for key in keys}
        seeds = np.arange(6, dtype=np.int64)
        times = rng.integers(0, 20, 6).astype(np.int64)
        got = nexagra.NeighborSampler(*graph).sample(fanout, windows, "b", seeds, times)
        want = ReferenceSampler(*graph).sample(fanout, windows, "b", seeds, times)
        assert_same_result(got, want)


def test_key_to_index_maps_foreign_keys_and_refuses_unknown_values():
    keys = np.array([40, 10, 30])
    np.testing.assert_array_equal(tables_to_csc.key_to_index(keys, [30, 40, 30, 10]), [2, 0, 2, 1])
    for missing in ([20], [50], [5]):
        with pytest.raises(KeyError):
            tables_to_csc.key_to_index(keys, missing)
    with pytest.raises(KeyError):
        tables_to_csc.key_to_index([], [1])


def test_foreign_key_becomes_both_directions():
    tables = tables_to_csc.example_tables()
    node_types, edge_types, colptr, row, node_time = tables_to_csc.build_graph(tables)
    orders, customers = tables["orders"], tables["customers"]
    customer_of = [
        list(customers["customer_id"]).index(c) for c in orders["customer_id"]
    ]  # order i -> customer node
    forward, backward = "orders__placed_by__customers", "customers__rev_placed_by__orders"
    assert ("orders", "placed_by", "customers") in edge_types
    assert ("customers", "rev_placed_by", "orders") in edge_types
    for c in range(len(customers["customer_id"])):
        children = row[forward][colptr[forward][c] : colptr[forward][c + 1]]
        assert sorted(children) == [i for i, cc in enumerate(customer_of) if cc == c]
        # sorted by order time within the customer's slice
        assert np.all(np.diff(node_time["orders"][children]) >= 0)
    assert len(colptr[backward]) == len(orders["order_id"]) + 1
    for i, c in enumerate(customer_of):
        assert row[backward][colptr[backward][i] : colptr[backward][i + 1]].tolist() == [c]
    # The sampler takes the graph as it is.
    nexagra.NeighborSampler(node_types, edge_types, colptr, row, node_time)


# ----- training_batches ----------------------------------------------------------------


def csc_edges(colptr, row):
    """Set of (source id, destination id) pairs of one edge type."""
    return {
        (int(row[p]), v) for v in range(len(colptr) - 1) for p in range(colptr[v], colptr[v + 1])
    }


@pytest.fixture(params=["temporal", "random"])
def sampled_batch(request):
    rng = np.random.default_rng(3)
    graph = random_temporal_graph(rng, 12, 9, 70)
    node_types, edge_types, colptr, row, node_time = graph
    if request.param == "random":
        node_time = {}
    sampler = nexagra.NeighborSampler(node_types, edge_types, colptr, row, node_time)
    seeds = np.array([0, 4, 4, 8], dtype=np.int64)
    fanout = np.array([3, 2, 2], dtype=np.int64)
    result = sampler.sample(
        {"a__to__b": fanout, "b__back__a": fanout}, {}, "b", seeds, np.full(4, 15, dtype=np.int64)
    )
    batch = training_batches.to_batch(result, edge_types, len(seeds))
    return graph, seeds, result, batch


def test_batch_edges_are_graph_edges_within_one_seed(sampled_batch):
    (node_types, edge_types, colptr, row, _), _, result, batch = sampled_batch
    total = 0
    for src_type, rel, dst_type in edge_types:
        key = f"{src_type}__{rel}__{dst_type}"
        src, dst = batch.edge_index[key]
        assert batch.edge_index[key].shape == (2, len(result[0][key]))
        np.testing.assert_array_equal(
            batch.node_seed[src_type][src], batch.node_seed[dst_type][dst]
        )
        src_ids, dst_ids = batch.edge_ends[key]
        np.testing.assert_array_equal(src_ids, batch.node_ids[src_type][src])
        assert set(zip(src_ids.tolist(), dst_ids.tolist(), strict=True)) <= csc_edges(
            colptr[key], row[key]
        )
        total += len(src)
    assert total > 0


def test_split_by_seed_gives_each_seed_its_own_graph(sampled_batch):
    (_, edge_types, _, _, _), seeds, _, batch = sampled_batch
    graphs = training_batches.split_by_seed(batch, edge_types)
    assert len(graphs) == len(seeds)
    for b, graph in enumerate(graphs):
        assert graph.node_ids["b"][0] == seeds[b]  # the seed is node 0 of its type
        for node_type, ids in graph.node_ids.items():
            in_seed = batch.node_seed[node_type] == b
            np.testing.assert_array_equal(ids, batch.node_ids[node_type][in_seed])
        for src_type, rel, dst_type in edge_types:
            key = f"{src_type}__{rel}__{dst_type}"
            src, dst = graph.edge_index[key]
            ends = batch.edge_ends[key][:, batch.node_seed[src_type][batch.edge_index[key][0]] == b]
            # Seed-local indices give back the same global ids, in the same order.
            np.testing.assert_array_equal(graph.node_ids[src_type][src], ends[0])
            np.testing.assert_array_equal(graph.node_ids[dst_type][dst], ends[1])
    for key in batch.edge_index:
        assert sum(g.edge_index[key].shape[1] for g in graphs) == batch.edge_index[key].shape[1]


# ----- scale_out -----------------------------------------------------------------------


@pytest.fixture(scope="module")
def saved_graphs(tmp_path_factory):
    """A temporal graph and the same graph without times (random picks), saved once."""
    graph = scale_out.random_graph(400, 120, 3000, seed=5)
    temporal = tmp_path_factory.mktemp("temporal")
    untimed = tmp_path_factory.mktemp("untimed")
    scale_out.save_graph(temporal, graph)
    scale_out.save_graph(untimed, (*graph[:4], {}))
    return temporal, untimed


def sample_in_process(directory, seeds, times, fanout, base_seed, chunk_size):
    scale_out.init_worker(str(directory))
    return [
        scale_out.sample_chunk(
            chunk, base_seed, fanout, "user", part, times[chunk * chunk_size :][: len(part)]
        )[1:]
        for chunk, part in scale_out.chunks(seeds, chunk_size)
    ]


def assert_same_parts(got, want):
    assert len(got) == len(want)
    for (got_nodes, got_batches), (want_nodes, want_batches) in zip(got, want, strict=True):
        for key in want_nodes:
            np.testing.assert_array_equal(got_nodes[key], want_nodes[key])
            np.testing.assert_array_equal(got_batches[key], want_batches[key])


@pytest.mark.parametrize("kind", [0, 1], ids=["temporal", "untimed"])
def test_parallel_sampling_is_reproducible_whatever_the_worker_count(saved_graphs, kind):
    directory = saved_graphs[kind]
    seeds = np.arange(300, dtype=np.int64)
    times = np.full(300, 600, dtype=np.int64)
    run = dict(fanout=[4, 3], base_seed=9, chunk_size=64)
    one = scale_out.sample_in_parallel(directory, "user", seeds, times, workers=1, **run)
    three = scale_out.sample_in_parallel(directory, "user", seeds, times, workers=3, **run)
    assert_same_parts(three, one)
    assert_same_parts(one, sample_in_process(directory, seeds, times, **run))


def test_base_seed_changes_random_picks(saved_graphs):
    seeds = np.arange(100, dtype=np.int64)
    times = np.zeros(0, dtype=np.int64)
    first, second = (
        sample_in_process(saved_graphs[1], seeds, times, [3, 3], base_seed, 100)
        for base_seed in (1, 2)
    )
    assert not np.array_equal(first[0][0]["item"], second[0][0]["item"])


def test_sampler_reads_read_only_memory_maps_in_place(saved_graphs):
    directory = saved_graphs[1]
    node_types, edge_types, colptr, row, node_time = scale_out.open_graph(directory)
    key = "item__rated_by__user"
    assert isinstance(row[key], np.memmap) and not row[key].flags.writeable
    sampler = nexagra.NeighborSampler(node_types, edge_types, colptr, row, node_time)
    fanout = {"user__rates__item": np.zeros(1, dtype=np.int64), key: np.array([-1])}
    first = int(colptr[key][0])
    assert colptr[key][1] > first  # user 0 has a neighbour

    def neighbours_of_user_0():
        rows, _, nodes, _, _, _ = sampler.sample(
            fanout, {}, "user", np.zeros(1, np.int64), np.zeros(0, np.int64)
        )
        return nodes["item"][rows[key]].tolist()

    before = neighbours_of_user_0()
    position = edge_types.index(("item", "rated_by", "user"))
    writer = np.load(Path(directory) / f"row.{position}.npy", mmap_mode="r+")
    old = int(writer[first])
    try:
        writer[first] = 119 if old != 119 else 118
        writer.flush()
        # The change written through another mapping of the file is seen: nothing was copied.
        assert neighbours_of_user_0() == [int(writer[first]), *before[1:]]
    finally:
        writer[first] = old
        writer.flush()
