"""nexagra_pyg.NeighborSampler in every mode against the edge-list model of
tests/helpers/pyg_reference.py: exactly in the deterministic modes, and through the
sampler's own picks (each a possible choice) in the random ones; edge ids naming the edges
between their ends; draws that depend on the seed, the epoch and torch's generator only."""

import warnings

import pytest
import torch
from torch_geometric.data import Data, HeteroData
from torch_geometric.loader import NeighborLoader
from torch_geometric.sampler import HeteroSamplerOutput, NodeSamplerInput, SamplerOutput
from torch_geometric.sampler.base import SubgraphType

import nexagra_pyg
from tests.helpers.pyg_reference import Model, Replay, as_lists, exact, run
from tests.test_pyg_batches import CITES, WRITES, WRITTEN_BY, small_graph


def homogeneous(seed=0, num_nodes=12, num_edges=60):
    """Parallel edges and self-loops included; node times, edge times with ties, weights
    with zeros."""
    gen = torch.Generator().manual_seed(seed)
    data = Data(edge_index=torch.randint(0, num_nodes, (2, num_edges), generator=gen))
    data.num_nodes = num_nodes
    data.time = torch.randint(0, 6, (num_nodes,), generator=gen)
    data.when = torch.randint(0, 9, (num_edges,), generator=gen)
    weight = torch.rand(num_edges, generator=gen)
    weight[torch.randperm(num_edges, generator=gen)[: num_edges // 4]] = 0.0
    data.weight = weight
    return data


def heterogeneous(seed=0):
    data = small_graph(seed)
    gen = torch.Generator().manual_seed(seed + 1)
    for edge_type in data.edge_types:
        count = data[edge_type].num_edges
        data[edge_type].when = torch.randint(0, 9, (count,), generator=gen)
        data[edge_type].weight = torch.rand(count, generator=gen) + 0.1
    return data


def inputs_of(data, ids, times=None):
    input_type = "paper" if hasattr(data, "node_types") else None
    time = None if times is None else torch.tensor(times)
    return NodeSamplerInput(None, torch.tensor(ids), time, input_type)


def model_request(model, data, inputs, num_neighbors, sampler):
    """seeds, seed times and fan-outs per edge type, as the model takes them."""
    seed_type = inputs.input_type or "_N"
    seeds = {seed_type: inputs.node.tolist()}
    times = None
    if inputs.time is not None:
        times = {seed_type: inputs.time.tolist()}
    elif model.node_time and sampler.is_temporal:
        own = model.node_time[seed_type]
        times = {seed_type: [own[v] for v in seeds[seed_type]]}
    if isinstance(num_neighbors, dict):
        fanouts = dict(num_neighbors)
    else:
        fanouts = {et: list(num_neighbors) for et in model.edge_types}
    return seeds, times, fanouts


def check(data, num_neighbors, ids, times=None, choose=None, **options):
    """Samples, checks the output against the model and returns it."""
    sampler = nexagra_pyg.NeighborSampler(data, num_neighbors, seed=3, **options)
    inputs = inputs_of(data, ids, times)
    out = sampler.sample_from_nodes(inputs)
    assert isinstance(out, HeteroSamplerOutput if hasattr(data, "node_types") else SamplerOutput)
    model = Model(data, options.get("time_attr"), options.get("weight_attr"))
    got = as_lists(out, model)
    seeds, seed_times, fanouts = model_request(model, data, inputs, num_neighbors, sampler)
    induced = options.get("subgraph_type") == "induced"
    if choose is None:
        choose = Replay(got) if not induced else exact
    expected = run(
        model,
        seeds,
        seed_times,
        fanouts,
        choose,
        disjoint=sampler.disjoint,
        induced=induced,
        temporal_strategy=options.get("temporal_strategy", "uniform"),
        replace=options.get("replace", False),
    )
    assert got == expected
    check_edge_ids(data, out)
    assert out.metadata[1] is inputs.time
    return out


def check_edge_ids(data, out):
    """e_id names the edge between row and col: data's edge_index at e_id is (n_id[row],
    n_id[col]); int64 everywhere."""
    if isinstance(out, SamplerOutput):
        parts = [(data.edge_index, out.node, out.node, out.row, out.col, out.edge)]
    else:
        parts = [
            (
                data[et].edge_index,
                out.node[et[0]],
                out.node[et[2]],
                out.row[et],
                out.col[et],
                out.edge[et],
            )
            for et in data.edge_types
        ]
    for edge_index, src_nodes, dst_nodes, row, col, edge in parts:
        for tensor in (src_nodes, row, col, edge):
            assert tensor.dtype == torch.int64
        assert torch.equal(edge_index[:, edge], torch.stack([src_nodes[row], dst_nodes[col]]))


# (id, graph, num_neighbors, seeds, seed times, options): exact in every case.
DETERMINISTIC = [
    ("all, shared", homogeneous, [-1, -1], [0, 3, 3, 7], None, {}),
    ("all, per seed", homogeneous, [-1, -1], [0, 3, 3, 7], None, dict(disjoint=True)),
    ("none beyond hop 1", homogeneous, [-1, 0], [5, 1], None, {}),
    (
        "last, node times",
        homogeneous,
        [2, 2],
        [0, 3, 9, 11],
        [5, 2, 4, 0],
        dict(time_attr="time", temporal_strategy="last"),
    ),
    (
        "last, seeds at their own times",
        homogeneous,
        [3, 1],
        [0, 3, 9],
        None,
        dict(time_attr="time", temporal_strategy="last"),
    ),
    (
        "last, edge times",
        homogeneous,
        [2, 3],
        [0, 3, 9, 11],
        [5, 2, 8, 0],
        dict(time_attr="when", temporal_strategy="last", num_threads=3),
    ),
    (
        "last ignores replacement and weights",
        homogeneous,
        [2, 2],
        [4, 6],
        [6, 3],
        dict(time_attr="when", temporal_strategy="last", replace=True, weight_attr="weight"),
    ),
    ("induced, all", homogeneous, [-1], [0, 2, 4], None, dict(subgraph_type="induced")),
    (
        "induced per seed, all",
        homogeneous,
        [-1, -1],
        [0, 2],
        None,
        dict(subgraph_type="induced", disjoint=True),
    ),
    (
        "heterogeneous, last, node times",
        small_graph,
        [2, 1],
        [0, 3, 3, 13],
        [5, 2, 7, 4],
        dict(time_attr="time", temporal_strategy="last"),
    ),
    (
        "heterogeneous, last, edge times",
        heterogeneous,
        {WRITES: [2, 1], WRITTEN_BY: [1, 2], CITES: [-1, 1]},
        [1, 2, 9],
        [6, 3, 8],
        dict(time_attr="when", temporal_strategy="last"),
    ),
    ("heterogeneous, all, shared", small_graph, [-1, -1], [2, 5, 2], None, {}),
    ("heterogeneous, induced", small_graph, [-1], [2, 5], None, dict(subgraph_type="induced")),
]


@pytest.mark.parametrize(
    "graph, num_neighbors, ids, times, options",
    [case[1:] for case in DETERMINISTIC],
    ids=[case[0] for case in DETERMINISTIC],
)
def test_deterministic_modes_match_the_model_exactly(graph, num_neighbors, ids, times, options):
    check(graph(), num_neighbors, ids, times, choose=exact, **options)


# (id, graph, num_neighbors, seeds, seed times, options): every pick a possible choice.
RANDOM = [
    ("uniform, shared", homogeneous, [3, 2], [0, 3, 3, 7], None, {}),
    ("uniform, per seed", homogeneous, [3, 2], [0, 3, 3, 7], None, dict(disjoint=True)),
    ("with replacement", homogeneous, [4, 3], [0, 5], None, dict(replace=True)),
    ("weighted", homogeneous, [3, 3], [0, 5, 8], None, dict(weight_attr="weight")),
    (
        "weighted with replacement",
        homogeneous,
        [3, 2],
        [0, 5, 8],
        None,
        dict(weight_attr="weight", replace=True, disjoint=True),
    ),
    (
        "uniform in time, node times",
        homogeneous,
        [2, 2],
        [0, 3, 9, 11],
        [5, 2, 4, 1],
        dict(time_attr="time"),
    ),
    (
        "uniform in time, edge times",
        homogeneous,
        [2, 2, 2],
        [0, 3, 9, 11],
        [5, 2, 8, 0],
        dict(time_attr="when", num_threads=4),
    ),
    (
        "in time with replacement and weights",
        homogeneous,
        [2, 2],
        [1, 2, 3],
        [7, 7, 2],
        dict(time_attr="when", replace=True, weight_attr="weight"),
    ),
    ("heterogeneous, shared", small_graph, [2, 2], [0, 1, 1, 7], None, {}),
    (
        "heterogeneous, in time",
        small_graph,
        {WRITES: [2, 1], WRITTEN_BY: [3, 1], CITES: [1, 2]},
        [0, 3, 12],
        [5, 2, 7],
        dict(time_attr="time"),
    ),
    (
        "heterogeneous, weighted",
        heterogeneous,
        [2, 2],
        [0, 4, 6],
        None,
        dict(weight_attr="weight", disjoint=True),
    ),
    (
        "heterogeneous, edge times",
        heterogeneous,
        [2, 2],
        [0, 4, 6],
        [3, 8, 5],
        dict(time_attr="when", replace=True),
    ),
]


@pytest.mark.parametrize(
    "graph, num_neighbors, ids, times, options",
    [case[1:] for case in RANDOM],
    ids=[case[0] for case in RANDOM],
)
def test_random_modes_pick_possible_choices(graph, num_neighbors, ids, times, options):
    check(graph(), num_neighbors, ids, times, **options)


def test_induced_subgraphs_hold_every_edge_among_the_sampled_nodes():
    """With random fan-outs the nodes are the walk's; the edges are all those among them."""
    data = homogeneous()
    for disjoint in (False, True):
        options = dict(subgraph_type="induced", disjoint=disjoint)
        out = nexagra_pyg.NeighborSampler(data, [2, 2], seed=1, **options).sample_from_nodes(
            inputs_of(data, [0, 6])
        )
        assert out.num_sampled_edges is None
        check_edge_ids(data, out)
        batch = torch.zeros_like(out.node) if out.batch is None else out.batch
        pairs = set()
        for i in range(out.node.numel()):
            for j in range(out.node.numel()):
                if batch[i] == batch[j]:
                    pairs.add((i, j))
        expected = sorted(
            (j, i, e)
            for e, (s, d) in enumerate(data.edge_index.t().tolist())
            for i in range(out.node.numel())
            for j in range(out.node.numel())
            if (j, i) in pairs and out.node[j] == s and out.node[i] == d
        )
        got = sorted(zip(out.row.tolist(), out.col.tolist(), out.edge.tolist(), strict=True))
        assert got == expected


def test_bidirectional_adds_the_reverse_of_every_edge():
    data = homogeneous()
    out = nexagra_pyg.NeighborSampler(
        data, [2, 2], subgraph_type="bidirectional", seed=2
    ).sample_from_nodes(inputs_of(data, [0, 6]))
    edges = set(zip(out.row.tolist(), out.col.tolist(), strict=True))
    assert edges and all((c, r) in edges for r, c in edges)
    assert out.num_sampled_nodes is None  # as PyG's to_bidirectional leaves them


def test_weights_draw_in_proportion():
    """One destination with two sources of weights 9 and 1: the heavy one about 90%."""
    data = Data(edge_index=torch.tensor([[1, 2], [0, 0]]), num_nodes=3)
    data.weight = torch.tensor([9.0, 1.0])
    sampler = nexagra_pyg.NeighborSampler(data, [1], weight_attr="weight", disjoint=True, seed=0)
    out = sampler.sample_from_nodes(inputs_of(data, [0] * 4000))
    heavy = (out.edge == 0).float().mean().item()
    assert 0.87 < heavy < 0.93, heavy


def draws(sampler, data, ids=(0, 3, 7, 9), times=None):
    out = sampler.sample_from_nodes(inputs_of(data, list(ids), times))
    return [t.tolist() for t in (out.node, out.row, out.col, out.edge)]


RANDOM_SETTINGS = [
    dict(disjoint=True),
    dict(time_attr="when"),
    dict(weight_attr="weight", replace=True, disjoint=True),
]


@pytest.mark.parametrize("options", RANDOM_SETTINGS, ids=["uniform", "in time", "weighted"])
def test_threads_do_not_change_the_draws(options):
    data = homogeneous(num_nodes=200, num_edges=3000)
    times = [8] * 40 if "time_attr" in options else None
    ids = list(range(0, 200, 5))
    one = nexagra_pyg.NeighborSampler(data, [5, 3], seed=6, num_threads=1, **options)
    eight = nexagra_pyg.NeighborSampler(data, [5, 3], seed=6, num_threads=8, **options)
    assert draws(one, data, ids, times) == draws(eight, data, ids, times)


@pytest.mark.parametrize(
    "setting, value",
    [
        ("num_neighbors", [2]),
        ("num_neighbors", [5, 3, 2]),
        ("replace", True),
        ("temporal_strategy", "last"),
        ("subgraph_type", SubgraphType.induced),
    ],
)
def test_settings_changed_between_calls_take_effect(setting, value):
    """A sampler reuses its settings from call to call: changing one between calls draws as
    a sampler made with it does."""
    data = homogeneous(num_nodes=200, num_edges=3000)
    ids = list(range(0, 200, 5))
    times = [8] * len(ids)
    options = dict(time_attr="when", seed=6)
    sampler = nexagra_pyg.NeighborSampler(data, [5, 3], **options)
    draws(sampler, data, ids, times)
    setattr(sampler, setting, value)
    made = nexagra_pyg.NeighborSampler(data, **{"num_neighbors": [5, 3], **options, setting: value})
    assert draws(sampler, data, ids, times) == draws(made, data, ids, times)


def test_seed_and_epoch_decide_the_draws():
    data = homogeneous(num_nodes=100, num_edges=1500)

    def sampler(seed, epoch=None):
        made = nexagra_pyg.NeighborSampler(data, [4, 4], seed=seed)
        if epoch is not None:
            made.set_epoch(epoch)
        return made

    assert draws(sampler(5), data) == draws(sampler(5, 0), data)
    assert draws(sampler(5, 3), data) == draws(sampler(5, 3), data)
    assert draws(sampler(5, 3), data) != draws(sampler(5, 4), data)
    assert draws(sampler(5), data) != draws(sampler(6), data)
    # A node drawn in calls on other seeds draws anew in each, also within one epoch.
    one = sampler(5)
    one.disjoint = True
    first_hop = set()
    for other in range(1, 11):
        out = one.sample_from_nodes(inputs_of(data, [0, other]))
        hop = out.num_sampled_edges[0]
        first_hop.add(tuple(out.edge[:hop][out.col[:hop] == 0].tolist()))
    assert len(first_hop) > 1


def test_without_a_seed_torchs_generator_decides_the_draws():
    data = homogeneous(num_nodes=100, num_edges=1500)
    sampler = nexagra_pyg.NeighborSampler(data, [4, 4])
    assert sampler.seed is None and sampler.epoch_key is None
    runs = []
    for manual in (1, 1, 2):
        torch.manual_seed(manual)
        runs.append(draws(sampler, data))
    assert runs[0] == runs[1] != runs[2]
    # set_epoch draws the key from torch's generator; the calls then follow the key only.
    keyed = []
    for manual in (1, 1, 2):
        torch.manual_seed(manual)
        sampler.set_epoch(0)
        torch.manual_seed(99)
        keyed.append(draws(sampler, data))
    assert keyed[0] == keyed[1] != keyed[2]


def test_call_seed_names_the_call():
    data = homogeneous()
    sampler = nexagra_pyg.NeighborSampler(data, [2], seed=1)
    assert sampler.call_seed(b"a", b"b") == sampler.call_seed(b"a", b"b")
    assert sampler.call_seed(b"a", b"b") != sampler.call_seed(b"ab")
    assert 0 <= sampler.call_seed(b"x") < 2**64
    shared = nexagra_pyg.NeighborSampler(data, [2], seed=1)
    shared.share_epoch()
    shared.set_epoch(4)
    sampler.set_epoch(4)
    assert shared.epoch_key == sampler.epoch_key and shared.call_seed(b"x") == sampler.call_seed(
        b"x"
    )


def test_pygs_attributes():
    data = homogeneous()
    sampler = nexagra_pyg.NeighborSampler(data, [2, 1], time_attr="time")
    assert not sampler.is_hetero and sampler.is_temporal and sampler.disjoint
    assert sampler.num_nodes == 12 and sampler.edge_permutation is None
    assert torch.equal(sampler.node_time, data.time) and sampler.edge_time is None
    assert sampler.num_neighbors.values == [2, 1]
    hetero = nexagra_pyg.NeighborSampler(heterogeneous(), [2], time_attr="when")
    assert hetero.is_hetero and hetero.node_time is None and hetero.num_nodes["paper"] == 14
    assert set(hetero.edge_time) == {"__".join(et) for et in hetero.edge_types}
    assert not nexagra_pyg.NeighborSampler(data, [2]).disjoint


@pytest.mark.parametrize("timed", [False, True], ids=["untimed", "in time"])
def test_seeds_of_several_types_at_one_position_share_a_subgraph(timed):
    """As PyG numbers them: seed i of every type is batch i (both ends of a link)."""
    data = heterogeneous()
    options = dict(time_attr="when", temporal_strategy="last") if timed else dict(disjoint=True)
    sampler = nexagra_pyg.NeighborSampler(data, [2, 2], seed=8, **options)
    seeds = {"paper": torch.tensor([0, 5, 5]), "author": torch.tensor([2, 3, 7])}
    times = {"paper": torch.tensor([4, 8, 6]), "author": torch.tensor([4, 8, 6])}
    out = sampler._sample(seeds, times if timed else None, key=b"links")
    assert out.metadata is None
    model = Model(data, options.get("time_attr"))
    got = as_lists(out, model)
    expected = run(
        model,
        {t: v.tolist() for t, v in seeds.items()},
        {t: v.tolist() for t, v in times.items()} if timed else None,
        {et: [2, 2] for et in model.edge_types},
        exact if timed else Replay(got),
        disjoint=True,
        temporal_strategy=options.get("temporal_strategy"),
    )
    assert got == expected
    assert got["batch"]["author"][:3] == got["batch"]["paper"][:3] == [0, 1, 2]


def flipped(data):
    """The graph with every edge reversed (types (dst, rel, src)), nodes as they are."""
    if not hasattr(data, "node_types"):
        return Data(edge_index=data.edge_index.flip(0), num_nodes=data.num_nodes)
    out = HeteroData()
    for node_type in data.node_types:
        out[node_type].num_nodes = data[node_type].num_nodes
    for src, rel, dst in data.edge_types:
        out[dst, rel, src].edge_index = data[src, rel, dst].edge_index.flip(0)
    return out


@pytest.mark.parametrize("graph", [homogeneous, heterogeneous])
@pytest.mark.parametrize("num_neighbors", [[-1, -1], [2, 3]], ids=["all", "random"])
@pytest.mark.parametrize("disjoint", [False, True], ids=["shared", "per seed"])
def test_backward_samples_forward_on_the_reversed_graph(graph, num_neighbors, disjoint):
    data = graph()
    options = dict(seed=5, disjoint=disjoint)
    backward = nexagra_pyg.NeighborSampler(
        data, num_neighbors, sample_direction="backward", **options
    )
    forward = nexagra_pyg.NeighborSampler(flipped(data), num_neighbors, **options)
    inputs = inputs_of(data, [0, 4, 4, 9])
    out, expected = backward.sample_from_nodes(inputs), forward.sample_from_nodes(inputs)
    check_edge_ids(data, out)
    if isinstance(out, SamplerOutput):
        assert torch.equal(out.node, expected.node) and torch.equal(out.edge, expected.edge)
        assert torch.equal(out.row, expected.col) and torch.equal(out.col, expected.row)
        assert out.num_sampled_edges == expected.num_sampled_edges
        return
    assert out.node.keys() == expected.node.keys()
    assert all(torch.equal(out.node[t], expected.node[t]) for t in out.node)
    for src, rel, dst in data.edge_types:
        reverse = (dst, rel, src)
        assert torch.equal(out.edge[src, rel, dst], expected.edge[reverse])
        assert torch.equal(out.row[src, rel, dst], expected.col[reverse])
        assert torch.equal(out.col[src, rel, dst], expected.row[reverse])
        assert out.num_sampled_edges[src, rel, dst] == expected.num_sampled_edges[reverse]
    # Fan-outs per edge type name the graph's own edge types.
    per_type = {et: num_neighbors for et in data.edge_types}
    again = nexagra_pyg.NeighborSampler(data, per_type, sample_direction="backward", **options)
    assert torch.equal(again.sample_from_nodes(inputs).edge[WRITES], out.edge[WRITES])


@pytest.mark.parametrize("graph", [homogeneous, small_graph])
def test_shared_calls_list_every_seed_first_repeats_included(graph):
    """PyG's loaders take the first batch_size nodes as the inputs."""
    data = graph()
    out = nexagra_pyg.NeighborSampler(data, [2, 2], seed=1).sample_from_nodes(
        inputs_of(data, [4, 1, 4, 4, 0])
    )
    nodes = out.node if isinstance(out, SamplerOutput) else out.node["paper"]
    counts = out.num_sampled_nodes
    assert nodes[:5].tolist() == [4, 1, 4, 4, 0]
    assert (counts if isinstance(counts, list) else counts["paper"])[0] == 5
    check_edge_ids(data, out)


@pytest.mark.parametrize("graph", [homogeneous, heterogeneous])
def test_pygs_own_neighbor_loader_runs_on_the_sampler(graph):
    """Given as neighbor_sampler, the sampler's edge ids gather PyG's edge attributes."""
    data = graph()
    sampler = nexagra_pyg.NeighborSampler(data, [2, 2], seed=1, disjoint=True)
    input_nodes = ("paper", torch.arange(12)) if hasattr(data, "node_types") else None
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # PyG's warning that pyg-lib is not installed
        loader = NeighborLoader(
            data, [2, 2], input_nodes=input_nodes, batch_size=5, neighbor_sampler=sampler
        )
    batches = list(loader)
    assert len(batches) == 3
    for batch in batches:
        stores = (
            [(batch, data)]
            if isinstance(batch, Data)
            else [(batch[et], data[et]) for et in data.edge_types]
        )
        for store, source in stores:
            assert torch.equal(store.weight, source.weight[store.e_id])
            assert torch.equal(store.when, source.when[store.e_id])


def test_time_windows_of_a_data_graph_are_one_list():
    data = homogeneous()
    windows = [(-3, 0), (None, -1)]
    sampler = nexagra_pyg.NeighborSampler(data, [], time_attr="when", time_windows=windows)
    out = sampler.sample_from_nodes(inputs_of(data, [0, 1, 5], [5, 6, 8]))
    check_edge_ids(data, out)
    seed_time = torch.tensor([5, 6, 8])[out.batch[out.col]]
    edge_time = data.when[out.edge]
    first = torch.arange(out.edge.numel()) < out.num_sampled_edges[0]
    assert torch.all(first <= (edge_time > seed_time - 3))
    assert torch.all(edge_time <= torch.where(first, seed_time, seed_time - 1))
    assert sum(out.num_sampled_edges) == out.edge.numel() > 0
