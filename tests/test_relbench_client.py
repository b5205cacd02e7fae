"""relbench as a client: the graph relbench builds from a small database of its own classes,
loaded by nexagra_pyg.NeighborLoader and trained on with relbench's entity model, the way
relbench's entity scripts do it (latest-k neighbours)."""

import importlib.util
import os

import pytest

if (
    importlib.util.find_spec("relbench") is None
    and os.environ.get("NEXAGRA_REQUIRE_PYG_TEST") != "1"
):
    pytest.skip("relbench is not installed (scripts/test.sh installs it)", allow_module_level=True)

import math  # noqa: E402

import torch  # noqa: E402
from relbench.modeling.graph import get_node_train_table_input  # noqa: E402
from relbench.modeling.nn import HeteroEncoder, HeteroGraphSAGE, HeteroTemporalEncoder  # noqa: E402
from torch_geometric.nn import MLP  # noqa: E402

import nexagra_pyg  # noqa: E402
from tests.helpers.relbench_data import shop_graph  # noqa: E402

NUM_NEIGHBORS = [8, 4]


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
        temporal_strategy="last",
        shuffle=split == "train",
    )
    options.update(kwargs)
    return nexagra_pyg.NeighborLoader(data, **options), table_input


class EntityModel(torch.nn.Module):
    """relbench's entity model: per-table encoders, relative-time encoding, GraphSAGE, head."""

    def __init__(self, data, col_stats, channels=32):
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
        self.head = MLP(channels, out_channels=1, num_layers=1)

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


@pytest.mark.parametrize("split", ["train", "val", "test"])
def test_batches_hold_their_nodes_rows_and_nothing_later_than_the_seed(shop, split):
    data, _, task = shop
    loader, table_input = split_loader(data, task, split, seed=3)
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
        for node_type in batch.node_types:
            node = batch[node_type]
            n_id = node.n_id
            # Each table's TensorFrame carries the rows of the sampled nodes.
            assert node.tf.num_rows == n_id.numel(), (node_type, "tf rows")
            assert node.tf == data[node_type].tf[n_id], (node_type, "tf values")
            if "time" not in data[node_type]:
                untimed_rows += n_id.numel()
                continue
            assert torch.equal(node.time, data[node_type].time[n_id])
            seed_time = store.seed_time[node.batch]
            later = data[node_type].time[n_id] > seed_time
            assert not later.any(), f"{node_type}: {int(later.sum())} nodes after their seed"
    assert untimed_rows > 0, "no product was sampled: the untimed table went unchecked"
    inputs = torch.cat(seen_inputs)
    assert torch.equal(inputs.sort().values, torch.arange(len(table_input.nodes[1])))


def test_train_validation_and_test_loaders_share_one_conversion(shop):
    data, _, task = shop
    graphs = [split_loader(data, task, split)[0].node_sampler.graph for split in ("train", "val")]
    graphs.append(split_loader(data, task, "test")[0].node_sampler.graph)
    assert graphs[0] is graphs[1] is graphs[2]


def test_relbench_entity_model_trains_through_the_loader(shop):
    data, col_stats, task = shop
    torch.manual_seed(0)
    loader, _ = split_loader(data, task, "train", seed=1)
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
    val_loader, val_input = split_loader(data, task, "val")
    model.eval()
    with torch.no_grad():
        preds = torch.cat([model(batch, task.entity_table).view(-1) for batch in val_loader])
    assert preds.numel() == len(val_input.nodes[1]) and torch.isfinite(preds).all()
