"""From a sampler output to the HeteroData mini-batch a PyG model consumes.

The batch is what PyG's ``NeighborLoader`` yields in disjoint mode: a shallow copy of the
graph, so graph-level attributes and every value of a store that is not one entry per node
(or edge) stay as they are. Per node type, every node attribute as PyG tells them
(tensors, ``TensorFrame``, numpy arrays and memory maps, lists and tuples of one entry per
node) is gathered at ``n_id``, beside ``n_id``, ``batch`` and ``num_sampled_nodes`` (the
node count follows from them: a count the graph sets is not copied). Per edge type:
``edge_index`` (local source, local destination), ``num_sampled_edges``, and with the
sampler's edge ids ``e_id`` and every edge attribute gathered at it. On the input type:
``input_id``, ``seed_time`` (when given) and ``batch_size``.
"""

from __future__ import annotations

import copy
from typing import Any

import numpy as np
import torch
from torch_geometric.data import HeteroData
from torch_geometric.data.storage import EdgeStorage, NodeStorage
from torch_geometric.sampler import HeteroSamplerOutput
from torch_geometric.typing import TensorFrame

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
_EMPTY_IDS = torch.empty(0, dtype=torch.int64)
# Set per sampled node by the batch itself, never gathered from the graph.
_OWN_KEYS = frozenset({"n_id", "batch", "num_sampled_nodes", "num_nodes"})


def gather_rows(
    value: torch.Tensor, n_id: torch.Tensor, n_id_array: np.ndarray, dim: int = 0
) -> torch.Tensor:
    """``value`` at ``n_id`` along ``dim``, as a new tensor."""
    if value.device.type == "cpu" and not value.requires_grad and value.dtype in _NUMPY_DTYPES:
        return torch.from_numpy(np.take(value.numpy(), n_id_array, axis=dim))
    return value.index_select(dim, n_id.to(value.device))


def _gather_numpy(value: np.ndarray, n_id_array: np.ndarray, dim: int) -> Any:
    """Rows of a numpy array (or memory map) as a tensor, as PyG gathers them; rows of a
    dtype torch has no tensor for (strings, objects) stay a numpy array."""
    rows = np.asarray(np.take(value, n_id_array, axis=dim))
    if not rows.dtype.isnative:
        rows = rows.astype(rows.dtype.newbyteorder("="))
    try:
        return torch.from_numpy(rows)
    except TypeError:
        return rows


def gather(value: Any, n_id: torch.Tensor, n_id_array: np.ndarray, dim: int) -> Any:
    """A node attribute at ``n_id``: tensors and numpy arrays along ``dim``, a TensorFrame
    by its row indexing, lists and tuples by their items."""
    if isinstance(value, torch.Tensor):
        return gather_rows(value, n_id, n_id_array, dim)
    if isinstance(value, TensorFrame):
        return value[n_id.to(value.device)]
    if isinstance(value, np.ndarray):
        return _gather_numpy(value, n_id_array, dim)
    items = [value[i] for i in n_id_array.tolist()]
    return tuple(items) if isinstance(value, tuple) else items


def node_attributes(data: HeteroData, node_type: str) -> list[tuple[str, Any, Any]]:
    """(key, value, dimension) of every node attribute of a node type, as PyG's loader
    tells them (one entry per node along the dimension PyG concatenates them on)."""
    store = data[node_type]
    found = []
    for key, value in store.items():
        if key not in _OWN_KEYS and store.is_node_attr(key):
            found.append((key, value, data.__cat_dim__(key, value, store)))
    return found


def _fill_node_store(
    data: HeteroData, node_type: str, store: NodeStorage, n_id: torch.Tensor
) -> None:
    n_id_array = n_id.numpy()
    in_worker = torch.utils.data.get_worker_info() is not None
    for key, value, dim in node_attributes(data, node_type):
        if in_worker and isinstance(value, torch.Tensor) and value.requires_grad:
            # Rows that carry a gradient cannot be sent to the main process (the worker
            # would fail to send the batch, and the loader would wait for it for ever).
            raise RuntimeError(
                f"node attribute '{key}' of '{node_type}' requires grad: its rows cannot "
                "carry the gradient from a loader worker to the main process; use "
                "num_workers=0, filter_per_worker=False, or keep trainable values in the model"
            )
        store[key] = gather(value, n_id, n_id_array, dim)
    # The count follows from n_id; a graph's explicit one (an opened graph has it) would
    # be wrong here.
    del store["num_nodes"]


def _fill_edge_store(
    data: HeteroData,
    source: EdgeStorage,
    store: EdgeStorage,
    edge_index: torch.Tensor,
    e_id: torch.Tensor | None,
) -> None:
    # Per-edge values are gathered at the edge ids (without them, they go), as is any
    # other form of the graph's adjacency.
    for key in list(store.keys()):
        if key in ("adj", "adj_t", "e_id"):
            del store[key]
        elif key != "edge_index" and source.is_edge_attr(key):
            if e_id is None:
                del store[key]
            else:
                value = source[key]
                store[key] = gather(value, e_id, e_id.numpy(), data.__cat_dim__(key, value, source))
    store.edge_index = edge_index
    if e_id is not None:
        store.e_id = e_id


def build_batch(data: HeteroData, out: HeteroSamplerOutput, input_type: str) -> HeteroData:
    batch = copy.copy(data)
    for node_type in batch.node_types:
        n_id = out.node.get(node_type, _EMPTY_IDS)
        store = batch[node_type]
        _fill_node_store(data, node_type, store, n_id)
        store.n_id = n_id
        if node_type in out.batch:
            store.batch = out.batch[node_type]
            store.num_sampled_nodes = out.num_sampled_nodes[node_type]
    for edge_type in batch.edge_types:
        row = out.row.get(edge_type, _EMPTY_IDS)
        col = out.col.get(edge_type, _EMPTY_IDS)
        store = batch[edge_type]
        e_id = (out.edge or {}).get(edge_type)
        _fill_edge_store(data, data[edge_type], store, torch.stack([row, col]), e_id)
        if edge_type in out.num_sampled_edges:
            store.num_sampled_edges = out.num_sampled_edges[edge_type]
    input_id, seed_time = out.metadata
    store = batch[input_type]
    store.input_id = input_id
    store.seed_time = seed_time  # None removes one copied from the graph
    store.batch_size = int(input_id.size(0))
    return batch
