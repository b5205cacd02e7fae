"""Bad input to nexagra_pyg: each case raises a clear error naming what is wrong (the edge
type, node type or argument), before anything is sampled, and the objects stay usable."""

import pytest
import torch
from torch_geometric.data import Data, FeatureStore, GraphStore, HeteroData
from torch_geometric.loader import NodeLoader
from torch_geometric.sampler import NodeSamplerInput
from torch_geometric.sampler.base import SubgraphType

import nexagra_pyg
from tests.test_pyg_batches import CITES, WRITES, WRITTEN_BY, small_graph

WRITES_NAME = "('author', 'writes', 'paper')"


def set_edges(edge_type, edge_index):
    def change(data):
        data[edge_type].edge_index = edge_index

    return change


def set_time(node_type, value):
    def change(data):
        data[node_type].time = value

    return change


def rename_edges(data):
    data["a__b", "c", "paper"].edge_index = torch.zeros(2, 0, dtype=torch.long)
    data["a", "b__c", "paper"].edge_index = torch.zeros(2, 0, dtype=torch.long)
    data["a__b"].num_nodes = 1
    data["a"].num_nodes = 1


def dangling_type(data):
    data["venue", "hosts", "paper"].edge_index = torch.zeros(2, 0, dtype=torch.long)


GRAPH_CASES = [
    # (id, change of the graph, time_attr, error, message parts)
    (
        "source id beyond the source type",
        set_edges(WRITES, torch.tensor([[0, 9], [1, 2]])),
        None,
        IndexError,
        [WRITES_NAME, "source id 9", "node type 'author', which has 9 nodes"],
    ),
    (
        "negative source id",
        set_edges(WRITES, torch.tensor([[0, -3], [1, 2]])),
        None,
        IndexError,
        [WRITES_NAME, "source id -3 is negative", "'author'"],
    ),
    (
        "destination id beyond the destination type",
        set_edges(WRITES, torch.tensor([[0, 1], [1, 14]])),
        None,
        IndexError,
        [WRITES_NAME, "destination id 14", "node type 'paper', which has 14 nodes"],
    ),
    (
        "float edge_index",
        set_edges(CITES, torch.zeros(2, 3)),
        None,
        TypeError,
        ["('paper', 'cites', 'paper')", "torch.float32", "integer tensor"],
    ),
    (
        "edge_index of three rows",
        set_edges(CITES, torch.zeros(3, 3, dtype=torch.long)),
        None,
        ValueError,
        ["('paper', 'cites', 'paper')", "(3, 3)", "(2, num_edges)"],
    ),
    (
        "float time",
        set_time("paper", torch.rand(14)),
        "time",
        TypeError,
        ["time_attr 'time'", "node type 'paper'", "torch.float32", "integer"],
    ),
    (
        "bool time",
        set_time("paper", torch.ones(14, dtype=torch.bool)),
        "time",
        TypeError,
        ["node type 'paper'", "torch.bool"],
    ),
    (
        "time of the wrong length",
        set_time("author", torch.zeros(8, dtype=torch.long)),
        "time",
        ValueError,
        ["node type 'author'", "shape (8,)", "(9,)"],
    ),
    (
        "time_attr on no node type",
        lambda data: None,
        "timestamp",
        ValueError,
        ["The time attribute 'timestamp' is neither a node-level or edge-level attribute"],
    ),
    (
        "edge type names that join to the same key",
        rename_edges,
        None,
        ValueError,
        ["'a__b__c__paper'", "rename one"],
    ),
    (
        "edge type of an unknown node type",
        dangling_type,
        None,
        ValueError,
        ["('venue', 'hosts', 'paper')", "source node type 'venue'"],
    ),
]


@pytest.mark.parametrize(
    "change, time_attr, error, parts",
    [c[1:] for c in GRAPH_CASES],
    ids=[c[0] for c in GRAPH_CASES],
)
def test_bad_graphs(change, time_attr, error, parts):
    data = small_graph()
    change(data)
    with pytest.raises(error) as info:
        nexagra_pyg.NeighborSampler(data, [2], time_attr=time_attr)
    for part in parts:
        assert part in str(info.value)


REQUEST_CASES = [
    # (id, sampler arguments, error, message parts)
    (
        "edge type in both",
        dict(
            num_neighbors={WRITES: [1], WRITTEN_BY: [1], CITES: [1]},
            time_windows={CITES: [(None, 0)]},
        ),
        ValueError,
        ["('paper', 'cites', 'paper') is in both num_neighbors and time_windows"],
    ),
    (
        "edge type in neither",
        dict(num_neighbors={WRITES: [1], WRITTEN_BY: [1]}),
        ValueError,
        ["('paper', 'cites', 'paper') is in neither"],
    ),
    (
        "unknown edge type in num_neighbors",
        dict(num_neighbors={("paper", "likes", "paper"): [1]}),
        ValueError,
        ["num_neighbors names ('paper', 'likes', 'paper')", "not an edge type"],
    ),
    (
        "unknown edge type in time_windows",
        dict(num_neighbors=[1], time_windows={("author", "x", "paper"): [(0, 1)]}),
        ValueError,
        ["time_windows names ('author', 'x', 'paper')"],
    ),
    (
        "window on a source type without times",
        dict(num_neighbors=[1], time_attr=None, time_windows={CITES: [(None, 0)]}),
        ValueError,
        ["('paper', 'cites', 'paper')", "source node type 'paper' has no times"],
    ),
    (
        "float fan-out",
        dict(num_neighbors=[2, 1.5]),
        TypeError,
        ["hop 1: 1.5 is not an integer"],
    ),
    (
        "fan-out that is not a list",
        dict(num_neighbors={WRITES: 3, WRITTEN_BY: [1], CITES: [1]}),
        TypeError,
        [WRITES_NAME, "list of integers"],
    ),
    (
        "window that is not a pair",
        dict(num_neighbors=[1], time_windows={CITES: [(0, 1, 2)]}),
        ValueError,
        ["('paper', 'cites', 'paper'), hop 0", "is not a (lower, upper) pair"],
    ),
    (
        "window without an upper end",
        dict(num_neighbors=[1], time_windows={CITES: [(0, None)]}),
        TypeError,
        ["hop 0", "lower may be None"],
    ),
    ("seed that is not an int", dict(num_neighbors=[1], seed=1.0), TypeError, ["seed"]),
]


@pytest.mark.parametrize(
    "arguments, error, parts", [c[1:] for c in REQUEST_CASES], ids=[c[0] for c in REQUEST_CASES]
)
def test_bad_sampler_arguments(arguments, error, parts):
    options = dict(time_attr="time")
    options.update(arguments)
    with pytest.raises(error) as info:
        nexagra_pyg.NeighborSampler(small_graph(), **options)
    for part in parts:
        assert part in str(info.value)


LOADER_CASES = [
    # (id, loader arguments, error, message parts)
    (
        "seed id out of range",
        dict(input_nodes=("paper", torch.tensor([3, 14]))),
        IndexError,
        ["input node id 14", "'paper', which has 14 nodes"],
    ),
    (
        "negative seed id",
        dict(input_nodes=("paper", torch.tensor([-1]))),
        IndexError,
        ["input node id -1 is negative", "'paper'"],
    ),
    (
        "mask selecting past the type",
        dict(input_nodes=("paper", torch.ones(16, dtype=torch.bool))),
        IndexError,
        ["input node id 15", "'paper', which has 14 nodes"],
    ),
    (
        "ids that are no numbers",
        dict(input_nodes=("paper", ["a", "b"])),
        ValueError,
        ["input_nodes must be node ids or a boolean mask"],
    ),
    (
        "one id, not a list",
        dict(input_nodes=("paper", 3)),
        IndexError,
        ["input node ids of 'paper' must be a 1-D integer tensor or mask, not a scalar"],
    ),
    (
        "ragged ids",
        dict(input_nodes=("paper", [[0, 1], [2]])),
        ValueError,
        ["input_nodes must be node ids or a boolean mask"],
    ),
    ("unknown input type", dict(input_nodes="venue"), KeyError, ["'venue'"]),
    # PyG asserts against these forms: the errors are AssertionErrors too
    ("no input type", dict(input_nodes=None), AssertionError, ["input_nodes", "NoneType"]),
    (
        "ids without a type",
        dict(input_nodes=torch.tensor([0, 1])),
        AssertionError,
        ["input_nodes", "Tensor"],
    ),
    (
        "three-part input",
        dict(input_nodes=("paper", torch.tensor([0]), None)),
        AssertionError,
        ["(node type, ids or boolean mask) pair"],
    ),
    (
        "input_id of the wrong length",
        dict(input_nodes=("paper", torch.tensor([0, 1])), input_id=torch.arange(3)),
        AssertionError,
        ["input_id has 3 entries for 2 input nodes"],
    ),
    (
        "float input_time",
        dict(input_nodes="author", input_time=torch.rand(9)),
        TypeError,
        ["input_time", "integer"],
    ),
    (
        "input_time of the wrong length",
        dict(input_nodes="author", input_time=torch.zeros(8, dtype=torch.long)),
        ValueError,
        ["8 entries for 9 input nodes"],
    ),
    (
        "input_time without time_attr",
        dict(input_nodes="author", input_time=torch.zeros(9, dtype=torch.long), time_attr=None),
        ValueError,
        ["time_attr is None"],
    ),
    (
        "seeds without times",
        dict(input_nodes="venue_timeless"),
        ValueError,
        ["'venue_timeless' has no 'time' attribute", "give input_time"],
    ),
]


@pytest.mark.parametrize(
    "arguments, error, parts", [c[1:] for c in LOADER_CASES], ids=[c[0] for c in LOADER_CASES]
)
def test_bad_loader_arguments(arguments, error, parts):
    data = small_graph()
    data["venue_timeless"].x = torch.zeros(2, 1)
    options = dict(num_neighbors=[1], time_attr="time")
    options.update(arguments)
    with pytest.raises(error) as info:
        nexagra_pyg.NeighborLoader(data, **options)
    for part in parts:
        assert part in str(info.value)


@pytest.mark.parametrize(
    "edge_label_index, parts",
    [
        (None, ["not NoneType", WRITES_NAME]),
        (torch.tensor([[0], [1]]), ["not Tensor"]),
        (("author", "cites", "paper"), ["not ('author', 'cites', 'paper')"]),
        ((WRITES, torch.tensor([[0], [1]]), None), ["not a tuple of 3 items"]),
    ],
    ids=["none", "a tensor", "unknown edge type", "three parts"],
)
def test_link_input_forms_pyg_asserts_against(edge_label_index, parts):
    """PyG refuses these by an assertion: an AssertionError that says what is wrong."""
    with pytest.raises(AssertionError) as info:
        nexagra_pyg.LinkNeighborLoader(small_graph(), [1], edge_label_index=edge_label_index)
    assert isinstance(info.value, ValueError)
    for part in parts:
        assert part in str(info.value)


def test_bad_seeds_through_node_loader_fail_and_leave_the_sampler_usable():
    data = small_graph()
    sampler = nexagra_pyg.NeighborSampler(data, [2, 2], time_attr="time")
    bad = NodeLoader(data, node_sampler=sampler, input_nodes=("paper", torch.tensor([2, 20])))
    with pytest.raises(IndexError, match="input node id 20 is outside node type 'paper'"):
        list(bad)
    with pytest.raises(TypeError, match="input_time must be a 1-D integer tensor"):
        sampler.sample_from_nodes(
            NodeSamplerInput(None, torch.tensor([1]), torch.tensor([0.5]), "paper")
        )
    with pytest.raises(ValueError, match="no node type"):
        sampler.sample_from_nodes(NodeSamplerInput(None, torch.tensor([1])))
    good = NodeLoader(data, node_sampler=sampler, input_nodes="paper", batch_size=7)
    assert [batch["paper"].batch_size for batch in good] == [7, 7]


def test_unsorted_input_is_sorted_not_refused():
    """Edges in any order are fine: conversion sorts them (no partial or wrong batch)."""
    data = HeteroData()
    data["user"].time = torch.tensor([5, 1, 3])
    data["user"].num_nodes = 3
    data["user", "follows", "user"].edge_index = torch.tensor([[0, 1, 2, 2], [1, 0, 0, 1]])
    loader = nexagra_pyg.NeighborLoader(
        data,
        [1],
        input_nodes=("user", torch.tensor([0, 1])),
        time_attr="time",
        batch_size=2,
        input_time=torch.tensor([4, 6]),
        temporal_strategy="last",
        disjoint=True,
    )
    (batch,) = list(loader)
    # user 0 <- users 1 (t 1), 2 (t 3): latest before 4 is user 2.
    # user 1 <- users 0 (t 5), 2 (t 3): latest before 6 is user 0.
    assert batch["user"].n_id.tolist() == [0, 1, 2, 0]


def data_graph():
    data = Data(edge_index=torch.tensor([[0, 1, 2, 3, 3], [1, 2, 3, 0, 1]]), num_nodes=4)
    data.time = torch.tensor([1, 2, 3, 4])
    data.when = torch.tensor([5, 6, 7, 8, 9])
    data.weight = torch.tensor([1.0, 2.0, 0.0, 3.0, 1.0])
    return data


def with_weight(edge_type, value):
    def change(data):
        data[edge_type].weight = value
        return data

    return change


def timed_both_ways(data):
    data[CITES].time = torch.zeros(data[CITES].num_edges, dtype=torch.long)
    return data


def remote_pair():
    """A HeteroData is both a FeatureStore and a GraphStore: as a pair, PyG samples it
    through the remote interface."""
    data = small_graph()
    assert isinstance(data, FeatureStore) and isinstance(data, GraphStore)
    return data, data


MODE_CASES = [
    # (id, graph, arguments, error, message parts)
    (
        "time on nodes and edges",
        lambda: timed_both_ways(small_graph()),
        dict(num_neighbors=[1], time_attr="time"),
        ValueError,
        ["The time attribute 'time' holds both node-level and edge-level information"],
    ),
    (
        "time nowhere, Data",
        data_graph,
        dict(num_neighbors=[1], time_attr="stamp"),
        ValueError,
        ["The time attribute 'stamp' is neither a node-level or edge-level attribute"],
    ),
    (
        "negative weight",
        lambda: with_weight(CITES, -torch.ones(35))(small_graph()),
        dict(num_neighbors=[1], weight_attr="weight"),
        ValueError,
        ["weight_attr 'weight' of edge type ('paper', 'cites', 'paper')", "negative"],
    ),
    (
        "weight not finite",
        lambda: with_weight(WRITES, torch.full((30,), float("nan")))(small_graph()),
        dict(num_neighbors=[1], weight_attr="weight"),
        ValueError,
        [WRITES_NAME, "not finite"],
    ),
    (
        "weight of the wrong length",
        lambda: with_weight(WRITES, torch.ones(3))(small_graph()),
        dict(num_neighbors=[1], weight_attr="weight"),
        ValueError,
        [WRITES_NAME, "shape (3,)", "(30,)"],
    ),
    (
        "weight on no edge type",
        small_graph,
        dict(num_neighbors=[1], weight_attr="weight"),
        ValueError,
        ["weight_attr 'weight' is not an attribute of any edge type"],
    ),
    (
        "hops of unequal lengths",
        small_graph,
        dict(num_neighbors={WRITES: [1, 1], WRITTEN_BY: [1], CITES: [1, 1]}),
        ValueError,
        ["Number of hops must be the same across all edge types"],
    ),
    (
        "a dict of fan-outs for a Data",
        data_graph,
        dict(num_neighbors={("_N", "_E", "_N"): [1]}),
        TypeError,
        ["num_neighbors of a Data graph must be a list"],
    ),
    (
        "unknown temporal strategy",
        small_graph,
        dict(num_neighbors=[1], temporal_strategy="latest"),
        ValueError,
        ["temporal_strategy must be 'uniform' or 'last'", "'latest'"],
    ),
    (
        "unknown subgraph type",
        small_graph,
        dict(num_neighbors=[1], subgraph_type="sideways"),
        ValueError,
        ["'sideways' is not a valid SubgraphType"],
    ),
    (
        "backward in time",
        small_graph,
        dict(num_neighbors=[1], sample_direction="backward", time_attr="time"),
        NotImplementedError,
        ["Temporal Sampling not yet supported for backward sampling"],
    ),
    (
        "unknown direction",
        small_graph,
        dict(num_neighbors=[1], sample_direction="sideways"),
        ValueError,
        ["sample_direction must be 'forward' or 'backward'"],
    ),
    (
        "no threads",
        small_graph,
        dict(num_neighbors=[1], num_threads=0),
        ValueError,
        ["num_threads"],
    ),
    (
        "remote stores",
        remote_pair,
        dict(num_neighbors=[1]),
        TypeError,
        ["remote FeatureStore/GraphStore backends"],
    ),
]


@pytest.mark.parametrize(
    "graph, arguments, error, parts", [c[1:] for c in MODE_CASES], ids=[c[0] for c in MODE_CASES]
)
def test_bad_sampling_modes(graph, arguments, error, parts):
    with pytest.raises(error) as info:
        nexagra_pyg.NeighborSampler(graph(), **arguments)
    for part in parts:
        assert part in str(info.value)


@pytest.mark.parametrize(
    "make, data, arguments, pyg_error, parts",
    [
        # PyG's lookup of a missing attribute of a Data fails with a KeyError
        (
            nexagra_pyg.NeighborSampler,
            data_graph,
            dict(time_attr="stamp"),
            KeyError,
            ["The time attribute 'stamp' is neither"],
        ),
        (
            nexagra_pyg.NeighborLoader,
            data_graph,
            dict(weight_attr="strength"),
            KeyError,
            ["weight_attr 'strength' is not an attribute"],
        ),
        # PyG refuses what is no graph by a ValueError
        (nexagra_pyg.NeighborSampler, lambda: (None, None), {}, ValueError, ["not tuple"]),
        (nexagra_pyg.NeighborLoader, lambda: [1, 2], {}, ValueError, ["not list"]),
        (
            nexagra_pyg.LinkNeighborLoader,
            lambda: "graph",
            {},
            ValueError,
            ["needs the Data or HeteroData graph itself", "not str"],
        ),
        # PyG's indexing of an edge_label_index without two rows fails with an IndexError
        *[
            (
                nexagra_pyg.LinkNeighborLoader,
                data_graph,
                dict(edge_label_index=index),
                IndexError,
                ["edge_label_index must be a tensor of shape (2, number of edges)"],
            )
            for index in (torch.tensor([0, 1]), torch.tensor(0), torch.tensor([[0, 1]]))
        ],
    ],
    ids=[
        "time_attr",
        "weight_attr",
        "sampler",
        "node loader",
        "link loader",
        "1-D edge_label_index",
        "0-D edge_label_index",
        "one-row edge_label_index",
    ],
)
def test_errors_are_also_of_the_type_pyg_raises(make, data, arguments, pyg_error, parts):
    with pytest.raises(pyg_error) as info:
        make(data(), [1], **arguments)
    assert isinstance(info.value, ValueError | TypeError)
    for part in parts:
        assert part in str(info.value)


@pytest.mark.parametrize(
    "make, arguments",
    [
        (nexagra_pyg.NeighborLoader, dict(input_nodes="paper")),
        (nexagra_pyg.NeighborLoader, dict(input_nodes=("paper", torch.tensor([0, 1])))),
        (nexagra_pyg.LinkNeighborLoader, dict(edge_label_index=WRITES)),
    ],
    ids=["type name", "type and ids", "link"],
)
def test_loaders_refuse_remote_stores_before_their_seeds(make, arguments):
    with pytest.raises(TypeError, match="remote FeatureStore/GraphStore backends"):
        make(remote_pair(), [1], **arguments)


def test_directed_false_is_induced_with_pygs_warning():
    with pytest.warns(UserWarning, match="'directed' argument in 'NeighborSampler' is deprecated"):
        sampler = nexagra_pyg.NeighborSampler(data_graph(), [1], directed=False)
    assert sampler.subgraph_type == SubgraphType.induced


@pytest.mark.parametrize(
    "time_attr, seeds, message",
    [
        ("when", NodeSamplerInput(None, torch.tensor([1])), "is an edge attribute"),
        (None, NodeSamplerInput(None, torch.tensor([1]), torch.tensor([3])), "has no time_attr"),
        ("time", NodeSamplerInput(None, torch.tensor([1, 2]), torch.tensor([3])), "1 entries"),
    ],
    ids=["edge times without input times", "input times without times", "times of seeds"],
)
def test_bad_seed_times(time_attr, seeds, message):
    sampler = nexagra_pyg.NeighborSampler(data_graph(), [1], time_attr=time_attr)
    with pytest.raises(ValueError, match=message):
        sampler.sample_from_nodes(seeds)
    # Still usable.
    good = NodeSamplerInput(
        None, torch.tensor([1]), None if time_attr is None else torch.tensor([3])
    )
    assert sampler.sample_from_nodes(good).node[0] == 1
