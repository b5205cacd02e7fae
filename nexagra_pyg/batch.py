"""From a sampler output to the Data or HeteroData mini-batch a PyG model consumes.

The batch is what PyG's ``NodeLoader.filter_fn`` builds: a shallow copy of the graph, so
graph-level attributes and every value of a store that is not one entry per node (or edge)
stay as they are. Every node attribute as PyG tells them (tensors, ``TensorFrame``, numpy
arrays and memory maps, lists and tuples of one entry per node) is gathered at the sampled
node ids, every edge attribute at the sampled edge ids; ``edge_index`` holds the local
(source, destination) pairs; then ``n_id``, ``e_id``, ``batch``, ``num_sampled_nodes``,
``num_sampled_edges`` and, on the input type, ``input_id``, ``seed_time`` and ``batch_size``
are set as PyG sets them.

Gathering rows releases the interpreter lock (numpy's ``take`` and torch's
``index_select`` both do), so a background thread builds batches while the training step
runs. With ``num_threads > 1`` wide rows are gathered in slices on a thread pool;
``bench/gather_threads.py`` measures the choices made in :func:`gather_rows`.
"""

from __future__ import annotations

import copy
import math
import os
import threading
from concurrent.futures import ThreadPoolExecutor
from typing import Any

import numpy as np
import torch
from torch_geometric.data import Data, HeteroData
from torch_geometric.data.storage import BaseStorage
from torch_geometric.sampler import HeteroSamplerOutput, SamplerOutput
from torch_geometric.typing import TensorFrame

# Dtypes numpy shares with torch: their rows can be gathered with numpy's take.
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
# Rows of at most this many bytes: on one thread numpy's take beats index_select by 2-4x;
# on several, torch's index_select beats numpy's take sliced over threads.
_NARROW_ROW_BYTES = 64
# Fewer bytes than this in all are gathered on the calling thread alone.
_THREADED_BYTES = 1 << 20

_pools: dict[int, ThreadPoolExecutor] = {}
_pools_lock = threading.Lock()


def _original_edges(out: Any) -> tuple[Any, Any]:
    """The edges kept beside a bidirectional subgraph, or (None, None); sampler outputs of
    PyG before 2.5 have no such fields."""
    return getattr(out, "orig_row", None), getattr(out, "orig_col", None)


def _pool(num_threads: int) -> ThreadPoolExecutor:
    with _pools_lock:
        pool = _pools.get(num_threads)
        if pool is None:
            pool = ThreadPoolExecutor(num_threads, thread_name_prefix="nexagra_gather")
            _pools[num_threads] = pool
        return pool


def _after_fork() -> None:
    # A pool's threads do not survive fork: a loader worker makes its own.
    global _pools_lock
    _pools.clear()
    _pools_lock = threading.Lock()


os.register_at_fork(after_in_child=_after_fork)


def _take(array: np.ndarray, index: np.ndarray, dim: int, num_threads: int) -> np.ndarray:
    """``array`` at ``index`` along ``dim``; wide rows in slices over ``num_threads``."""
    if dim != 0 or num_threads <= 1 or array.ndim < 2:
        return np.take(array, index, axis=dim)
    row_bytes = array.itemsize * (array.size // max(array.shape[0], 1))
    if row_bytes <= _NARROW_ROW_BYTES or row_bytes * index.size < _THREADED_BYTES:
        return np.take(array, index, axis=0)
    out = np.empty((index.size, *array.shape[1:]), dtype=array.dtype)
    bounds = np.linspace(0, index.size, num_threads + 1).astype(np.int64)

    def part(begin: int, end: int) -> None:
        np.take(array, index[begin:end], axis=0, out=out[begin:end])

    futures = [
        _pool(num_threads).submit(part, int(begin), int(end))
        for begin, end in zip(bounds[:-1], bounds[1:], strict=True)
        if end > begin
    ]
    for future in futures:
        future.result()
    return out


def _index_select_on(value: torch.Tensor, index: torch.Tensor, num_threads: int):
    """index_select with torch using ``num_threads`` for the call (with torch's OpenMP
    backend the setting is the calling thread's own), then the setting as it was."""
    before = torch.get_num_threads()
    if before == num_threads:
        return value.index_select(0, index)
    torch.set_num_threads(num_threads)
    try:
        return value.index_select(0, index)
    finally:
        torch.set_num_threads(before)


def gather_rows(value: torch.Tensor, index: torch.Tensor, dim: int = 0, num_threads: int = 1):
    """``value`` at ``index`` along ``dim``, as a new tensor, the fastest way measured
    (bench/gather_threads.py): index_select for one value per row, and for narrow rows on
    several threads; numpy's take for the rest, wide rows sliced over the threads."""
    if value.device.type != "cpu" or value.requires_grad or value.dtype not in _NUMPY_DTYPES:
        return value.index_select(dim, index.to(value.device))
    if value.dim() == 1:
        return value.index_select(0, index)
    if (
        dim == 0
        and num_threads > 1
        and math.prod(value.shape[1:]) * value.element_size() <= _NARROW_ROW_BYTES
    ):
        return _index_select_on(value, index, num_threads)
    return torch.from_numpy(_take(value.numpy(), index.numpy(), dim, num_threads))


def _gather_numpy(value: np.ndarray, index: torch.Tensor, dim: int, num_threads: int) -> Any:
    """Rows of a numpy array (or memory map) as a tensor, as PyG gathers them; rows of a
    dtype torch has no tensor for (strings, objects) stay a numpy array."""
    rows = np.asarray(_take(value, index.numpy(), dim, num_threads))
    if not rows.dtype.isnative:
        rows = rows.astype(rows.dtype.newbyteorder("="))
    try:
        return torch.from_numpy(rows)
    except TypeError:
        return rows


def gather(value: Any, index: torch.Tensor, dim: int, num_threads: int = 1) -> Any:
    """An attribute at ``index`` (int64, on the CPU): tensors and numpy arrays along
    ``dim``, a TensorFrame by its row indexing, lists and tuples by their items."""
    if isinstance(value, torch.Tensor):
        return gather_rows(value, index, dim, num_threads)
    if isinstance(value, TensorFrame):
        return value[index.to(value.device)]
    if isinstance(value, np.ndarray):
        return _gather_numpy(value, index, dim, num_threads)
    items = [value[i] for i in index.tolist()]
    return tuple(items) if isinstance(value, tuple) else items


def _check_sendable(value: Any, key: str, name: str) -> None:
    if isinstance(value, torch.Tensor) and value.requires_grad:
        if torch.utils.data.get_worker_info() is not None:
            # Rows that carry a gradient cannot be sent to the main process (the worker
            # would fail to send the batch, and the loader would wait for it for ever).
            raise RuntimeError(
                f"attribute '{key}' of {name} requires grad: its rows cannot carry the "
                "gradient from a loader worker to the main process; use num_workers=0, "
                "filter_per_worker=False, or keep trainable values in the model"
            )


def _as_ids(index: torch.Tensor) -> torch.Tensor:
    return index.to(device="cpu", dtype=torch.int64)


def _fill_node_store(
    store: BaseStorage, out_store: BaseStorage, index: torch.Tensor, name: str, threads: int
) -> None:
    ids = _as_ids(index)
    parent = store._parent()
    for key, value in store.items():
        if key == "num_nodes":
            out_store.num_nodes = ids.numel()
        elif store.is_node_attr(key):
            _check_sendable(value, key, name)
            out_store[key] = gather(value, ids, parent.__cat_dim__(key, value, store), threads)


def _fill_edge_store(
    store: BaseStorage,
    out_store: BaseStorage,
    row: torch.Tensor,
    col: torch.Tensor,
    index: torch.Tensor | None,
    perm: torch.Tensor | None,
    name: str,
    threads: int,
) -> None:
    ids = None
    if index is not None:
        ids = _as_ids(index)
        if perm is not None:
            ids = _as_ids(perm)[ids]
    parent = store._parent()
    for key, value in list(store.items()):
        if key == "edge_index":
            out_store.edge_index = torch.stack([row, col], dim=0).to(value.device)
        elif key in ("adj", "adj_t"):
            del out_store[key]  # another form of the whole graph's adjacency
        elif store.is_edge_attr(key):
            if ids is None:
                del out_store[key]
                continue
            _check_sendable(value, key, name)
            out_store[key] = gather(value, ids, parent.__cat_dim__(key, value, store), threads)


def _e_id(edge: torch.Tensor, perm: torch.Tensor | None) -> torch.Tensor:
    edge = edge.to(torch.int64)
    return perm[edge] if perm is not None else edge


def _homogeneous(data: Data, out: SamplerOutput, perm: Any, threads: int) -> Data:
    batch = copy.copy(data)
    _fill_node_store(data._store, batch._store, out.node, "the nodes", threads)
    _fill_edge_store(
        data._store, batch._store, out.row, out.col, out.edge, perm, "the edges", threads
    )
    if "n_id" not in batch:
        batch.n_id = out.node
    if out.edge is not None and "e_id" not in batch:
        batch.e_id = _e_id(out.edge, perm)
    batch.batch = out.batch
    batch.num_sampled_nodes = out.num_sampled_nodes
    batch.num_sampled_edges = out.num_sampled_edges
    orig_row, orig_col = _original_edges(out)
    if orig_row is not None and orig_col is not None:
        batch._orig_edge_index = torch.stack([orig_row, orig_col], dim=0)
    input_id, seed_time = out.metadata[0], out.metadata[1]
    batch.input_id = input_id
    batch.seed_time = seed_time
    batch.batch_size = input_id.size(0)
    return batch


def _heterogeneous(
    data: HeteroData, out: HeteroSamplerOutput, input_type: str | None, perms: Any, threads: int
) -> HeteroData:
    batch = copy.copy(data)
    empty = torch.empty(0, dtype=torch.int64)
    # Types the output lacks have nothing sampled, and get empty ids, as in PyG.
    nodes = {node_type: out.node.get(node_type, empty) for node_type in batch.node_types}
    nodes.update(out.node)
    edges = {edge_type: empty for edge_type in batch.edge_types}
    edges.update(out.edge or {})
    perms = perms or {}
    for node_type in batch.node_types:
        store = batch[node_type]
        _fill_node_store(data[node_type], store, nodes[node_type], f"'{node_type}'", threads)
    for edge_type in batch.edge_types:
        _fill_edge_store(
            data[edge_type],
            batch[edge_type],
            out.row.get(edge_type, empty),
            out.col.get(edge_type, empty),
            edges[edge_type],
            perms.get(edge_type),
            f"edge type {edge_type}",
            threads,
        )
    for node_type, node in nodes.items():
        if "n_id" not in batch[node_type]:
            batch[node_type].n_id = node
    for edge_type, edge in edges.items():
        if edge is not None and "e_id" not in batch[edge_type]:
            batch[edge_type].e_id = _e_id(edge, perms.get(edge_type))
    batch.set_value_dict("batch", out.batch)
    batch.set_value_dict("num_sampled_nodes", out.num_sampled_nodes)
    batch.set_value_dict("num_sampled_edges", out.num_sampled_edges)
    orig_row, orig_col = _original_edges(out)
    if orig_row is not None and orig_col is not None:
        for edge_type in orig_row:
            batch[edge_type]._orig_edge_index = torch.stack(
                [orig_row[edge_type], orig_col[edge_type]], dim=0
            )
    input_id, seed_time = out.metadata[0], out.metadata[1]
    store = batch[input_type]
    store.input_id = input_id
    store.seed_time = seed_time
    store.batch_size = input_id.size(0)
    return batch


def build_batch(
    data: Data | HeteroData,
    out: SamplerOutput | HeteroSamplerOutput,
    input_type: str | None = None,
    edge_permutation: Any = None,
    num_threads: int = 1,
) -> Data | HeteroData:
    """The mini-batch of ``out`` (whose metadata starts with ``(input_id, seed_time)``), as
    PyG's ``NodeLoader.filter_fn`` builds it from ``data``; ``edge_permutation`` maps the
    sampler's edge ids to ``data``'s (None: they are ``data``'s already)."""
    if isinstance(out, SamplerOutput):
        if not isinstance(data, Data):
            raise TypeError(f"a homogeneous sampler output needs a Data, not {type(data)}")
        return _homogeneous(data, out, edge_permutation, num_threads)
    if not isinstance(out, HeteroSamplerOutput) or not isinstance(data, HeteroData):
        raise TypeError(f"cannot build a batch of {type(out).__name__} over {type(data).__name__}")
    return _heterogeneous(data, out, input_type, edge_permutation, num_threads)
