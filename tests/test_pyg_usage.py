"""The loaders as PyG code and PyG's loader tests use them: graphs stored the ways PyG
allows, the loader's iterator as PyG hands it out, PyG's helpers around the loaders."""

import os

import psutil
import pytest
import torch
from torch_geometric.data import Data, HeteroData
from torch_geometric.typing import EdgeTypeStr

import nexagra_pyg


def _no_edge_index_graphs():
    features = Data(x=torch.randn(4, 2))
    count = Data(num_nodes=4)
    hetero = HeteroData()
    hetero["a"].num_nodes = 4
    hetero["b"].x = torch.randn(3, 2)
    hetero["b", "to", "a"].edge_attr = torch.randn(5, 2)  # an edge store without edge_index
    hetero["a", "to", "b"].edge_index = torch.tensor([[0, 1], [2, 2]])
    return [("features only", features), ("node count only", count), ("hetero", hetero)]


@pytest.mark.parametrize("name, data", _no_edge_index_graphs())
def test_a_store_without_edge_index_has_no_edges(name, data):
    """As PyG's samplers read such a store (``Data(x=...)`` in PyG's worker-affinity test,
    ``Data(num_nodes=3)`` in its link test without edges): no edges, the seeds alone."""
    hetero = isinstance(data, HeteroData)
    kwargs = {"input_nodes": "a"} if hetero else {}
    batch = next(iter(nexagra_pyg.NeighborLoader(data, [2, 2], batch_size=3, **kwargs)))
    store = batch["a"] if hetero else batch
    assert store.n_id.tolist() == [0, 1, 2]
    assert store.num_sampled_nodes == [3, 0, 0]
    if hetero:
        assert batch["b", "to", "a"].e_id.numel() == 0
        assert batch["b", "to", "a"].edge_attr.shape == (0, 2)
        assert batch["b"].n_id.numel() == 0
    else:
        assert batch.e_id.numel() == 0 and batch.num_sampled_edges == [0, 0]
        assert "edge_index" not in batch

    seeds = torch.tensor([[0, 1], [1, 3]])
    edge_label_index = (("a", "to", "a"), seeds) if hetero else seeds
    for neg in (None, "binary", "triplet"):
        loader = nexagra_pyg.LinkNeighborLoader(
            data, [], edge_label_index=edge_label_index, batch_size=10, neg_sampling=neg
        )
        assert len(loader) == 1
        batch = next(iter(loader))
        store = batch["a"] if hetero else batch
        assert store.n_id[:2].tolist() == [0, 1]
        if neg is None:
            label_store = batch["a", "to", "a"] if hetero else batch
            assert label_store.input_id.tolist() == [0, 1]
            assert store.n_id[label_store.edge_label_index].tolist() == seeds.tolist()


@pytest.mark.parametrize("key", ["adj_t", "adj"])
def test_a_sparse_adjacency_without_edge_index_is_refused(key):
    data = Data(num_nodes=3)
    data[key] = torch.eye(3).to_sparse_csr()
    with pytest.raises(TypeError, match=f"'{key}'.*edge_index"):
        nexagra_pyg.NeighborLoader(data, [2], batch_size=1)


def _worker_affinity(loader, cores):
    """The CPU affinity of each worker of ``loader`` under ``enable_cpu_affinity(cores)``,
    its iterator taken the way PyG's affinity test takes it."""
    with loader.enable_cpu_affinity(cores):
        iterator = loader._get_iterator()
        try:
            next(iterator), next(iterator)  # each worker has started and drawn one batch
            return [psutil.Process(worker.pid).cpu_affinity() for worker in iterator._workers]
        finally:
            del iterator


@pytest.mark.parametrize("filter_per_worker", [None, True, False])
@pytest.mark.parametrize("kind", ["node", "link"])
def test_worker_processes_are_reachable_from_the_iterator(kind, filter_per_worker):
    """``loader._get_iterator()._workers`` as on PyG's loaders, whose iterator is torch's
    own when the workers filter (the default for a graph in memory)."""
    available = sorted(os.sched_getaffinity(0))
    if len(available) < 2:
        pytest.skip("needs two CPUs")
    cores = available[:2]
    data = Data(x=torch.randn(6, 1), edge_index=torch.tensor([[0, 1, 2], [1, 2, 3]]))
    options = {"batch_size": 1, "num_workers": 2, "filter_per_worker": filter_per_worker}
    if kind == "node":
        loader = nexagra_pyg.NeighborLoader(data, [-1], **options)
    else:
        loader = nexagra_pyg.LinkNeighborLoader(data, [-1], **options)
    assert _worker_affinity(loader, cores) == [[c] for c in cores]


def _int32_graph(hetero):
    gen = torch.Generator().manual_seed(5)
    edge_index = torch.randint(0, 12, (2, 40), generator=gen, dtype=torch.int32)
    if not hetero:
        return Data(x=torch.arange(12), edge_index=edge_index, edge_attr=torch.arange(40))
    data = HeteroData()
    data["a"].x = torch.arange(12)
    data["a", "to", "a"].edge_index = edge_index
    data["a", "to", "a"].edge_attr = torch.arange(40)
    return data


@pytest.mark.parametrize("disjoint", [False, True])
@pytest.mark.parametrize("kind", ["node", "link", "triplet"])
@pytest.mark.parametrize("hetero", [False, True])
def test_int32_edge_indices_give_int64_batches(hetero, kind, disjoint):
    """An int32 edge_index samples as an int64 one; the batch's ids and indices are int64."""
    data = _int32_graph(hetero)
    options = {"batch_size": 4, "disjoint": disjoint}
    if kind == "node":
        loader = nexagra_pyg.NeighborLoader(
            data, [3, 2], input_nodes="a" if hetero else None, **options
        )
    else:
        loader = nexagra_pyg.LinkNeighborLoader(
            data,
            [3, 2],
            edge_label_index=("a", "to", "a") if hetero else None,
            neg_sampling="binary" if kind == "link" else "triplet",
            **options,
        )
    batch = next(iter(loader))
    nodes = batch["a"] if hetero else batch
    edges = batch["a", "to", "a"] if hetero else batch
    assert nodes.n_id.dtype == edges.edge_index.dtype == edges.e_id.dtype == torch.int64
    if disjoint:
        assert nodes.batch.dtype == torch.int64
    graph_edges = data["a", "to", "a"] if hetero else data
    assert torch.equal(nodes.n_id[edges.edge_index], graph_edges.edge_index[:, edges.e_id])
    assert torch.equal(edges.edge_attr, graph_edges.edge_attr[edges.e_id])


def _two_relations():
    data = HeteroData()
    data["a"].x = torch.arange(12)
    data["b"].x = torch.arange(5)
    gen = torch.Generator().manual_seed(2)
    data["a", "to", "b"].edge_index = torch.randint(0, 5, (2, 30), generator=gen)
    data["b", "rev", "a"].edge_index = torch.randint(0, 5, (2, 30), generator=gen)
    return data


@pytest.mark.parametrize(
    "to_key",
    [
        lambda et: et[0] + "__" + et[1] + "__" + et[2],  # the name NumNeighbors keys by
        lambda et: EdgeTypeStr(*et),
        lambda et: (et[0], et[2]) if et[1] == "to" else et,  # PyG's default relation
    ],
    ids=["joined name", "EdgeTypeStr", "pair"],
)
def test_num_neighbors_keys_in_every_form_pyg_takes(to_key):
    data = _two_relations()
    fanouts = {("b", "rev", "a"): [2, 0], ("a", "to", "b"): [0, 1]}

    def batch_of(num_neighbors):
        loader = nexagra_pyg.NeighborLoader(
            data, num_neighbors, input_nodes="a", batch_size=12, seed=4
        )
        return next(iter(loader))

    batch = batch_of({to_key(et): v for et, v in fanouts.items()})
    expected = batch_of(fanouts)
    assert batch["b"].num_nodes > 0
    assert batch["a", "to", "b"].num_sampled_edges == [0, batch["b"].num_nodes]
    for et in data.edge_types:
        assert torch.equal(batch[et].e_id, expected[et].e_id)


@pytest.mark.parametrize("dtype", [torch.float16, torch.bfloat16, torch.float32, torch.int64])
def test_weights_of_any_real_dtype_decide_the_draws(dtype):
    data = Data(
        num_nodes=5,
        edge_index=torch.tensor([[1, 3, 0, 4], [2, 2, 1, 3]]),
        edge_weight=torch.tensor([0, 1, 0, 1]).to(dtype),
    )
    loader = nexagra_pyg.NeighborLoader(
        data, [1, 1], input_nodes=torch.tensor([2]), batch_size=1, weight_attr="edge_weight"
    )
    for _ in range(5):
        batch = next(iter(loader))
        assert batch.n_id.tolist() == [2, 3, 4]
        assert batch.n_id[batch.edge_index].tolist() == [[3, 4], [2, 3]]


_CHAIN = torch.tensor([[2, 3, 4, 5, 7, 7, 10, 11, 12, 13], [0, 1, 2, 3, 2, 3, 7, 7, 7, 7]])


def _chain(hetero):
    if not hetero:
        return Data(edge_index=_CHAIN, num_nodes=14)
    data = HeteroData()
    data["paper"].num_nodes = data["author"].num_nodes = 14
    for edge_type in [
        ("paper", "to", "paper"),
        ("paper", "to", "author"),
        ("author", "to", "paper"),
    ]:
        data[edge_type].edge_index = _CHAIN
    return data


@pytest.mark.parametrize(
    "hetero, nodes, edges",
    [
        (False, {None: [2, 2, 3, 4]}, {None: [2, 4, 4]}),
        (
            True,
            {"paper": [2, 2, 3, 4], "author": [0, 2, 3, 4]},
            {
                ("paper", "to", "paper"): [2, 4, 4],
                ("paper", "to", "author"): [0, 4, 4],
                ("author", "to", "paper"): [2, 4, 4],
            },
        ),
    ],
)
def test_per_hop_counts_of_a_graph_whose_draws_are_forced(hetero, nodes, edges):
    """Fan-outs [1, 2, 4] over a graph where every hop has exactly that many choices (or
    fewer): the counts per hop whatever is drawn."""
    data = _chain(hetero)
    kwargs = {"input_nodes": "paper"} if hetero else {}
    batch = next(iter(nexagra_pyg.NeighborLoader(data, [1, 2, 4], batch_size=2, **kwargs)))
    for key, counts in nodes.items():
        assert (batch[key] if hetero else batch).num_sampled_nodes == counts
    for key, counts in edges.items():
        assert (batch[key] if hetero else batch).num_sampled_edges == counts


def test_node_times_bound_only_the_node_types_that_have_them():
    """Seeds of a type without times, given input_time: neighbours of a timed type later
    than the seed are left out, the others taken."""
    data = HeteroData()
    for node_type in "abc":
        data[node_type].x = torch.arange(10)
    data["b"].time = torch.arange(0, 10)
    data["c"].time = torch.arange(1, 11)
    for edge_type in [("a", "b"), ("b", "a"), ("a", "c"), ("c", "a")]:
        data[edge_type].edge_index = torch.arange(10).view(1, -1).repeat(2, 1)
    loader = nexagra_pyg.NeighborLoader(
        data,
        [-1],
        input_nodes="a",
        time_attr="time",
        input_time=torch.arange(0, 10),
        batch_size=10,
    )
    batch = next(iter(loader))
    assert (batch["a"].num_nodes, batch["b"].num_nodes, batch["c"].num_nodes) == (10, 10, 0)
    assert torch.equal(batch["b"].time, batch["a"].seed_time)
