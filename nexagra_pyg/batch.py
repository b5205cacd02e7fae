"""From a sampler output to the HeteroData mini-batch a PyG model consumes.

The batch has the layout of PyG's ``NeighborLoader`` in disjoint mode: per node type
``n_id``, ``batch``, ``num_sampled_nodes`` and every node-level attribute gathered at
``n_id``; per edge type ``edge_index`` (local source, local destination) and
``num_sampled_edges``; on the input type ``input_id``, ``seed_time`` (when given) and
``batch_size``. There are no edge ids, so edge attributes are not carried.
"""

from __future__ import annotations

import numpy as np
import torch
from torch_geometric.data import HeteroData
from torch_geometric.sampler import HeteroSamplerOutput

# Set per sampled node by the batch itself, never copied from the graph.
_OWN_KEYS = frozenset({"n_id", "batch", "num_sampled_nodes", "num_nodes"})
# Dtypes numpy shares with torch: their rows are gathered with numpy's take, several
# times faster than index_select for rows of a few values.
_NUMPY_DTYPES = frozenset(
    {
        torch.bool,
        torch.uint8,
        torch.int8,
        torch.int16,
        torch.int32,
        torch.int64,
        torch.float16,
        torch.float32,
        torch.float64,
    }
)


def gather_rows(value: torch.Tensor, n_id: torch.Tensor, n_id_array: np.ndarray) -> torch.Tensor:
    """``value[n_id]`` along the first dimension, as a new tensor."""
    if value.device.type == "cpu" and not value.requires_grad and value.dtype in _NUMPY_DTYPES:
        return torch.from_numpy(np.take(value.numpy(), n_id_array, axis=0))
    return value.index_select(0, n_id.to(value.device))


def node_attributes(data: HeteroData, node_type: str) -> tuple[list, list]:
    """The node-level tensors of a node type (first dimension = node count) and the rest."""
    store = data[node_type]
    count = store.num_nodes
    per_node, other = [], []
    for key, value in store.items():
        if key in _OWN_KEYS:
            continue
        if isinstance(value, torch.Tensor) and value.dim() > 0 and value.size(0) == count:
            per_node.append((key, value))
        else:
            other.append((key, value))
    return per_node, other


def build_batch(data: HeteroData, out: HeteroSamplerOutput, input_type: str) -> HeteroData:
    batch = HeteroData()
    for node_type, n_id in out.node.items():
        per_node, other = node_attributes(data, node_type)
        store = batch[node_type]
        n_id_array = n_id.numpy()
        for key, value in per_node:
            store[key] = gather_rows(value, n_id, n_id_array)
        for key, value in other:
            store[key] = value
        store.n_id = n_id
        store.batch = out.batch[node_type]
        store.num_sampled_nodes = out.num_sampled_nodes[node_type]
    for edge_type, row in out.row.items():
        store = batch[edge_type]
        store.edge_index = torch.stack([row, out.col[edge_type]])
        store.num_sampled_edges = out.num_sampled_edges[edge_type]
    input_id, seed_time = out.metadata
    store = batch[input_type]
    store.input_id = input_id
    if seed_time is not None:
        store.seed_time = seed_time
    store.batch_size = int(input_id.size(0))
    return batch
