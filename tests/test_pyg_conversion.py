"""Conversion of a HeteroData: the edge order for every range of times and counts, and one
conversion shared by every sampler of an unchanged graph (a changed one is converted anew)."""

import gc
import weakref

import numpy as np
import pytest
import torch

import nexagra_pyg
from nexagra_pyg.conversion import (
    _entries,
    _order_by_destination,
    graph_of,
    is_plain_int64,
    to_int64_numpy,
)
from tests.test_pyg_batches import CITES, WRITES, small_graph
from tests.test_pyg_sampler_modes import heterogeneous, homogeneous

INT64 = np.iinfo(np.int64)


def edge_times(kind, size, gen):
    """Per-edge source times, drawn so that each sorting path of the conversion is taken."""
    if kind == "none":
        return None
    if kind == "few distinct":  # ties everywhere; one combined key
        return gen.integers(0, 4, size)
    if kind == "negative seconds":
        return gen.integers(-(10**9), 10**9, size)
    if kind == "wide":  # destination and time do not fit one key: two passes
        return gen.integers(0, 2 * 10**16, size)
    if kind == "wider":  # a time and a position do not fit one key
        return gen.integers(-(2**61), 2**61, size)
    if kind == "int64 extremes":  # the span itself exceeds int64
        times = gen.choice([INT64.min, INT64.min + 1, -1, 0, 1, INT64.max - 1, INT64.max], size)
        return times.astype(np.int64)
    raise AssertionError(kind)


@pytest.mark.parametrize(
    "kind", ["none", "few distinct", "negative seconds", "wide", "wider", "int64 extremes"]
)
@pytest.mark.parametrize(
    "num_dst, size", [(7, 200), (1, 50), (300, 40), (2**60, 60), (5, 0)], ids=str
)
def test_edge_order_is_stable_by_destination_then_source_time(kind, num_dst, size):
    gen = np.random.default_rng(size + num_dst % 1000)
    dst = gen.integers(0, min(num_dst, 10), size)  # few destinations: ties in destination
    src_time = edge_times(kind, size, gen)
    order = _order_by_destination(dst, src_time, num_dst)
    if src_time is None:
        expected = np.argsort(dst, kind="stable")
    else:
        expected = np.lexsort((src_time, dst))  # stable: ties keep the input order
    assert order.dtype == np.int64
    np.testing.assert_array_equal(order, expected)


def test_conversion_does_not_depend_on_torchs_thread_count():
    data = small_graph(num_writes=3000, num_cites=4000, num_papers=700)
    threads = torch.get_num_threads()
    try:
        torch.set_num_threads(1)
        one = nexagra_pyg.convert(data, "time")
        torch.set_num_threads(4)
        four = nexagra_pyg.convert(data, "time")
    finally:
        torch.set_num_threads(threads)
    for key in one.keys:
        np.testing.assert_array_equal(one.row[key], four.row[key])
        np.testing.assert_array_equal(one.colptr[key], four.colptr[key])


@pytest.mark.parametrize("huge_pages", [True, False])
def test_conversion_leaves_numpys_huge_page_setting_as_it_was(huge_pages):
    from nexagra_pyg.conversion import _set_madvise_hugepage

    assert _set_madvise_hugepage is not None
    data = small_graph()
    before = _set_madvise_hugepage(huge_pages)
    try:
        nexagra_pyg.convert(data, "time")
        nexagra_pyg.convert(data)
        assert _set_madvise_hugepage(huge_pages) is huge_pages
    finally:
        _set_madvise_hugepage(before)


def loader(data, time_attr="time"):
    return nexagra_pyg.NeighborLoader(
        data, num_neighbors=[2, 2], input_nodes="paper", time_attr=time_attr, batch_size=4
    )


def test_samplers_and_loaders_of_one_graph_share_one_conversion():
    data = small_graph()
    train, val = loader(data), loader(data)
    sampler = nexagra_pyg.NeighborSampler(data, [1], time_attr="time")
    graph = train.node_sampler.graph
    assert val.node_sampler.graph is graph and sampler.graph is graph
    for key in graph.keys:
        assert val.node_sampler.graph.row[key] is graph.row[key]
        assert val.node_sampler.graph.colptr[key] is graph.colptr[key]
    # Another time attribute is another sort order: its own conversion, shared in turn.
    untimed = loader(data, time_attr=None).node_sampler.graph
    assert untimed is not graph
    assert loader(data, time_attr=None).node_sampler.graph is untimed
    assert loader(data).node_sampler.graph is graph
    # Attributes the conversion does not read may change.
    data["paper"].x = torch.zeros(data["paper"].num_nodes, 2)
    data[WRITES].weight = torch.ones(data[WRITES].num_edges)
    assert loader(data).node_sampler.graph is graph


def replace_edge_index(data):
    data[CITES].edge_index = data[CITES].edge_index.flip(0).clone()


def write_edge_index(data):
    data[CITES].edge_index[0, :5] = 0


def write_edge_index_through_a_view(data):
    data[CITES].edge_index[1].fill_(3)


def replace_time(data):
    data["paper"].time = torch.flip(data["paper"].time, [0])


def write_time(data):
    data["author"].time.mul_(-1)


def drop_time(data):
    del data["author"].time


def add_time(data):
    data["venue"].num_nodes = 3
    data["venue"].time = torch.arange(3)


def change_node_count(data):
    data["author"].num_nodes = data["author"].num_nodes + 5
    del data["author"].x, data["author"].y, data["author"].time


def share_memory(data):
    data.share_memory_()  # moves every tensor's storage


def add_edge_type(data):
    data["author", "knows", "author"].edge_index = torch.tensor([[0, 1], [1, 2]])


@pytest.mark.parametrize(
    "change",
    [
        replace_edge_index,
        write_edge_index,
        write_edge_index_through_a_view,
        replace_time,
        write_time,
        drop_time,
        add_time,
        change_node_count,
        add_edge_type,
        share_memory,
    ],
)
def test_a_changed_graph_is_converted_anew(change):
    data = small_graph()
    graph = loader(data).node_sampler.graph
    change(data)
    fresh = loader(data).node_sampler.graph
    assert fresh is not graph
    expected = nexagra_pyg.convert(data, "time")
    assert fresh.num_nodes == expected.num_nodes
    assert fresh.keys == expected.keys
    for key in expected.keys:
        np.testing.assert_array_equal(fresh.row[key], expected.row[key])
        np.testing.assert_array_equal(fresh.colptr[key], expected.colptr[key])
    for node_type, times in expected.node_time.items():
        np.testing.assert_array_equal(fresh.node_time[node_type], times)
    assert fresh.node_time.keys() == expected.node_time.keys()
    # The fresh conversion is the one shared from now on.
    assert loader(data).node_sampler.graph is fresh


def test_the_cache_keeps_neither_graph_nor_conversion_alive():
    data = small_graph()
    first = loader(data)
    converted = weakref.ref(first.node_sampler.graph)
    del first
    gc.collect()
    assert converted() is None, "the conversion outlived every sampler"
    # With the conversion gone, the next loader converts again.
    second = loader(data)
    assert second.node_sampler.graph is not None
    ident, graph_ref = id(data), weakref.ref(data)
    del data, second
    gc.collect()
    assert graph_ref() is None, "the cache kept the graph alive"
    assert ident not in _entries


def test_an_opened_graph_written_in_place_is_converted_anew(tmp_path):
    data = small_graph()
    nexagra_pyg.save_graph(data, tmp_path / "graph", time_attr="time")
    opened = nexagra_pyg.open_graph(tmp_path / "graph")
    graph = graph_of(opened, "time")
    assert graph.directory is not None
    opened[CITES].edge_index[0, 0] = (opened[CITES].edge_index[0, 0] + 1) % 14
    fresh = graph_of(opened, "time")
    assert fresh is not graph and fresh.directory is None
    expected = nexagra_pyg.convert(opened, "time")
    for key in expected.keys:
        np.testing.assert_array_equal(fresh.row[key], expected.row[key])


def edge_sampler(data):
    return nexagra_pyg.NeighborSampler(data, [2], time_attr="when", weight_attr="weight")


def write_weight(data):
    data[CITES].weight[0] = 7.0


def replace_weight(data):
    data[WRITES].weight = data[WRITES].weight.clone()


def drop_weight(data):
    del data[WRITES].weight


def write_edge_time(data):
    data[CITES].when.add_(1)


def add_edge_time(data):
    data["author", "knows", "author"].edge_index = torch.tensor([[0, 1], [1, 2]])
    data["author", "knows", "author"].when = torch.tensor([3, 4])


@pytest.mark.parametrize(
    "change", [write_weight, replace_weight, drop_weight, write_edge_time, add_edge_time]
)
def test_changed_weights_or_edge_times_are_converted_anew(change):
    data = heterogeneous()
    graph = edge_sampler(data).graph
    assert edge_sampler(data).graph is graph
    assert nexagra_pyg.NeighborSampler(data, [2], time_attr="when").graph is not graph
    change(data)
    fresh = edge_sampler(data).graph
    assert fresh is not graph and edge_sampler(data).graph is fresh
    expected = nexagra_pyg.convert(data, "when", "weight")
    assert fresh.keys == expected.keys and fresh.time_level == "edge"
    for name in ("row", "colptr", "edge_id", "edge_time", "edge_weight"):
        ours, theirs = getattr(fresh, name), getattr(expected, name)
        assert ours.keys() == theirs.keys(), name
        for key in theirs:
            np.testing.assert_array_equal(ours[key], theirs[key])


def test_a_data_graph_is_converted_once_per_settings():
    data = homogeneous()
    plain = nexagra_pyg.NeighborSampler(data, [2]).graph
    assert nexagra_pyg.NeighborSampler(data, [3, 1]).graph is plain and not plain.is_hetero
    weighted = nexagra_pyg.NeighborSampler(data, [2], weight_attr="weight").graph
    assert weighted is not plain and weighted.weight_attr == "weight"
    data.weight = data.weight.clone()
    assert nexagra_pyg.NeighborSampler(data, [2], weight_attr="weight").graph is not weighted
    assert nexagra_pyg.NeighborSampler(data, [2]).graph is plain


def test_edges_are_ordered_by_destination_then_edge_time_keeping_their_ids():
    data = homogeneous()
    graph = nexagra_pyg.convert(data, "when", "weight")
    key = graph.keys[0]
    ids = graph.edge_id[key]
    np.testing.assert_array_equal(np.sort(ids), np.arange(data.num_edges))
    src, dst = data.edge_index.numpy()
    np.testing.assert_array_equal(graph.row[key], src[ids])
    np.testing.assert_array_equal(graph.edge_time[key], data.when.numpy()[ids])
    np.testing.assert_array_equal(graph.edge_weight[key], data.weight.numpy()[ids])
    order = np.lexsort((np.arange(data.num_edges), data.when.numpy(), dst))
    np.testing.assert_array_equal(ids, order)
    # Already in that order: the sort is skipped, the ids are the positions.
    data.edge_index = data.edge_index[:, torch.from_numpy(order)]
    data.when = data.when[torch.from_numpy(order)]
    data.weight = data.weight[torch.from_numpy(order)]
    again = nexagra_pyg.convert(data, "when", is_sorted=True)
    np.testing.assert_array_equal(again.edge_id[key], np.arange(data.num_edges))


_IDS = torch.arange(12, dtype=torch.int64)


@pytest.mark.parametrize(
    "value, plain, one_dimensional",
    [
        (_IDS, True, True),
        (_IDS.view(3, 4), True, False),
        (_IDS[::2], False, False),  # strided
        (_IDS.view(3, 4).t(), False, False),
        (_IDS[3], False, False),  # 0-D
        (_IDS.to(torch.int32), False, False),
        (torch.nn.Parameter(_IDS, requires_grad=False), False, False),  # a subclass
        (torch.empty(4, dtype=torch.int64, device="meta"), False, False),
        (_IDS.numpy(), False, False),
        ([0, 1, 2], False, False),
    ],
)
def test_plain_int64_tensors_are_the_ones_read_in_place(value, plain, one_dimensional):
    assert is_plain_int64(value) is plain
    assert is_plain_int64(value, 1) is one_dimensional
    if isinstance(value, torch.Tensor) and value.device.type == "cpu":
        array = to_int64_numpy(value)
        assert array.flags.c_contiguous and array.dtype == np.int64
        assert np.array_equal(array, value.detach().to(torch.int64).numpy().reshape(array.shape))
        if plain:  # read in place
            assert np.shares_memory(array, value.numpy())
