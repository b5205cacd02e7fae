"""relbench as a client: the graph relbench builds from a small database of its own classes,
loaded by nexagra_pyg.NeighborLoader and trained on with relbench's entity model, the way
relbench's entity scripts do it (with PyG's default temporal_strategy "uniform", and
"last"); and relbench's recommendation loader with nexagra_pyg.NeighborSampler in place of
PyG's, trained on with a two-tower model as relbench's link example does."""

import importlib.util
import os

import pytest

if (
    importlib.util.find_spec("relbench") is None
    and os.environ.get("NEXAGRA_REQUIRE_PYG_TEST") != "1"
):
    pytest.skip("relbench is not installed (scripts/test.sh installs it)", allow_module_level=True)

import math  # noqa: E402

import relbench.modeling.loader  # noqa: E402
import torch  # noqa: E402
import torch.nn.functional as F  # noqa: E402
from relbench.modeling.graph import (  # noqa: E402
    get_link_train_table_input,
    get_node_train_table_input,
    num_dst_nodes,
)
from relbench.modeling.nn import HeteroEncoder, HeteroGraphSAGE, HeteroTemporalEncoder  # noqa: E402
from torch_geometric.nn import MLP  # noqa: E402

import nexagra_pyg  # noqa: E402
from tests.helpers.relbench_data import PurchaseTask, ShopDataset, shop_graph  # noqa: E402

NUM_NEIGHBORS = [8, 4]
STRATEGIES = ["uniform", "last"]  # PyG's default (relbench's scripts keep it) and latest-k


@pytest.fixture(scope="module")
def shop():
    return shop_graph()


def split_loader(data, task, split, **kwargs):
    """A loader over one split's table, built as relbench's entity example builds it."""
    table_input = get_node_train_table_input(task.get_table(split), task)
    options = dict(
        num_neighbors=NUM_NEIGHBORS,
        time_attr="time",
        input_nodes=table_input.nodes,
        input_time=table_input.time,
        transform=table_input.transform,
        batch_size=32,
        shuffle=split == "train",
    )
    options.update(kwargs)
    return nexagra_pyg.NeighborLoader(data, **options), table_input


class EntityModel(torch.nn.Module):
    """relbench's entity model: per-table encoders, relative-time encoding, GraphSAGE, head."""

    def __init__(self, data, col_stats, channels=32, out_channels=1):
        super().__init__()
        self.encoder = HeteroEncoder(
            channels=channels,
            node_to_col_names_dict={nt: data[nt].tf.col_names_dict for nt in data.node_types},
            node_to_col_stats=col_stats,
            torch_frame_model_kwargs={"channels": channels, "num_layers": 1},
        )
        self.temporal_encoder = HeteroTemporalEncoder(
            node_types=[nt for nt in data.node_types if "time" in data[nt]], channels=channels
        )
        self.gnn = HeteroGraphSAGE(
            node_types=data.node_types,
            edge_types=data.edge_types,
            channels=channels,
            num_layers=len(NUM_NEIGHBORS),
        )
        self.head = MLP(channels, out_channels=out_channels, num_layers=1)

    def forward(self, batch, entity_table):
        seed_time = batch[entity_table].seed_time
        x_dict = self.encoder(batch.tf_dict)
        rel_time_dict = self.temporal_encoder(seed_time, batch.time_dict, batch.batch_dict)
        for node_type, rel_time in rel_time_dict.items():
            x_dict[node_type] = x_dict[node_type] + rel_time
        x_dict = self.gnn(
            x_dict,
            batch.edge_index_dict,
            batch.num_sampled_nodes_dict,
            batch.num_sampled_edges_dict,
        )
        return self.head(x_dict[entity_table][: seed_time.size(0)])


def test_the_graph_relbench_builds_has_what_the_loader_needs(shop):
    data, _, _ = shop
    assert set(data.node_types) == {"customers", "products", "transactions"}
    assert "time" in data["customers"] and "time" in data["transactions"]
    assert "time" not in data["products"]  # a table without time: sampled at any time
    for node_type in data.node_types:
        assert data[node_type].tf.num_rows == data[node_type].num_nodes


def assert_rows_and_times(data, batch, seed_type):
    """Every table's rows are the source rows of the sampled nodes, and no timed node is later
    than its subgraph's seed time. Returns the number of sampled rows of untimed tables."""
    seed_time = batch[seed_type].seed_time
    untimed_rows = 0
    for node_type in batch.node_types:
        node = batch[node_type]
        n_id = node.n_id
        assert node.tf.num_rows == n_id.numel(), (node_type, "tf rows")
        assert node.tf == data[node_type].tf[n_id], (node_type, "tf values")
        if "time" not in data[node_type]:
            untimed_rows += n_id.numel()
            continue
        assert torch.equal(node.time, data[node_type].time[n_id])
        later = node.time > seed_time[node.batch]
        assert not later.any(), f"{node_type}: {int(later.sum())} nodes after their seed"
    return untimed_rows


@pytest.mark.parametrize("temporal_strategy", STRATEGIES)
@pytest.mark.parametrize("split", ["train", "val", "test"])
def test_batches_hold_their_nodes_rows_and_nothing_later_than_the_seed(
    shop, split, temporal_strategy
):
    data, _, task = shop
    loader, table_input = split_loader(
        data, task, split, seed=3, temporal_strategy=temporal_strategy
    )
    entity = task.entity_table
    seen_inputs, untimed_rows = [], 0
    for batch in loader:
        store = batch[entity]
        size = store.batch_size
        seen_inputs.append(store.input_id)
        # Seeds first, with their table's entity ids, times and labels.
        assert torch.equal(store.n_id[:size], table_input.nodes[1][store.input_id])
        assert torch.equal(store.seed_time, table_input.time[store.input_id])
        if table_input.target is not None:
            assert torch.equal(store.y, table_input.target[store.input_id])
        untimed_rows += assert_rows_and_times(data, batch, entity)
    assert untimed_rows > 0, "no product was sampled: the untimed table went unchecked"
    inputs = torch.cat(seen_inputs)
    assert torch.equal(inputs.sort().values, torch.arange(len(table_input.nodes[1])))


def test_train_validation_and_test_loaders_share_one_conversion(shop):
    data, _, task = shop
    graphs = [split_loader(data, task, split)[0].node_sampler.graph for split in ("train", "val")]
    graphs.append(split_loader(data, task, "test")[0].node_sampler.graph)
    assert graphs[0] is graphs[1] is graphs[2]


@pytest.mark.parametrize("temporal_strategy", STRATEGIES)
def test_relbench_entity_model_trains_through_the_loader(shop, temporal_strategy):
    data, col_stats, task = shop
    torch.manual_seed(0)
    loader, _ = split_loader(data, task, "train", seed=1, temporal_strategy=temporal_strategy)
    model = EntityModel(data, col_stats)
    optimizer = torch.optim.Adam(model.parameters(), lr=0.01)
    loss_fn = torch.nn.BCEWithLogitsLoss()
    epoch_losses = []
    for _ in range(10):
        total, count = 0.0, 0
        for batch in loader:
            optimizer.zero_grad()
            pred = model(batch, task.entity_table).view(-1)
            loss = loss_fn(pred, batch[task.entity_table].y.float())
            loss.backward()
            optimizer.step()
            total += float(loss) * pred.numel()
            count += pred.numel()
        epoch_losses.append(total / count)
    assert all(math.isfinite(loss) for loss in epoch_losses), epoch_losses
    assert epoch_losses[-1] < 0.85 * epoch_losses[0], epoch_losses
    # Inference on the validation split gives one finite prediction per table row.
    val_loader, val_input = split_loader(data, task, "val", temporal_strategy=temporal_strategy)
    model.eval()
    with torch.no_grad():
        preds = torch.cat([model(batch, task.entity_table).view(-1) for batch in val_loader])
    assert preds.numel() == len(val_input.nodes[1]) and torch.isfinite(preds).all()


# --- relbench's recommendation loader, drawing with nexagra_pyg.NeighborSampler ------------


@pytest.fixture(scope="module")
def purchases(shop):
    data, col_stats, _ = shop
    task = PurchaseTask(ShopDataset())
    return data, col_stats, task, num_dst_nodes(task.get_db(), task)


def recommendation_loader(monkeypatch, data, task, dst_count, split="train", **kwargs):
    """relbench's LinkNeighborLoader as its link example builds it, with the PyG
    NeighborSampler it builds inside replaced by nexagra_pyg's."""
    monkeypatch.setattr(relbench.modeling.loader, "NeighborSampler", nexagra_pyg.NeighborSampler)
    table_input = get_link_train_table_input(task.get_table(split), task, dst_count)
    options = dict(
        num_neighbors=NUM_NEIGHBORS,
        time_attr="time",
        batch_size=16,
        shuffle=True,
    )
    options.update(kwargs)
    loader = relbench.modeling.loader.LinkNeighborLoader(
        data,
        src_nodes=table_input.src_nodes,
        dst_nodes=table_input.dst_nodes,
        num_dst_nodes=table_input.num_dst_nodes,
        src_time=table_input.src_time,
        **options,
    )
    return loader, table_input


@pytest.mark.parametrize("temporal_strategy", STRATEGIES)
def test_recommendation_batches_keep_their_seeds_rows_and_times(
    monkeypatch, purchases, temporal_strategy
):
    data, _, task, dst_count = purchases
    loader, table_input = recommendation_loader(
        monkeypatch, data, task, dst_count, temporal_strategy=temporal_strategy
    )
    assert isinstance(loader.src_loader.node_sampler, nexagra_pyg.NeighborSampler)
    src_type, dst_type = task.src_entity_table, task.dst_entity_table
    csr = table_input.dst_nodes[1]
    bought = {
        (int(src), int(table_input.src_time[row]), int(dst))
        for row, src in enumerate(table_input.src_nodes[1])
        for dst in csr.col_indices()[csr.crow_indices()[row] : csr.crow_indices()[row + 1]]
    }
    untimed_rows, batches = 0, 0
    for src_out, pos_out, neg_out in loader:
        size = src_out[src_type].batch_size
        seed_time = src_out[src_type].seed_time
        for out, seed_type in [(src_out, src_type), (pos_out, dst_type), (neg_out, dst_type)]:
            store = out[seed_type]
            # The seeds as the loader gave them, first, with the source row's time.
            assert store.batch_size == size
            assert torch.equal(store.n_id[:size], store.input_id)
            assert torch.equal(store.seed_time, seed_time)
            untimed_rows += assert_rows_and_times(data, out, seed_type)
        pairs = zip(
            src_out[src_type].input_id.tolist(),
            seed_time.tolist(),
            pos_out[dst_type].input_id.tolist(),
            strict=True,
        )
        assert set(pairs) <= bought, "a positive pair that is not in the training table"
        assert int(neg_out[dst_type].input_id.max()) < dst_count
        batches += 1
    assert batches == len(loader) and untimed_rows > 0


def test_two_tower_model_trains_on_relbench_recommendation_batches(monkeypatch, purchases):
    data, col_stats, task, dst_count = purchases
    torch.manual_seed(0)
    loader, _ = recommendation_loader(monkeypatch, data, task, dst_count)
    model = EntityModel(data, col_stats, out_channels=16)
    optimizer = torch.optim.Adam(model.parameters(), lr=0.01)
    # Every table's encoder feeds the towers (through the GNN), and so does the head.
    towers = {
        name: list(module.parameters())
        for name, module in [*model.encoder.encoders.items(), ("head", model.head)]
    }
    before = {name: [p.detach().clone() for p in params] for name, params in towers.items()}
    losses = []
    for step, (src_out, pos_out, neg_out) in enumerate(loader):
        # relbench's link example: embeddings of the source and of a positive and a random
        # destination, a BPR loss on their dot products.
        x_src = model(src_out, task.src_entity_table)
        x_pos = model(pos_out, task.dst_entity_table)
        x_neg = model(neg_out, task.dst_entity_table)
        diff = (x_src * x_pos).sum(dim=1) - (x_src * x_neg).sum(dim=1)
        loss = F.softplus(-diff).mean()
        optimizer.zero_grad()
        loss.backward()
        optimizer.step()
        losses.append(float(loss))
        if step == 3:
            break
    assert losses and all(math.isfinite(loss) for loss in losses), losses
    for name, params in towers.items():
        changed = [not torch.equal(b, p) for b, p in zip(before[name], params, strict=True)]
        assert any(changed), f"{name}: no parameter got a gradient from the batches"
