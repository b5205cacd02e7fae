"""Mini-batches of nexagra_pyg against expectations derived from the edge lists: node and
edge sets per seed, per-hop counts, features equal to the source rows, no node later than
its seed, and the random fan-out's choices."""

from collections import Counter

import numpy as np
import pytest
import torch
from torch_geometric.data import HeteroData

import nexagra_pyg
from tests.helpers.pyg_reference import sample_seed

WRITES = ("author", "writes", "paper")
WRITTEN_BY = ("paper", "written_by", "author")
CITES = ("paper", "cites", "paper")


def small_graph(seed=0, num_authors=9, num_papers=14, num_writes=30, num_cites=35):
    """Authors write papers, papers cite papers; times with ties, parallel edges included."""
    gen = torch.Generator().manual_seed(seed)
    data = HeteroData()
    data["author"].x = torch.randn(num_authors, 3, generator=gen)
    data["author"].time = torch.randint(0, 6, (num_authors,), generator=gen)
    data["author"].y = torch.arange(num_authors) % 2
    data["paper"].x = torch.randn(num_papers, 4, generator=gen)
    data["paper"].time = torch.randint(0, 8, (num_papers,), generator=gen, dtype=torch.int32)
    data["paper"].label = torch.randint(0, 3, (num_papers,), generator=gen)
    writes = torch.stack(
        [
            torch.randint(0, num_authors, (num_writes,), generator=gen),
            torch.randint(0, num_papers, (num_writes,), generator=gen),
        ]
    )
    data[WRITES].edge_index = writes
    data[WRITTEN_BY].edge_index = writes.flip(0)
    data[CITES].edge_index = torch.randint(0, num_papers, (2, num_cites), generator=gen)
    return data


def batch_parts(batch, data):
    """Per seed: hop of each reached (type, global id), and the edge multiset."""
    reached, edges = {}, Counter()
    for node_type in batch.node_types:
        store = batch[node_type]
        hops = np.repeat(np.arange(len(store.num_sampled_nodes)), store.num_sampled_nodes)
        assert len(hops) == store.n_id.numel() == store.batch.numel()
        for seed, node, hop in zip(store.batch.tolist(), store.n_id.tolist(), hops, strict=True):
            key = (seed, node_type, node)
            assert key not in reached, f"{key} sampled twice"
            reached[key] = int(hop)
    for edge_type in batch.edge_types:
        store = batch[edge_type]
        src_type, _, dst_type = edge_type
        src, dst = store.edge_index
        counts = store.num_sampled_edges
        assert sum(counts) == src.numel()
        hops = np.repeat(np.arange(1, len(counts) + 1), counts)
        for s, d, hop in zip(src.tolist(), dst.tolist(), hops, strict=True):
            seed = int(batch[src_type].batch[s])
            assert seed == int(batch[dst_type].batch[d]), "an edge joins two seeds"
            edges[
                (seed, edge_type, int(batch[src_type].n_id[s]), int(batch[dst_type].n_id[d]), hop)
            ] += 1
    return reached, edges


def expected_parts(data, seed_type, seeds, times, fanouts, windows, time_attr):
    reached, edges = {}, Counter()
    for b, seed in enumerate(seeds):
        t = None if times is None else times[b]
        if t is None and time_attr is not None:
            t = int(data[seed_type][time_attr][seed])
        seed_reached, seed_edges = sample_seed(
            data, seed_type, seed, t, fanouts, windows, time_attr
        )
        for (node_type, node), hop in seed_reached.items():
            reached[(b, node_type, node)] = hop
        for edge_type, s, d, hop in seed_edges:
            edges[(b, edge_type, s, d, hop)] += 1
    return reached, edges


def check_features(batch, data):
    for node_type in batch.node_types:
        n_id = batch[node_type].n_id
        for key, value in data[node_type].items():
            assert torch.equal(batch[node_type][key], value[n_id]), (node_type, key)


def check_no_future(batch, data, time_attr, seed_type):
    """Every node reached in a hop (seeds themselves aside) is not later than its seed."""
    seed_time = batch[seed_type].seed_time
    for node_type in batch.node_types:
        if time_attr in data[node_type]:
            store = batch[node_type]
            reached = slice(store.num_sampled_nodes[0], None)
            times = data[node_type][time_attr][store.n_id[reached]]
            assert torch.all(times <= seed_time[store.batch[reached]]), node_type


CASES = [
    # (id, num_neighbors, time_windows, seed type, seeds, seed times)
    ("latest-k, 3 hops", [2, 2, 1], None, "paper", [0, 3, 3, 7, 13], [5, 2, 7, 7, 4]),
    ("all neighbours, 2 hops", [-1, -1], None, "author", [0, 1, 8], [9, 3, 5]),
    (
        "per edge type, a hop with nothing",
        {WRITES: [3, 0], WRITTEN_BY: [1, 2], CITES: [-1, 1]},
        None,
        "paper",
        [1, 2, 5, 9],
        [6, 6, 3, 8],
    ),
    (
        "time windows beside fan-outs",
        {WRITES: [2, 2], WRITTEN_BY: [-1, 0]},
        {CITES: [(-3, 0), (None, -1)]},
        "paper",
        [0, 4, 6, 10, 11],
        [7, 7, 5, 3, 8],
    ),
    ("seeds at their own times", [3, 3], None, "paper", [0, 1, 2, 3, 12], None),
]


@pytest.mark.parametrize(
    "num_neighbors, windows, seed_type, seeds, times",
    [case[1:] for case in CASES],
    ids=[case[0] for case in CASES],
)
def test_batches_match_the_edge_list_reference(num_neighbors, windows, seed_type, seeds, times):
    data = small_graph()
    input_time = None if times is None else torch.tensor(times)
    loader = nexagra_pyg.NeighborLoader(
        data,
        num_neighbors,
        input_nodes=(seed_type, torch.tensor(seeds)),
        input_time=input_time,
        time_attr="time",
        time_windows=windows,
        batch_size=len(seeds),
        temporal_strategy="last",
        disjoint=True,
    )
    (batch,) = list(loader)
    if isinstance(num_neighbors, list):
        fanouts = {et: num_neighbors for et in data.edge_types if et not in (windows or {})}
    else:
        fanouts = num_neighbors
    expected = expected_parts(data, seed_type, seeds, times, fanouts, windows or {}, "time")
    assert len(expected[1]) > len(seeds), "the case samples too little to show anything"
    assert batch_parts(batch, data) == expected
    check_features(batch, data)
    store = batch[seed_type]
    assert store.batch_size == len(seeds)
    assert store.input_id.tolist() == list(range(len(seeds)))
    assert store.n_id[: len(seeds)].tolist() == seeds
    if times is None:
        assert "seed_time" not in store
        store.seed_time = data[seed_type].time[torch.tensor(seeds)]
    else:
        assert store.seed_time.tolist() == times
    check_no_future(batch, data, "time", seed_type)


def test_random_fanout_takes_distinct_real_neighbours():
    data = small_graph(num_writes=60)
    data[WRITES].edge_index = torch.unique(data[WRITES].edge_index, dim=1)
    data[WRITTEN_BY].edge_index = data[WRITES].edge_index.flip(0)
    data[CITES].edge_index = torch.unique(data[CITES].edge_index, dim=1)
    k = 2
    loader = nexagra_pyg.NeighborLoader(
        data, [k, k], input_nodes="paper", batch_size=5, seed=7, disjoint=True
    )
    for batch in loader:
        for edge_type in data.edge_types:
            graph_edges = set(map(tuple, data[edge_type].edge_index.t().tolist()))
            src_type, _, dst_type = edge_type
            src, dst = batch[edge_type].edge_index
            picked = {}
            for s, d in zip(src.tolist(), dst.tolist(), strict=True):
                pair = (int(batch[src_type].n_id[s]), int(batch[dst_type].n_id[d]))
                assert pair in graph_edges
                picked.setdefault(d, []).append(pair[0])
            degree = Counter(dst_id for _, dst_id in graph_edges)
            for d, sources in picked.items():
                assert len(set(sources)) == len(sources)
                assert len(sources) == min(k, degree[int(batch[dst_type].n_id[d])])
        check_features(batch, data)


def test_converted_columns_are_sorted_by_destination_then_source_time():
    data = small_graph()
    graph = nexagra_pyg.convert(data, "time")
    for edge_type in data.edge_types:
        key = nexagra_pyg.edge_type_key(edge_type)
        src, dst = data[edge_type].edge_index.tolist()
        src_time = data[edge_type[0]].time.tolist()
        expected = sorted(range(len(src)), key=lambda j: (dst[j], src_time[src[j]], j))
        assert graph.row[key].tolist() == [src[j] for j in expected]
        counts = np.bincount(dst, minlength=data[edge_type[2]].num_nodes)
        assert graph.colptr[key].tolist() == [0, *np.cumsum(counts).tolist()]
    assert set(graph.node_time) == {"author", "paper"}
    assert graph.node_time["paper"].dtype == np.int64


def test_graph_without_times_and_node_type_without_edges():
    data = small_graph()
    data["venue"].x = torch.randn(4, 2)
    del data["author"].time
    loader = nexagra_pyg.NeighborLoader(
        data, [-1], input_nodes=("venue", torch.tensor([1, 3])), batch_size=2
    )
    (batch,) = list(loader)
    assert batch["venue"].n_id.tolist() == [1, 3]
    assert batch["paper"].num_sampled_nodes == [0, 0]
    assert all(batch[et].edge_index.shape == (2, 0) for et in data.edge_types)
    assert batch["author"].x.shape == (0, 3)


def test_trim_to_layer_on_a_batch():
    from torch_geometric.utils import trim_to_layer

    data = small_graph()
    loader = nexagra_pyg.NeighborLoader(
        data,
        [2, 2, 2],
        input_nodes="paper",
        time_attr="time",
        temporal_strategy="last",
        batch_size=4,
    )
    batch = next(iter(loader))
    x, edges = batch.x_dict, batch.edge_index_dict
    nodes, edge_counts = batch.num_sampled_nodes_dict, batch.num_sampled_edges_dict
    for layer in range(3):
        x, edges, _ = trim_to_layer(layer, nodes, edge_counts, x, edges)
        for node_type, h in x.items():
            assert h.size(0) == sum(nodes[node_type][: 4 - layer])
        for (src_type, _, dst_type), index in edges.items():
            assert index.size(1) == sum(edge_counts[(src_type, _, dst_type)][: 3 - layer])
            if index.numel():
                assert int(index[0].max()) < x[src_type].size(0)
                assert int(index[1].max()) < x[dst_type].size(0)
