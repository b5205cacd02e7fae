"""Batches built from sampler outputs against PyG's own ``NodeLoader.filter_fn`` on the same
outputs: Data and HeteroData, every node and edge attribute kind PyG gathers, edge ids with
and without a permutation, gathering on one thread and on several, node attributes started
while the sampler's output is made."""

import types

import numpy as np
import pytest
import torch
from torch_geometric.data import Data, HeteroData
from torch_geometric.loader import NodeLoader
from torch_geometric.sampler import HeteroSamplerOutput, SamplerOutput

import nexagra_pyg
import nexagra_pyg.batch
from nexagra_pyg.batch import build_batch, prepare_node_gather, start_node_gather
from nexagra_pyg.transfer import pack, unpack

WRITES = ("author", "writes", "paper")
CITES = ("paper", "cites", "paper")


def pyg_batch(data, out, input_type, perm=None):
    """PyG's filter_fn, called on a stand-in loader that has only what it reads."""
    if perm is None and isinstance(data, HeteroData):
        perm = dict.fromkeys(data.edge_types)  # older PyG indexes it by edge type
    loader = types.SimpleNamespace(
        data=data,
        transform=None,
        transform_sampler_output=None,
        node_sampler=types.SimpleNamespace(edge_permutation=perm),
        input_data=types.SimpleNamespace(input_type=input_type),
    )
    return NodeLoader.filter_fn(loader, out)


def assert_same_value(left, right, where):
    assert type(left) is type(right), (where, type(left), type(right))
    if isinstance(left, torch.Tensor):
        assert left.dtype == right.dtype and torch.equal(left, right), where
    elif isinstance(left, np.ndarray):  # kept whole (PyG before 2.5 counts no array's rows)
        assert left.dtype == right.dtype and np.array_equal(left, right), where
    else:
        assert left == right, where


def assert_same_batch(ours, pygs):
    assert type(ours) is type(pygs)
    assert len(ours.stores) == len(pygs.stores)
    for left, right in zip(ours.stores, pygs.stores, strict=True):
        assert sorted(left.keys()) == sorted(right.keys()), (left, right)
        for key in left.keys():
            assert_same_value(left[key], right[key], key)
        assert left.__dict__.get("_orig_edge_index") is None


def homogeneous(directory):
    gen = torch.Generator().manual_seed(0)
    num_nodes, num_edges = 40, 300
    data = Data(
        x=torch.randn(num_nodes, 30, generator=gen),  # wide rows
        y=torch.arange(num_nodes),
        edge_index=torch.randint(0, num_nodes, (2, num_edges), generator=gen),
        edge_attr=torch.randn(num_edges, 40, generator=gen),
        edge_weight=torch.rand(num_edges, generator=gen),
        edge_time=np.arange(num_edges, dtype=np.int32),
        num_nodes=num_nodes,
    )
    memmap = np.memmap(directory / "edge.bin", dtype=np.float64, mode="w+", shape=(num_edges, 3))
    memmap[:] = np.arange(num_edges * 3).reshape(num_edges, 3)
    data.edge_memmap = memmap
    data.scale = torch.tensor(3.0)
    data.name = "graph"
    return data


def homogeneous_output(count=90, disjoint=True):
    gen = torch.Generator().manual_seed(1)
    node = torch.randperm(40, generator=gen)[:25]
    return SamplerOutput(
        node=node,
        row=torch.randint(0, 25, (count,), generator=gen),
        col=torch.randint(0, 25, (count,), generator=gen),
        edge=torch.randint(0, 300, (count,), generator=gen),
        batch=torch.randint(0, 4, (25,), generator=gen) if disjoint else None,
        num_sampled_nodes=[4, 10, 11],
        num_sampled_edges=[30, count - 30],
        metadata=(torch.arange(4), torch.tensor([5, 6, 7, 8]) if disjoint else None),
    )


def heterogeneous(directory):
    gen = torch.Generator().manual_seed(2)
    data = HeteroData()
    data["author"].x = torch.randn(9, 3, generator=gen)
    data["author"].num_nodes = 9
    data["paper"].x = torch.randn(14, 100, generator=gen)
    data["paper"].rank = np.arange(28, dtype=np.float32).reshape(14, 2)
    data["venue"].x = torch.randn(3, 2, generator=gen)  # nothing sampled
    data[WRITES].edge_index = torch.randint(0, 9, (2, 30), generator=gen) % 9
    data[WRITES].edge_attr = torch.randn(30, 2, generator=gen)
    data[WRITES].stamp = np.arange(30, dtype=np.int64)
    data[WRITES].relation = "writes"
    data[CITES].edge_index = torch.randint(0, 14, (2, 35), generator=gen)
    memmap = np.memmap(directory / "cites.bin", dtype=np.int16, mode="w+", shape=(35, 2))
    memmap[:] = np.arange(70, dtype=np.int16).reshape(35, 2)
    data[CITES].weight = memmap
    data.meta = {"tables": 2}
    return data


def heterogeneous_output():
    gen = torch.Generator().manual_seed(3)
    return HeteroSamplerOutput(
        node={"paper": torch.tensor([4, 1, 7, 2]), "author": torch.tensor([0, 8, 3])},
        row={WRITES: torch.tensor([0, 1, 2]), CITES: torch.tensor([2, 3])},
        col={WRITES: torch.tensor([0, 0, 1]), CITES: torch.tensor([0, 1])},
        edge={WRITES: torch.randint(0, 30, (3,), generator=gen), CITES: torch.tensor([5, 34])},
        batch={"paper": torch.tensor([0, 1, 0, 1]), "author": torch.tensor([0, 0, 1])},
        num_sampled_nodes={"paper": [2, 2], "author": [0, 3]},
        num_sampled_edges={WRITES: [3], CITES: [2]},
        metadata=(torch.tensor([10, 11]), torch.tensor([3, 4])),
    )


@pytest.mark.parametrize("num_threads", [1, 8])
@pytest.mark.parametrize("disjoint", [True, False], ids=["disjoint", "shared"])
def test_data_batches_are_pygs(tmp_path, monkeypatch, num_threads, disjoint):
    monkeypatch.setattr(nexagra_pyg.batch, "_THREADED_BYTES", 0)  # slices even when small
    data = homogeneous(tmp_path)
    out = homogeneous_output(disjoint=disjoint)
    ours = build_batch(data, out, None, None, num_threads)
    assert_same_batch(ours, pyg_batch(data, out, None))
    e_id = out.edge
    assert torch.equal(ours.edge_attr, data.edge_attr[e_id])
    assert torch.equal(ours.edge_memmap, torch.from_numpy(np.asarray(data.edge_memmap)[e_id]))
    assert ours.scale is data.scale and ours.num_nodes == 25


@pytest.mark.parametrize("num_threads", [1, 8])
@pytest.mark.parametrize("with_perm", [False, True], ids=["original ids", "permuted"])
def test_heterodata_batches_are_pygs(tmp_path, monkeypatch, num_threads, with_perm):
    monkeypatch.setattr(nexagra_pyg.batch, "_THREADED_BYTES", 0)
    data = heterogeneous(tmp_path)
    perm = None
    if with_perm:
        gen = torch.Generator().manual_seed(4)
        perm = {WRITES: torch.randperm(30, generator=gen), CITES: None}
    ours = build_batch(data, heterogeneous_output(), "paper", perm, num_threads)
    assert_same_batch(ours, pyg_batch(data, heterogeneous_output(), "paper", perm))
    e_id = ours[WRITES].e_id
    assert torch.equal(ours[WRITES].edge_attr, data[WRITES].edge_attr[e_id])
    assert ours[WRITES].relation == "writes" and ours.meta is data.meta
    assert ours["venue"].x.shape == (0, 2) and ours["venue"].n_id.numel() == 0
    assert ours["paper"].input_id.tolist() == [10, 11] and ours["paper"].batch_size == 2


def test_edge_attributes_without_edge_ids_are_dropped(tmp_path):
    data = homogeneous(tmp_path)
    out = homogeneous_output()
    out.edge = None
    ours = build_batch(data, out)
    assert_same_batch(ours, pyg_batch(data, out, None))
    assert "edge_attr" not in ours and "e_id" not in ours


def test_lists_and_odd_dtypes_are_gathered_by_their_items():
    """Lists and tuples of one item per edge or node, and numpy arrays whose dtype torch
    lacks: PyG's filter fails on these; a batch holds the items at the ids."""
    data = homogeneous_output()  # only for its ids
    graph = Data(edge_index=torch.randint(0, 40, (2, 300)), num_nodes=40)
    graph.label = [f"node {i}" for i in range(40)]
    graph.edge_name = tuple(f"edge {i}" for i in range(300))
    graph.edge_word = np.array([f"w{i}" for i in range(300)])
    graph.edge_big = np.arange(600, dtype=">i4").reshape(300, 2)
    batch = build_batch(graph, data)
    ids, edges = data.node.tolist(), data.edge.tolist()
    assert batch.label == [f"node {i}" for i in ids]
    assert batch.edge_name == tuple(f"edge {i}" for i in edges)
    assert batch.edge_word.tolist() == [f"w{i}" for i in edges]
    assert torch.equal(batch.edge_big, torch.arange(600, dtype=torch.int32).view(300, 2)[edges])


@pytest.mark.parametrize("kind", ["data", "heterodata", "sampler output"])
def test_packed_batches_unpack_to_equal_ones(tmp_path, kind):
    if kind == "data":
        batch = build_batch(homogeneous(tmp_path), homogeneous_output())
        reference = build_batch(homogeneous(tmp_path), homogeneous_output())
    elif kind == "heterodata":
        batch = build_batch(heterogeneous(tmp_path), heterogeneous_output(), "paper")
        reference = build_batch(heterogeneous(tmp_path), heterogeneous_output(), "paper")
    else:
        batch, reference = heterogeneous_output(), heterogeneous_output()
    packed = pack(batch)
    assert not isinstance(packed, type(reference))
    restored = unpack(packed)
    if kind == "sampler output":
        for name in ("node", "row", "col", "edge", "batch"):
            left, right = getattr(restored, name), getattr(reference, name)
            assert left.keys() == right.keys()
            assert all(torch.equal(left[k], right[k]) for k in left), name
        assert torch.equal(restored.metadata[0], reference.metadata[0])
    else:
        assert_same_batch(restored, reference)


def mixed_layouts():
    """Attributes of every layout and dtype: contiguous rows copied as bytes, and what is
    gathered another way (non-contiguous, gathered along a later dimension, with a
    gradient)."""
    gen = torch.Generator().manual_seed(5)
    num_nodes, num_edges = 40, 300
    data = Data(edge_index=torch.randint(0, num_nodes, (2, num_edges), generator=gen))
    data.num_nodes = num_nodes
    data.flags = torch.rand(num_nodes, generator=gen) > 0.5
    data.half = torch.randn(num_nodes, 3, generator=gen).half()
    data.small = torch.randint(-9, 9, (num_nodes, 5), generator=gen, dtype=torch.int16)
    data.wide = torch.randn(num_nodes, 4, 3, generator=gen)  # 3-D rows
    data.strided = torch.randn(7, num_nodes, generator=gen).t()  # not contiguous
    data.node_index = torch.randn(2, num_nodes, generator=gen)  # gathered along dim -1
    data.learned = torch.randn(num_nodes, 2, generator=gen, requires_grad=True)
    data.ranks = np.arange(num_nodes * 2, dtype=np.float32).reshape(num_nodes, 2)[:, ::-1]
    data.edge_attr = torch.randn(num_edges, 6, generator=gen)
    data.edge_flag = np.arange(num_edges, dtype=np.uint8)
    return data


@pytest.mark.parametrize("num_threads", [1, 8])
def test_every_layout_is_gathered_as_pyg_gathers_it(monkeypatch, num_threads):
    monkeypatch.setattr(nexagra_pyg.batch, "_THREADED_BYTES", 0)
    data = mixed_layouts()
    out = homogeneous_output()
    ours = build_batch(data, out, None, None, num_threads)
    assert_same_batch(ours, pyg_batch(data, out, None))
    assert ours.learned.requires_grad and ours.node_index.shape == (2, 25)


def test_bad_ids_raise_index_errors_naming_the_attribute(tmp_path):
    data = heterogeneous_output()
    data.node["paper"] = torch.tensor([4, 1, 14, 2])  # 14 papers: ids 0 to 13
    with pytest.raises(IndexError, match=r"attribute 'x' of 'paper': index 14 at position 2"):
        build_batch(heterogeneous(tmp_path), data, "paper")


@pytest.mark.parametrize(
    "halves",
    [
        lambda both: (both[0], both[1]),  # as the sampler returns them: taken whole
        lambda both: (both[1], both[0]),  # swapped (a backward sampler's edges)
        lambda both: (both[0, :-1], both[1, 1:]),  # not adjoining
        lambda both: (both[0], both[0]),
    ],
)
def test_edge_indices_from_halves_of_one_tensor(tmp_path, halves):
    data = homogeneous(tmp_path)
    out = homogeneous_output()
    out.row, out.col = halves(torch.stack([out.row, out.col]))
    ours = build_batch(data, out)
    assert_same_batch(ours, pyg_batch(data, out, None))
    assert ours.edge_index.shape == (2, out.row.numel())


def other_output(out):
    """``out`` with other node id tensors (the same ids, new tensors) than those started."""
    if isinstance(out, SamplerOutput):
        out.node = out.node.clone()
    else:
        out.node = {key: ids.clone() for key, ids in out.node.items()}
    return out


@pytest.mark.parametrize(
    "kind, make_data, make_output, input_type",
    [
        ("data", homogeneous, homogeneous_output, None),
        ("heterodata", heterogeneous, heterogeneous_output, "paper"),
    ],
)
@pytest.mark.parametrize(
    "started",
    [
        "this batch",  # taken over: the node attributes started early, the edges' after
        "another batch",  # the same ids in other tensors: planned again
        "another graph",
    ],
)
def test_node_attributes_started_early_are_taken_by_their_batch_only(
    tmp_path, monkeypatch, kind, make_data, make_output, input_type, started
):
    monkeypatch.setattr(nexagra_pyg.batch, "_THREADED_BYTES", 0)
    data = make_data(tmp_path)
    out = make_output()
    started_out = make_output()
    if started == "another graph":
        other = make_data(tmp_path)
        for store in other.node_stores:
            store.x = store.x + 1
        start_node_gather(other, started_out.node, 4)
    else:
        start_node_gather(data, out.node if started == "this batch" else started_out.node, 4)
    ours = build_batch(data, out, input_type, None, 4)
    assert_same_batch(ours, pyg_batch(data, make_output(), input_type))
    # Nothing is left for the next batch.
    assert_same_batch(build_batch(data, other_output(out), input_type, None, 4), ours)


def test_bad_ids_started_early_raise_when_the_batch_is_built(tmp_path, monkeypatch):
    monkeypatch.setattr(nexagra_pyg.batch, "_THREADED_BYTES", 0)
    data = heterogeneous(tmp_path)
    out = heterogeneous_output()
    out.node["paper"] = torch.tensor([4, 1, 14, 2])  # 14 papers: ids 0 to 13
    start_node_gather(data, out.node, 4)
    with pytest.raises(IndexError, match=r"attribute 'x' of 'paper': index 14 at position 2"):
        build_batch(data, out, "paper", None, 4)


def test_loader_batches_do_not_take_another_batchs_early_gather(tmp_path, monkeypatch):
    """The loader starts a batch's node gather while sampling it: sampling a second batch
    before building the first, or building outside the loader, gives the same batches."""
    monkeypatch.setattr(nexagra_pyg.batch, "_THREADED_BYTES", 0)
    data = heterogeneous(tmp_path)
    batches = {}
    for threads in (1, 3):
        loader = nexagra_pyg.NeighborLoader(
            data,
            num_neighbors=[3, 3],
            input_nodes="paper",
            batch_size=5,
            seed=1,
            num_threads=threads,
            filter_per_worker=False,
            prefetch=False,
        )
        loader._epochs.begin()
        first, second = [loader.collate_fn(list(range(i, i + 5))) for i in (0, 5)]
        batches[threads] = [loader.filter_fn(first), loader.filter_fn(second)]
        batches[threads].append(loader.filter_fn(loader.collate_fn(list(range(9, 14)))))
    for ours, one_thread in zip(batches[3], batches[1], strict=True):
        assert_same_batch(ours, one_thread)


def _replace_x(data, store):
    store.x = store.x * 2


def _add_attribute(data, store):
    store.extra = torch.arange(store.num_nodes * 2).view(-1, 2)


def _remove_x(data, store):
    del store.x


def _scale_in_place(data, store):
    store.x.mul_(3)


def _new_dtype_in_place(data, store):
    store.x.data = store.x.data.double()  # the same tensor object, other rows


def _move_to_shared_memory(data, store):
    store.x.share_memory_()  # the same tensor, its rows elsewhere


def _more_nodes(data, store):
    store.x = torch.cat([store.x, store.x])  # as many nodes as rows: num_nodes follows


def _new_storage_in_place(data, store):
    store.x.set_(store.x.clone() + 1)  # the same tensor, its old rows freed


def _requires_grad(data, store):
    store.x.requires_grad_()


@pytest.mark.parametrize(
    "change",
    [
        _replace_x,
        _add_attribute,
        _remove_x,
        _scale_in_place,
        _new_dtype_in_place,
        _move_to_shared_memory,
        _more_nodes,
        _new_storage_in_place,
        _requires_grad,
    ],
)
@pytest.mark.parametrize(
    "early",
    [False, True, "prepared", "known"],
    ids=["built", "started early", "prepared, started", "an earlier batch's, started"],
)
def test_batches_follow_changes_of_the_graph_between_batches(tmp_path, monkeypatch, change, early):
    """A graph's node stores are planned once and the plan reused while they hold the same
    values: a batch after a change holds what PyG gathers from the changed graph."""
    monkeypatch.setattr(nexagra_pyg.batch, "_THREADED_BYTES", 0)
    data = Data(
        x=torch.randn(40, 3), y=torch.arange(40), edge_index=torch.zeros(2, 0, dtype=torch.long)
    )
    if change is _more_nodes:
        del data.y  # no attribute of the old count left
    hetero = heterogeneous(tmp_path)
    for graph, store, make_output, input_type in (
        (data, data._store, homogeneous_output, None),
        (hetero, hetero["paper"], heterogeneous_output, "paper"),
    ):
        out = make_output()
        known = start_node_gather(graph, out.node, 4)  # planned
        build_batch(graph, out, input_type, None, 4)
        assert known is not None  # plain tensors: kept for the next batch
        change(graph, store)
        out = make_output()
        if early == "known":  # as the loader starts with it
            if not known.in_place():
                known = None
            prepared = None if known is not None else prepare_node_gather(graph)
            start_node_gather(graph, out.node, 4, None, prepared, known)
        elif early == "prepared":
            start_node_gather(graph, out.node, 4, None, prepare_node_gather(graph))
        elif early:
            start_node_gather(graph, out.node, 4)
        ours = build_batch(graph, out, input_type, None, 4)
        assert_same_batch(ours, pyg_batch(graph, make_output(), input_type))


def test_another_graph_of_the_same_types_has_its_own_values(tmp_path):
    first, second = heterogeneous(tmp_path), heterogeneous(tmp_path)
    for store in second.node_stores:
        store.x = store.x + 1
    for graph in (first, second, first):
        ours = build_batch(graph, heterogeneous_output(), "paper", None, 4)
        assert_same_batch(ours, pyg_batch(graph, heterogeneous_output(), "paper"))


def test_a_freed_graph_leaves_no_values_behind(tmp_path):
    import gc
    import weakref

    data = heterogeneous(tmp_path)
    build_batch(data, heterogeneous_output(), "paper", None, 4)
    rows = weakref.ref(data["paper"].x)
    del data
    gc.collect()
    assert rows() is None
