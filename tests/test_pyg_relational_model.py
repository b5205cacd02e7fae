"""A model in the style of the relational deep learning benchmarks trains on the loader's
batches: every table's features are a torch_frame TensorFrame (``data[table].tf``, made
from a DataFrame with its column statistics), encoded per table by a torch_frame ResNet
over ``batch.tf_dict`` (numerical, categorical and timestamp columns), followed by a
heterogeneous GraphSAGE."""

import os

import numpy as np
import pytest
import torch
from torch_geometric.data import HeteroData
from torch_geometric.nn import HeteroConv, SAGEConv

import nexagra_pyg

# torch_frame comes with the pyg-test extra; scripts/test.sh (NEXAGRA_REQUIRE_PYG_TEST=1)
# requires it, stages without it skip these tests.
if os.environ.get("NEXAGRA_REQUIRE_PYG_TEST") == "1":
    import torch_frame
else:
    torch_frame = pytest.importorskip(
        "torch_frame", reason="torch_frame is not installed (the pyg-test extra)"
    )

import pandas as pd  # noqa: E402
from torch_frame.data import Dataset  # noqa: E402
from torch_frame.nn import EmbeddingEncoder, LinearEncoder, TimestampEncoder  # noqa: E402
from torch_frame.nn.models import ResNet  # noqa: E402

CUTOFF = 1000


def materialize(frame: pd.DataFrame, col_to_stype):
    dataset = Dataset(frame, col_to_stype).materialize()
    return dataset.tensor_frame, dataset.col_stats


def relational_graph(num_customers=80, num_products=12, num_transactions=600, seed=0):
    """Customers buy products; a customer's label is whether the products they bought are
    good on average, which shows only through the products' prices two hops away."""
    rng = np.random.default_rng(seed)
    quality = rng.standard_normal(num_products)
    customer = rng.integers(0, num_customers, num_transactions)
    product = rng.integers(0, num_products, num_transactions)
    quality_sum = np.bincount(customer, weights=quality[product], minlength=num_customers)
    label = torch.from_numpy((quality_sum > 0).astype(np.float32))
    tables = {
        "customer": pd.DataFrame(
            {
                "age": rng.integers(18, 80, num_customers).astype(float),
                "segment": rng.choice(["a", "b", "c"], num_customers),
            }
        ),
        "product": pd.DataFrame(
            {
                "price": quality + 0.2 * rng.standard_normal(num_products),
                "category": rng.choice(["x", "y"], num_products),
            }
        ),
        "transaction": pd.DataFrame(
            {
                "amount": rng.exponential(20.0, num_transactions),
                "channel": rng.choice(["web", "shop", "phone"], num_transactions),
                "paid": pd.Timestamp("2024-01-01")
                + pd.to_timedelta(rng.integers(0, 400, num_transactions), unit="D"),
            }
        ),
    }
    stypes = {
        "customer": {"age": torch_frame.numerical, "segment": torch_frame.categorical},
        "product": {"price": torch_frame.numerical, "category": torch_frame.categorical},
        "transaction": {
            "amount": torch_frame.numerical,
            "channel": torch_frame.categorical,
            "paid": torch_frame.timestamp,
        },
    }
    data, col_stats = HeteroData(), {}
    for name, frame in tables.items():
        data[name].tf, col_stats[name] = materialize(frame, stypes[name])
        data[name].time = torch.zeros(len(frame), dtype=torch.int64)
    data["transaction"].time = torch.from_numpy(rng.integers(0, CUTOFF, num_transactions))
    data["customer"].y = label
    of = torch.from_numpy(np.stack([np.arange(num_transactions), customer]))
    buys = torch.from_numpy(np.stack([np.arange(num_transactions), product]))
    data["transaction", "of", "customer"].edge_index = of
    data["customer", "rev_of", "transaction"].edge_index = of.flip(0)
    data["transaction", "buys", "product"].edge_index = buys
    data["product", "rev_buys", "transaction"].edge_index = buys.flip(0)
    return data, col_stats


class Model(torch.nn.Module):
    def __init__(self, data, col_stats, channels=16):
        super().__init__()
        self.encoders = torch.nn.ModuleDict(
            {
                name: ResNet(
                    channels=channels,
                    out_channels=channels,
                    num_layers=1,
                    col_stats=col_stats[name],
                    col_names_dict=data[name].tf.col_names_dict,
                    stype_encoder_dict={
                        torch_frame.categorical: EmbeddingEncoder(),
                        torch_frame.numerical: LinearEncoder(),
                        torch_frame.timestamp: TimestampEncoder(),
                    },
                )
                for name in data.node_types
            }
        )
        self.convs = torch.nn.ModuleList(
            HeteroConv(
                {et: SAGEConv((channels, channels), channels) for et in data.edge_types},
                aggr="sum",
            )
            for _ in range(2)
        )
        self.head = torch.nn.Linear(channels, 1)

    def forward(self, batch, entity):
        x = {name: self.encoders[name](tf) for name, tf in batch.tf_dict.items()}
        for conv in self.convs:
            x = {name: h.relu() for name, h in conv(x, batch.edge_index_dict).items()}
        return self.head(x[entity][: batch[entity].batch_size]).view(-1)


def test_a_per_table_tensorframe_model_trains_on_the_batches():
    torch.manual_seed(0)
    data, col_stats = relational_graph()
    loader = nexagra_pyg.NeighborLoader(
        data,
        num_neighbors=[8, 4],
        input_nodes="customer",
        input_time=torch.full((data["customer"].num_nodes,), CUTOFF),
        time_attr="time",
        batch_size=16,
        shuffle=True,
        seed=1,
    )
    model = Model(data, col_stats)
    optimizer = torch.optim.Adam(model.parameters(), lr=0.02)
    losses = []
    for epoch in range(10):
        total = 0.0
        for batch in loader:
            for name in data.node_types:
                tf, n_id = batch[name].tf, batch[name].n_id
                assert tf.num_rows == n_id.numel()
                for stype, feat in data[name].tf.feat_dict.items():
                    assert torch.equal(tf.feat_dict[stype], feat[n_id]), (epoch, name, stype)
            seeds = batch["customer"].n_id[: batch["customer"].batch_size]
            loss = torch.nn.functional.binary_cross_entropy_with_logits(
                model(batch, "customer"), data["customer"].y[seeds]
            )
            optimizer.zero_grad()
            loss.backward()
            optimizer.step()
            assert torch.isfinite(loss)
            total += float(loss.detach()) * seeds.numel()
        losses.append(total / data["customer"].num_nodes)
    assert losses[-1] < 0.8 * losses[0], losses
