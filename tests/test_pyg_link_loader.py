"""LinkNeighborLoader and NeighborSampler.sample_from_edges against PyG's link contract:
seed edges and negatives through n_id, labels and times, per-seed subgraphs, temporal
safety, edge ids, and reproducible draws."""

from __future__ import annotations

import inspect
from collections import Counter

import pytest
import torch
from torch_geometric.data import Data, HeteroData
from torch_geometric.loader import LinkLoader
from torch_geometric.sampler import EdgeSamplerInput, NegativeSampling

import nexagra_pyg
from tests.helpers.link_reference import (
    EDGE,
    NODE,
    LinkSeeds,
    batch_nodes,
    check_labels,
    expected_shared_nodes,
    expected_subgraphs,
    link_ends,
    negatives_of,
    seed_list,
    store,
)

# PyG 2.5 on weighs each end (src_weight / dst_weight); PyG 2.4 has one weight for both.
WEIGHTED_NEGATIVES = "dst_weight" in inspect.signature(NegativeSampling).parameters
ONE_WEIGHT_NEGATIVES = "weight" in inspect.signature(NegativeSampling).parameters

BUYS = ("user", "buys", "item")
FOLLOWS = ("user", "follows", "user")


def homogeneous_graph(num_nodes: int = 30, num_edges: int = 70) -> Data:
    g = torch.Generator().manual_seed(0)
    data = Data(edge_index=torch.randint(num_nodes, (2, num_edges), generator=g))
    data.num_nodes = num_nodes
    data.x = torch.arange(num_nodes, dtype=torch.float).view(-1, 1)
    data.edge_attr = torch.arange(num_edges, dtype=torch.float)
    data.time = torch.randint(0, 20, (num_nodes,), generator=g)
    return data


def hetero_graph() -> HeteroData:
    g = torch.Generator().manual_seed(1)
    data = HeteroData()
    for node_type, count in (("user", 20), ("item", 15)):
        data[node_type].x = torch.arange(count, dtype=torch.float).view(-1, 1)
        data[node_type].time = torch.randint(0, 20, (count,), generator=g)
    buys = torch.stack(
        [torch.randint(20, (50,), generator=g), torch.randint(15, (50,), generator=g)]
    )
    data[BUYS].edge_index = buys
    data["item", "rev_buys", "user"].edge_index = buys.flip(0)
    data[FOLLOWS].edge_index = torch.randint(20, (2, 30), generator=g)
    for edge_type in data.edge_types:
        count = data[edge_type].edge_index.size(1)
        data[edge_type].edge_attr = torch.arange(count, dtype=torch.float)
    return data


GRAPHS = {
    "homogeneous": (homogeneous_graph, None),
    "two end types": (hetero_graph, BUYS),
    "one end type": (hetero_graph, FOLLOWS),
}
NUM_SEEDS, BATCH_SIZE = 7, 4


def seed_edges(data, edge_type):
    """The first NUM_SEEDS edges of the type, with times from 5 to 24."""
    index = (data.edge_index if edge_type is None else data[edge_type].edge_index)[:, :NUM_SEEDS]
    time = torch.randint(5, 25, (NUM_SEEDS,), generator=torch.Generator().manual_seed(2))
    return index, time


def loader_for(data, edge_type, mode, neg, **kwargs):
    index, time = seed_edges(data, edge_type)
    temporal = mode == "temporal"
    return nexagra_pyg.LinkNeighborLoader(
        data,
        num_neighbors=[2, 2] if temporal else [-1, -1],
        edge_label_index=index if edge_type is None else (edge_type, index),
        edge_label_time=time if temporal else None,
        time_attr="time" if temporal else None,
        temporal_strategy="last",
        disjoint=mode != "shared",
        neg_sampling=None if neg is None else NegativeSampling(*neg),
        batch_size=BATCH_SIZE,
        **kwargs,
    )


def seeds_of_batch(data, edge_type, mode, neg, first, label=None) -> LinkSeeds:
    index, time = seed_edges(data, edge_type)
    rows = slice(first, first + BATCH_SIZE)
    src_type, dst_type = (NODE, NODE) if edge_type is None else (edge_type[0], edge_type[-1])
    return LinkSeeds(
        src=index[0, rows],
        dst=index[1, rows],
        time=time[rows] if mode == "temporal" else None,
        label=None if label is None else label[rows],
        mode=None if neg is None else neg[0],
        amount=1 if neg is None else neg[1],
        src_type=src_type,
        dst_type=dst_type,
    )


def node_types_of(data):
    return [NODE] if isinstance(data, Data) else list(data.node_types)


def check_gathered(data, batch) -> None:
    """Node features follow n_id and every sampled edge is the graph edge e_id names."""
    if isinstance(data, Data):
        pairs = [(data, batch, data, batch, data, batch)]
    else:
        pairs = [
            (data[et], batch[et], data[et[0]], batch[et[0]], data[et[-1]], batch[et[-1]])
            for et in data.edge_types
        ]
    for graph_edges, edges, _, src_nodes, _, dst_nodes in pairs:
        assert torch.equal(src_nodes.x[:, 0].long(), src_nodes.n_id)
        assert torch.equal(dst_nodes.x[:, 0].long(), dst_nodes.n_id)
        e_id = edges.e_id
        assert torch.equal(edges.edge_attr.long(), e_id)
        global_edges = graph_edges.edge_index[:, e_id]
        assert torch.equal(src_nodes.n_id[edges.edge_index[0]], global_edges[0])
        assert torch.equal(dst_nodes.n_id[edges.edge_index[1]], global_edges[1])


def time_of(data, node_type):
    return data.time if isinstance(data, Data) else data[node_type].time


@pytest.mark.parametrize(
    "neg", [None, ("binary", 1), ("binary", 1.5), ("triplet", 1), ("triplet", 2)]
)
@pytest.mark.parametrize("mode", ["shared", "disjoint", "temporal"])
@pytest.mark.parametrize("graph", list(GRAPHS))
def test_batches_hold_the_seed_edges_their_negatives_and_subgraphs(graph, mode, neg):
    make, edge_type = GRAPHS[graph]
    data = make()
    fanouts = [2, 2] if mode == "temporal" else [-1, -1]
    if isinstance(data, HeteroData):
        fanouts = {et: fanouts for et in data.edge_types}
    loader = loader_for(data, edge_type, mode, neg, seed=5)
    label_key = EDGE if edge_type is None else edge_type
    batches = list(loader)
    assert len(batches) == 2
    for number, batch in enumerate(batches):
        seeds = seeds_of_batch(data, edge_type, mode, neg, number * BATCH_SIZE)
        ends = link_ends(batch, seeds, label_key)
        check_labels(batch, seeds, label_key)
        check_gathered(data, batch)
        for node_type, ids, against in negatives_of(ends, seeds):
            count = time_of(data, node_type).numel()
            assert int(ids.min()) >= 0 and int(ids.max()) < count
            if mode == "temporal":
                assert bool((time_of(data, node_type)[ids] <= seeds.time[against]).all())
        taken = seed_list(ends, seeds)
        node_types = node_types_of(data)
        if mode == "shared":
            for node_type in node_types:
                assert store(batch, node_type).get("batch") is None
            assert batch_nodes(batch, node_types, False) == expected_shared_nodes(
                data, taken, fanouts
            )
            continue
        got = batch_nodes(batch, node_types, True)
        time_attr = "time" if mode == "temporal" else None
        assert got == expected_subgraphs(data, taken, fanouts, time_attr, seeds.num_pos)
        if mode == "temporal":
            # No sampled node later than the latest seed of its subgraph (the ends of the
            # seed edges themselves are not filtered, as in PyG).
            latest: dict[int, int] = {}
            ends_of: set = set()
            for node_type, node, t, b in taken:
                b %= seeds.num_pos
                latest[b] = max(latest.get(b, t), t)
                ends_of.add((node_type, node, b))
            for node_type, node, b in got:
                if (node_type, node, b) not in ends_of:
                    assert int(time_of(data, node_type)[node]) <= latest[b]


@pytest.mark.parametrize("neg", [("binary", 2), ("triplet", 3)])
@pytest.mark.parametrize("graph", list(GRAPHS))
def test_negatives_later_than_their_edge_are_replaced(graph, neg):
    """Every node but one is later than every seed edge: the negatives are all that one."""
    make, edge_type = GRAPHS[graph]
    data = make()
    for node_type in node_types_of(data):
        nodes = data if isinstance(data, Data) else data[node_type]
        nodes.time = torch.full_like(nodes.time, 100)
        nodes.time[3] = 0
    loader = loader_for(data, edge_type, "temporal", neg, seed=1)
    label_key = EDGE if edge_type is None else edge_type
    for number, batch in enumerate(loader):
        seeds = seeds_of_batch(data, edge_type, "temporal", neg, number * BATCH_SIZE)
        for _, ids, _ in negatives_of(link_ends(batch, seeds, label_key), seeds):
            assert ids.tolist() == [3] * ids.numel()


@pytest.mark.parametrize(
    "given, expected_dtype",
    [
        (torch.tensor([1, 1, 2, 0, 1, 2, 1]), torch.long),  # 0 only in the second batch
        (torch.tensor([1, 2, 3, 1, 2, 3, 1]), torch.long),
        (torch.tensor([0.5, 1, 2, 3, 4, 5, 6]), torch.float),
    ],
)
@pytest.mark.parametrize("neg", [None, ("binary", 1.5)])
def test_given_labels_are_carried(given, expected_dtype, neg):
    data = homogeneous_graph()
    index, _ = seed_edges(data, None)
    loader = nexagra_pyg.LinkNeighborLoader(
        data,
        [-1],
        edge_label_index=index,
        edge_label=given,
        neg_sampling=None if neg is None else NegativeSampling(*neg),
        batch_size=BATCH_SIZE,
        seed=0,
    )
    # With negatives, labels that start at 0 are shifted by one: 0 is the negative label.
    expected = given + 1 if neg is not None and bool(given.min() == 0) else given
    for number, batch in enumerate(loader):
        seeds = seeds_of_batch(data, None, "shared", neg, number * BATCH_SIZE, label=expected)
        assert batch.edge_label.dtype == expected_dtype
        check_labels(batch, seeds, EDGE)


@pytest.mark.parametrize(
    ("edge_type", "weights", "src_ids", "dst_ids"),
    [
        pytest.param(
            BUYS,
            {"src_weight": {2: 1.0}, "dst_weight": {4: 1.0, 9: 1.0}},
            {2},
            {4, 9},
            marks=pytest.mark.skipif(not WEIGHTED_NEGATIVES, reason="PyG before 2.5"),
        ),
        # PyG 2.4: one weight, over the nodes of both ends
        pytest.param(
            FOLLOWS,
            {"weight": {4: 1.0, 9: 1.0}},
            {4, 9},
            {4, 9},
            marks=pytest.mark.skipif(not ONE_WEIGHT_NEGATIVES, reason="PyG 2.5 on"),
        ),
    ],
)
def test_weighted_negatives_follow_the_weights(edge_type, weights, src_ids, dst_ids):
    data = hetero_graph()
    kwargs = {}
    for name, picks in weights.items():
        node_type = edge_type[0] if name == "src_weight" else edge_type[-1]
        kwargs[name] = torch.zeros(data[node_type].num_nodes)
        kwargs[name][list(picks)] = torch.tensor(list(picks.values()))
    neg = NegativeSampling("binary", 2, **kwargs)
    index, _ = seed_edges(data, edge_type)
    loader = nexagra_pyg.LinkNeighborLoader(
        data, [1], edge_label_index=(edge_type, index), neg_sampling=neg, batch_size=7, seed=3
    )
    batch = next(iter(loader))
    label_index = batch[edge_type].edge_label_index[:, 7:]
    drawn_src = batch[edge_type[0]].n_id[label_index[0]]
    drawn_dst = batch[edge_type[-1]].n_id[label_index[1]]
    assert set(drawn_src.tolist()) <= src_ids and set(drawn_dst.tolist()) <= dst_ids
    assert len(set(drawn_src.tolist())) == len(src_ids)
    assert len(set(drawn_dst.tolist())) == len(dst_ids)


def batch_tensors(batch) -> dict:
    out = {}
    stores = (
        [("", batch)]
        if isinstance(batch, Data)
        else [(k, batch[k]) for k in batch.node_types + batch.edge_types]
    )
    for name, values in stores:
        for key, value in values.items():
            if isinstance(value, torch.Tensor):
                out[(name, key)] = value
    return out


def same_batches(first, second) -> bool:
    if len(first) != len(second):
        return False
    for a, b in zip(first, second, strict=True):
        ta, tb = batch_tensors(a), batch_tensors(b)
        if ta.keys() != tb.keys() or not all(torch.equal(ta[k], tb[k]) for k in ta):
            return False
    return True


@pytest.mark.parametrize("shuffle", [False, True])
@pytest.mark.parametrize("graph", ["homogeneous", "two end types"])
def test_seed_fixes_the_batches_and_workers_do_not_change_them(graph, shuffle):
    make, edge_type = GRAPHS[graph]
    data = make()

    def run(seed, **kwargs):
        loader = nexagra_pyg.LinkNeighborLoader(
            data,
            [3, 2],
            edge_label_index=(
                seed_edges(data, edge_type)[0]
                if edge_type is None
                else (edge_type, seed_edges(data, edge_type)[0])
            ),
            neg_sampling=NegativeSampling("binary", 2),
            batch_size=3,
            shuffle=shuffle,
            seed=seed,
            **kwargs,
        )
        return [list(loader), list(loader)]  # two epochs

    first = run(11)
    assert same_batches(first[0], run(11)[0][:]) and same_batches(first[1], run(11)[1])
    assert not same_batches(first[0], first[1])  # the next epoch draws anew
    assert not same_batches(first[0], run(12)[0])
    for options in (
        dict(num_workers=2),
        dict(num_workers=2, filter_per_worker=False),
        dict(num_workers=2, persistent_workers=True),
        dict(prefetch=False),
    ):
        other = run(11, **options)
        assert same_batches(first[0], other[0]) and same_batches(first[1], other[1]), options


def test_without_seed_the_global_generator_decides():
    data = homogeneous_graph()
    index, _ = seed_edges(data, None)
    loader = nexagra_pyg.LinkNeighborLoader(
        data, [2], edge_label_index=index, neg_sampling_ratio=1.0, batch_size=4, shuffle=True
    )
    torch.manual_seed(0)
    first = list(loader)
    torch.manual_seed(0)
    assert same_batches(first, list(loader))
    torch.manual_seed(1)
    assert not same_batches(first, list(loader))


@pytest.mark.parametrize("neg", [None, ("triplet", 2)])
def test_pyg_link_loader_takes_the_sampler(neg):
    data = hetero_graph()
    index, time = seed_edges(data, BUYS)
    kwargs = dict(
        edge_label_index=(BUYS, index),
        edge_label_time=time,
        neg_sampling=None if neg is None else NegativeSampling(*neg),
        batch_size=BATCH_SIZE,
    )
    sampler = nexagra_pyg.NeighborSampler(
        data, [2, 2], time_attr="time", temporal_strategy="last", seed=4
    )
    sampler.set_epoch(0)
    ours = nexagra_pyg.LinkNeighborLoader(
        data, [2, 2], time_attr="time", temporal_strategy="last", seed=4, **kwargs
    )
    assert same_batches(list(LinkLoader(data, link_sampler=sampler, **kwargs)), list(ours))


def test_sample_from_edges_without_a_loader():
    data = homogeneous_graph()
    sampler = nexagra_pyg.NeighborSampler(data, [-1])
    inputs = EdgeSamplerInput(None, torch.tensor([0, 1]), torch.tensor([2, 3]))
    out = sampler.sample_from_edges(inputs, NegativeSampling("binary"))
    input_id, edge_label_index, edge_label, edge_label_time = out.metadata
    assert input_id.tolist() == [0, 1] and edge_label_time is None
    assert out.node[edge_label_index[:, :2]].tolist() == [[0, 1], [2, 3]]
    assert edge_label.tolist() == [1.0, 1.0, 0.0, 0.0]


def test_bidirectional_subgraphs_hold_both_directions():
    data = homogeneous_graph()
    index, _ = seed_edges(data, None)
    loader = nexagra_pyg.LinkNeighborLoader(
        data, [2, 2], edge_label_index=index, subgraph_type="bidirectional", batch_size=7, seed=0
    )
    batch = next(iter(loader))
    pairs = set(map(tuple, batch.edge_index.t().tolist()))
    assert pairs and all((d, s) in pairs for s, d in pairs)


def errors_table():
    data = homogeneous_graph()
    index, time = seed_edges(data, None)
    bad = index.clone()
    bad[1, 2] = 30
    cases = [
        (
            "triplet with labels",
            dict(
                edge_label_index=index,
                edge_label=torch.ones(7),
                neg_sampling=NegativeSampling("triplet"),
            ),
            "edge_label",
        ),
        (
            "times without time_attr",
            dict(edge_label_index=index, edge_label_time=time),
            "time_attr",
        ),
        (
            "time_attr without times",
            dict(edge_label_index=index, time_attr="time"),
            "edge_label_time",
        ),
        ("id out of range", dict(edge_label_index=bad), "edge_label_index"),
        ("index of the wrong shape", dict(edge_label_index=index[0]), "edge_label_index"),
        ("too few labels", dict(edge_label_index=index, edge_label=torch.ones(6)), "edge_label"),
        (
            "too many times",
            dict(
                edge_label_index=index,
                edge_label_time=torch.zeros(8, dtype=torch.long),
                time_attr="time",
            ),
            "edge_label_time",
        ),
        (
            "times that are not integers",
            dict(edge_label_index=index, edge_label_time=time.float(), time_attr="time"),
            "edge_label_time",
        ),
    ]
    if WEIGHTED_NEGATIVES:
        cases += [
            (
                "weights of the wrong size",
                dict(
                    edge_label_index=index,
                    neg_sampling=NegativeSampling("binary", dst_weight=torch.ones(29)),
                ),
                "dst_weight",
            ),
            (
                "negative weights",
                dict(
                    edge_label_index=index,
                    neg_sampling=NegativeSampling("triplet", dst_weight=-torch.ones(30)),
                ),
                "dst_weight",
            ),
        ]
    return cases


@pytest.mark.parametrize(
    "case, kwargs, word", errors_table(), ids=lambda v: v if isinstance(v, str) else ""
)
def test_bad_link_input_is_refused(case, kwargs, word):
    data = homogeneous_graph()
    with pytest.raises((ValueError, TypeError), match=word):
        loader = nexagra_pyg.LinkNeighborLoader(data, [2], batch_size=7, **kwargs)
        next(iter(loader))


@pytest.mark.parametrize("args, word", [(("binary", 0), "amount"), (("triplet", 1.5), "integer")])
def test_negative_amounts_are_checked_as_pyg_does(args, word):
    with pytest.raises(ValueError, match=word):
        NegativeSampling(*args)


def test_direct_triplet_call_with_labels_is_refused():
    sampler = nexagra_pyg.NeighborSampler(homogeneous_graph(), [1])
    inputs = EdgeSamplerInput(None, torch.tensor([0]), torch.tensor([1]), torch.ones(1))
    with pytest.raises(ValueError, match="edge_label"):
        sampler.sample_from_edges(inputs, NegativeSampling("triplet"))


def test_a_node_reached_from_both_ends_of_an_edge_is_there_twice():
    """The two ends of a homogeneous edge are two subgraphs, reported under one number."""
    data = Data(edge_index=torch.tensor([[2, 2], [0, 1]]), num_nodes=3)
    loader = nexagra_pyg.LinkNeighborLoader(
        data, [-1], edge_label_index=torch.tensor([[0], [1]]), disjoint=True, batch_size=1
    )
    batch = next(iter(loader))
    assert Counter(zip(batch.n_id.tolist(), batch.batch.tolist(), strict=True)) == Counter(
        {(0, 0): 1, (1, 0): 1, (2, 0): 2}
    )


@pytest.mark.parametrize("neg", [None, ("binary", 2)])
def test_edge_times_bound_the_sampled_edges(neg):
    """With edge-level times every sampled edge is no later than the seed edges of its
    subgraph, and negatives (no node times) may be any node."""
    data = homogeneous_graph()
    del data.time
    data.time = torch.randint(0, 30, (data.num_edges,), generator=torch.Generator().manual_seed(4))
    index, time = seed_edges(data, None)
    loader = nexagra_pyg.LinkNeighborLoader(
        data,
        [3, 3],
        edge_label_index=index,
        edge_label_time=time,
        time_attr="time",
        neg_sampling=None if neg is None else NegativeSampling(*neg),
        batch_size=BATCH_SIZE,
        seed=2,
    )
    for number, batch in enumerate(loader):
        seeds = seeds_of_batch(data, None, "temporal", neg, number * BATCH_SIZE)
        ends = link_ends(batch, seeds, EDGE)
        check_labels(batch, seeds, EDGE)
        latest: dict[int, int] = {}
        for _, _, t, b in seed_list(ends, seeds):
            latest[b % seeds.num_pos] = max(latest.get(b % seeds.num_pos, t), t)
        subgraph = batch.batch[batch.edge_index[1]]
        for edge, b in zip(batch.e_id.tolist(), subgraph.tolist(), strict=True):
            assert int(data.time[edge]) <= latest[b]


def test_input_id_names_the_seed_edges_of_a_shuffled_batch():
    data = hetero_graph()
    index = data[BUYS].edge_index
    loader = nexagra_pyg.LinkNeighborLoader(
        data, [2], edge_label_index=(BUYS, None), batch_size=16, shuffle=True, seed=9
    )
    seen = []
    for batch in loader:
        input_id = batch[BUYS].input_id
        label_index = batch[BUYS].edge_label_index
        assert torch.equal(batch["user"].n_id[label_index[0]], index[0, input_id])
        assert torch.equal(batch["item"].n_id[label_index[1]], index[1, input_id])
        seen += input_id.tolist()
    assert sorted(seen) == list(range(index.size(1))) and seen != sorted(seen)


def test_seed_edges_of_a_type_missing_from_the_graph():
    """As in PyG, the seed edges may be of a relation the graph does not have."""
    data = hetero_graph()
    likes = ("user", "likes", "item")
    index = torch.tensor([[0, 1, 2], [3, 4, 5]])
    loader = nexagra_pyg.LinkNeighborLoader(
        data, [-1], edge_label_index=(likes, index), neg_sampling_ratio=1, batch_size=3, seed=0
    )
    batch = next(iter(loader))
    label_index = batch[likes].edge_label_index
    assert batch["user"].n_id[label_index[0, :3]].tolist() == [0, 1, 2]
    assert batch["item"].n_id[label_index[1, :3]].tolist() == [3, 4, 5]
    assert batch[likes].edge_label.tolist() == [1.0] * 3 + [0.0] * 3


def test_rows_past_the_second_of_edge_label_index_are_left_as_pyg_leaves_them():
    data = homogeneous_graph()
    index, _ = seed_edges(data, None)
    batches = [
        list(
            nexagra_pyg.LinkNeighborLoader(
                data, [2], edge_label_index=given, neg_sampling_ratio=1.0, batch_size=3, seed=4
            )
        )
        for given in (index, torch.cat([index, index[:1] + 1]))
    ]
    assert same_batches(*batches)
