"""Trains a small heterogeneous GNN on a generated relational graph with nexagra_pyg.

Task: predict each customer's label from its transactions and their products, as of a
cut-off time: every customer is a seed whose subgraph holds only transactions not later
than the cut-off (latest-k in every hop). The model is a two-layer ``HeteroConv`` of
``SAGEConv``; with ``trim=True`` each layer drops the nodes and edges the later layers no
longer need (``trim_to_layer`` with the batch's per-hop counts). Runs in seconds:

    python examples/pyg_training.py
"""

from __future__ import annotations

import pathlib
import sys

import torch
from torch_geometric.nn import HeteroConv, Linear, SAGEConv
from torch_geometric.utils import trim_to_layer

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))

import nexagra_pyg  # noqa: E402
from examples.relational_data import HORIZON, make_relational_graph  # noqa: E402


class CustomerModel(torch.nn.Module):
    def __init__(self, metadata, hidden: int = 32, num_layers: int = 2, trim: bool = False):
        super().__init__()
        node_types, edge_types = metadata
        self.trim = trim
        self.encoders = torch.nn.ModuleDict({nt: Linear(-1, hidden) for nt in node_types})
        self.convs = torch.nn.ModuleList(
            HeteroConv({et: SAGEConv((-1, -1), hidden) for et in edge_types}, aggr="sum")
            for _ in range(num_layers)
        )
        self.head = Linear(hidden, 2)

    def forward(self, batch) -> torch.Tensor:
        x = {nt: self.encoders[nt](batch[nt].x).relu() for nt in batch.node_types}
        edges = batch.edge_index_dict
        for layer, conv in enumerate(self.convs):
            if self.trim:
                x, edges, _ = trim_to_layer(
                    layer,
                    batch.num_sampled_nodes_dict,
                    batch.num_sampled_edges_dict,
                    x,
                    edges,
                )
            x = {nt: h.relu() for nt, h in conv(x, edges).items()}
        return self.head(x["customer"][: batch["customer"].batch_size])


def train(
    num_customers: int = 2000,
    num_products: int = 100,
    num_transactions: int = 20_000,
    epochs: int = 5,
    seed: int = 0,
    trim: bool = False,
    num_workers: int = 0,
) -> list[float]:
    """Trains the model and returns the mean training loss of every epoch."""
    torch.manual_seed(seed)
    data = make_relational_graph(num_customers, num_products, num_transactions, seed=seed)
    # The one-line swap: torch_geometric.loader.NeighborLoader(...) becomes
    # nexagra_pyg.NeighborLoader(...) with the same arguments (and an optional seed).
    loader = nexagra_pyg.NeighborLoader(
        data,
        num_neighbors=[16, 4],
        input_nodes="customer",
        input_time=torch.full((num_customers,), HORIZON),
        time_attr="time",
        temporal_strategy="last",  # the latest neighbours before the seed time
        seed=seed,
        batch_size=64,
        shuffle=True,
        num_workers=num_workers,
    )
    model = CustomerModel(data.metadata(), trim=trim)
    with torch.no_grad():  # initialises the lazy input sizes
        model(next(iter(loader)))
    optimizer = torch.optim.Adam(model.parameters(), lr=0.01)
    losses = []
    for epoch in range(epochs):
        loader.set_epoch(epoch)
        total, count = 0.0, 0
        for batch in loader:
            optimizer.zero_grad()
            logits = model(batch)
            target = batch["customer"].y[: batch["customer"].batch_size]
            loss = torch.nn.functional.cross_entropy(logits, target)
            loss.backward()
            optimizer.step()
            total += loss.item() * target.numel()
            count += target.numel()
        losses.append(total / count)
    return losses


def main() -> None:
    for epoch, loss in enumerate(train()):
        print(f"epoch {epoch}: loss {loss:.4f}")


if __name__ == "__main__":
    main()
