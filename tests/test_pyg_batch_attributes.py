"""What a batch carries besides the sampled structure: every node and edge attribute PyG's
loader gathers (tensors, TensorFrames, numpy arrays, memory maps, lists) gathered at ``n_id``
and ``e_id`` as it gathers them, what it keeps whole kept whole, graph-level attributes, and
``input_id``.
PyG's own ``NodeLoader`` with the same sampler is the reference: it joins the sampled nodes
with their features by PyG's code."""

import os
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest
import torch
from torch_geometric.loader import NodeLoader

import nexagra_pyg
from tests.test_pyg_batches import WRITES, small_graph

# torch_frame comes with the pyg-test extra; scripts/test.sh (NEXAGRA_REQUIRE_PYG_TEST=1)
# requires it, stages without it skip these tests.
if os.environ.get("NEXAGRA_REQUIRE_PYG_TEST") == "1":
    import torch_frame
else:
    torch_frame = pytest.importorskip(
        "torch_frame", reason="torch_frame is not installed (the pyg-test extra)"
    )


def table(num_rows, seed):
    """A TensorFrame with a numerical and a categorical part, as a table's features."""
    gen = torch.Generator().manual_seed(seed)
    return torch_frame.TensorFrame(
        {
            torch_frame.numerical: torch.randn(num_rows, 2, generator=gen),
            torch_frame.categorical: torch.randint(0, 4, (num_rows, 1), generator=gen),
        },
        {torch_frame.numerical: ["price", "weight"], torch_frame.categorical: ["kind"]},
    )


def rich_graph(directory):
    """small_graph with every kind of attribute PyG's loader handles, node- and graph-level."""
    data = small_graph()
    data["paper"].tf = table(14, 1)
    data["paper"].rank = np.arange(14 * 2, dtype=np.float32).reshape(14, 2) / 3
    memmap = np.memmap(directory / "score.bin", dtype=np.int16, mode="w+", shape=(14, 3))
    memmap[:] = np.arange(42, dtype=np.int16).reshape(14, 3)
    data["paper"].score = memmap
    data["paper"].weights = torch.randn(14, 2, requires_grad=True)
    data["paper"].scale = torch.tensor(2.5)  # 0-d: kept whole
    data["paper"].codebook = torch.randn(5, 2)  # not one row per node: kept whole
    data["author"].tf = table(9, 2)
    data["author"].degree = np.arange(9, dtype=np.int64)
    data["author"].name = "authors"
    data["author"].num_nodes = 9
    data[WRITES].edge_attr = torch.randn(data[WRITES].num_edges, 2)
    data[WRITES].edge_tf = table(data[WRITES].num_edges, 3)
    data[WRITES].stamp = np.arange(data[WRITES].num_edges, dtype=np.int32)
    data[WRITES].relation = "writes"  # edge store, not per edge: kept whole
    data.meta = {"source": "unit test", "tables": 2}
    data.num_classes = 3
    data.class_weight = torch.tensor([1.0, 2.0, 0.5])
    return data


def assert_same_value(left, right, where):
    assert type(left) is type(right), (where, type(left), type(right))
    if isinstance(left, torch.Tensor):
        assert left.dtype == right.dtype and torch.equal(left, right), where
    elif isinstance(left, np.ndarray):
        assert left.dtype == right.dtype and np.array_equal(left, right), where
    elif isinstance(left, torch_frame.TensorFrame):
        assert left == right, where
    else:
        assert left == right, where


def assert_same_stores(left, right, where):
    assert sorted(left.keys()) == sorted(right.keys()), where
    for key in left.keys():
        assert_same_value(left[key], right[key], (where, key))


def assert_same_batch(ours, pygs):
    assert ours.node_types == pygs.node_types and ours.edge_types == pygs.edge_types
    assert_same_stores(ours.stores[0], pygs.stores[0], "graph")
    for key in [*ours.node_types, *ours.edge_types]:
        assert_same_stores(ours[key], pygs[key], key)


@pytest.mark.parametrize(
    "time_attr, num_workers",
    [(None, 0), ("time", 0), ("time", 2)],
    ids=["random", "latest-k", "latest-k, 2 workers"],
)
def test_batches_carry_what_pygs_loader_gathers(tmp_path, time_attr, num_workers):
    data = rich_graph(tmp_path)
    if num_workers:
        del data["paper"].weights  # rows with a gradient cannot leave a worker (see below)
    sampler = nexagra_pyg.NeighborSampler(data, [3, 2], time_attr=time_attr, seed=5)
    reference = NodeLoader(data, node_sampler=sampler, input_nodes="paper", batch_size=4)
    loader = nexagra_pyg.NeighborLoader(
        data,
        [3, 2],
        input_nodes="paper",
        time_attr=time_attr,
        seed=5,
        batch_size=4,
        num_workers=num_workers,
    )
    loader.set_epoch(0)
    batches = list(loader)
    assert len(batches) == 4
    for ours, pygs in zip(batches, reference, strict=True):
        assert_same_batch(ours, pygs)
    for batch in batches:
        for node_type in ("paper", "author"):
            n_id = batch[node_type].n_id
            tf = batch[node_type].tf
            assert tf.num_rows == n_id.numel() > 0
            for stype, feat in data[node_type].tf.feat_dict.items():
                assert torch.equal(tf.feat_dict[stype], feat[n_id]), (node_type, stype)
        paper = batch["paper"]
        assert torch.equal(paper.rank, torch.from_numpy(data["paper"].rank[paper.n_id.numpy()]))
        score = np.asarray(data["paper"].score[paper.n_id.numpy()])
        assert torch.equal(paper.score, torch.from_numpy(score))
        assert batch["author"].num_nodes == batch["author"].n_id.numel()
        writes = batch[WRITES]
        assert torch.equal(writes.edge_attr, data[WRITES].edge_attr[writes.e_id])
        assert writes.edge_tf == data[WRITES].edge_tf[writes.e_id]
        assert torch.equal(writes.stamp, torch.from_numpy(data[WRITES].stamp[writes.e_id]))
        assert writes.relation == "writes"
        assert batch.meta == data.meta and batch.num_classes == 3
        if num_workers == 0:  # kept whole: the graph's own objects, as in PyG
            assert paper.scale is data["paper"].scale
            assert paper.codebook is data["paper"].codebook
            assert batch.meta is data.meta and batch.class_weight is data.class_weight


def test_attributes_pygs_loader_cannot_gather_are_gathered_by_their_items(tmp_path):
    """Lists and tuples of one item per node, and numpy arrays whose dtype torch lacks
    (strings, objects) or byte order it refuses: PyG's loader fails on these; a batch holds
    the items at ``n_id`` (numpy arrays stay numpy arrays, in native byte order)."""
    data = small_graph()
    titles = [f"paper {i}" for i in range(14)]
    data["paper"].title = titles
    data["paper"].pair = tuple((i, -i) for i in range(14))
    data["paper"].word = np.array([f"w{i}" for i in range(14)])
    data["paper"].blob = np.array([{"i": i} for i in range(14)], dtype=object)
    data["paper"].big_endian = np.arange(14 * 2, dtype=">i4").reshape(14, 2)
    data["author"].tags = [[f"t{i}"] * (i % 3) for i in range(9)]
    loader = nexagra_pyg.NeighborLoader(data, [3, 2], input_nodes="paper", batch_size=5)
    seen = 0
    for batch in loader:
        ids = batch["paper"].n_id.tolist()
        paper = batch["paper"]
        assert paper.title == [titles[i] for i in ids]
        assert paper.pair == tuple((i, -i) for i in ids)
        assert isinstance(paper.word, np.ndarray) and paper.word.tolist() == [f"w{i}" for i in ids]
        assert paper.blob.tolist() == [{"i": i} for i in ids]
        assert torch.equal(paper.big_endian, torch.arange(28, dtype=torch.int32).view(14, 2)[ids])
        authors = batch["author"].n_id.tolist()
        assert batch["author"].tags == [[f"t{i}"] * (i % 3) for i in authors]
        seen += len(authors)
    assert seen > 0


GRAD_IN_WORKERS = """
import torch
import nexagra_pyg
from tests.test_pyg_batches import small_graph

data = small_graph()
data["paper"].weights = torch.randn(14, 2, requires_grad=True)
loader = nexagra_pyg.NeighborLoader(data, [3, 2], input_nodes="paper", batch_size=4,
                                    num_workers=2)
try:
    list(loader)
except RuntimeError as error:
    print("raised:", error)
"""


def test_rows_that_require_grad_in_workers_raise_instead_of_hanging():
    """Rows gathered in a worker with a gradient cannot be sent to the main process: the
    batch used to be lost in the worker and the loader waited for it for ever."""
    child = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(GRAD_IN_WORKERS)],
        cwd=Path(__file__).resolve().parent.parent,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert child.returncode == 0, child.stderr
    assert child.stdout.startswith("raised: Caught RuntimeError in DataLoader worker")
    assert "attribute 'weights' of 'paper' requires grad" in child.stdout


def test_rows_carry_the_gradient_without_workers():
    data = small_graph()
    data["paper"].weights = torch.randn(14, 2, requires_grad=True)
    loader = nexagra_pyg.NeighborLoader(data, [3, 2], input_nodes="paper", batch_size=14)
    (batch,) = list(loader)
    batch["paper"].weights.sum().backward()
    counts = torch.bincount(batch["paper"].n_id, minlength=14).float()
    assert torch.equal(data["paper"].weights.grad, counts.unsqueeze(1).expand(14, 2))


def test_a_transform_indexing_a_label_table_with_input_id():
    """With a boolean mask, input_id holds the masked node ids (mask.nonzero()), as in PyG,
    so a transform can look up labels by it; with ids it holds positions in the ids."""
    data = small_graph()
    mask = torch.zeros(14, dtype=torch.bool)
    mask[[2, 5, 6, 11]] = True
    labels = torch.arange(14) * 10

    def attach_labels(batch):
        batch["paper"].target = labels[batch["paper"].input_id]
        return batch

    loader = nexagra_pyg.NeighborLoader(
        data, [2], input_nodes=("paper", mask), batch_size=3, transform=attach_labels
    )
    batches = list(loader)
    assert [b["paper"].input_id.tolist() for b in batches] == [[2, 5, 6], [11]]
    for batch in batches:
        seeds = batch["paper"].n_id[: batch["paper"].batch_size]
        assert torch.equal(batch["paper"].target, labels[seeds])


@pytest.mark.parametrize(
    "form",
    ["name", "ids", "mask", "ids with input_id"],
)
def test_input_id_is_the_one_pygs_node_loader_gives(form):
    data = small_graph()
    ids = torch.tensor([13, 1, 4, 9, 5])
    mask = torch.zeros(14, dtype=torch.bool)
    mask[ids] = True
    inputs = {
        "name": "paper",
        "ids": ("paper", ids),
        "mask": ("paper", mask),
        "ids with input_id": ("paper", ids),
    }[form]
    extra = {"input_id": torch.tensor([70, 71, 72, 73, 74])} if "input_id" in form else {}
    sampler = nexagra_pyg.NeighborSampler(data, [3, 2], seed=2)
    reference = list(
        NodeLoader(data, node_sampler=sampler, input_nodes=inputs, batch_size=2, **extra)
    )
    loader = nexagra_pyg.NeighborLoader(
        data, [3, 2], input_nodes=inputs, seed=2, batch_size=2, **extra
    )
    loader.set_epoch(0)
    ours = list(loader)
    assert len(ours) == len(reference)
    for a, b in zip(ours, reference, strict=True):
        assert torch.equal(a["paper"].input_id, b["paper"].input_id)
        assert_same_batch(a, b)
    if form == "mask":
        assert torch.cat([b["paper"].input_id for b in ours]).tolist() == [1, 4, 5, 9, 13]


def test_input_id_of_the_wrong_length_is_refused():
    with pytest.raises(ValueError, match="input_id has 2 entries for 3 input nodes"):
        nexagra_pyg.NeighborLoader(
            small_graph(),
            [2],
            input_nodes=("paper", torch.tensor([1, 2, 3])),
            input_id=torch.tensor([0, 1]),
        )
