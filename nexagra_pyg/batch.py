"""From a sampler output to the Data or HeteroData mini-batch a PyG model consumes.

The batch is what PyG's ``NodeLoader.filter_fn`` builds: a shallow copy of the graph, so
graph-level attributes and every value of a store that is not one entry per node (or edge)
stay as they are. Every node attribute as PyG tells them (tensors, ``TensorFrame``, numpy
arrays and memory maps, lists and tuples of one entry per node) is gathered at the sampled
node ids, every edge attribute at the sampled edge ids; ``edge_index`` holds the local
(source, destination) pairs; then ``n_id``, ``e_id``, ``batch``, ``num_sampled_nodes``,
``num_sampled_edges`` and, on the input type, ``input_id``, ``seed_time`` and ``batch_size``
are set as PyG sets them.

Rows of contiguous tensors and numpy arrays (the attributes, ``edge_index``) are copied by
one call of ``nexagra_parallel.take_rows`` per batch, on ``num_threads`` threads without the
interpreter lock, so a background thread builds batches while the training step runs (on
more than one thread, ``start_take_rows``: the copy goes on while the rest of the batch is
set up; a loader starts that of the node attributes as soon as the sampler has the node ids,
:func:`start_node_gather`); any other value is gathered as PyG gathers it.
``bench/gather_threads.py`` measures the ways.
"""

from __future__ import annotations

import copy
import threading
from collections.abc import Callable
from typing import Any

import nexagra_parallel
import numpy as np
import torch
from torch_geometric.data import Data, HeteroData
from torch_geometric.data.storage import BaseStorage
from torch_geometric.sampler import HeteroSamplerOutput, SamplerOutput
from torch_geometric.typing import TensorFrame

from nexagra_pyg.conversion import is_plain_int64
from nexagra_pyg.saved_graph import _DTYPES as SAVED_DTYPES
from nexagra_pyg.store_plan import StorePlan, store_plan

# Dtypes numpy shares with torch (those a saved graph stores): their rows are copied as bytes.
_TORCH_DTYPES = {
    dtype: torch.from_numpy(np.empty(0, dtype)).dtype for dtype in SAVED_DTYPES.values()
}
_NUMPY_DTYPES = frozenset(_TORCH_DTYPES.values())
# Fewer bytes than this in all are gathered on the calling thread alone.
_THREADED_BYTES = 1 << 20


def _original_edges(out: Any) -> tuple[Any, Any]:
    """The edges kept beside a bidirectional subgraph, or (None, None); sampler outputs of
    PyG before 2.5 have no such fields."""
    return getattr(out, "orig_row", None), getattr(out, "orig_col", None)


def _rows_source(value: Any, dim: int) -> np.ndarray | None:
    """``value`` as an array whose rows ``take_rows`` copies, or None when it is gathered
    another way: a plain CPU tensor (or numpy array) of a dtype numpy and torch share,
    C-contiguous, gathered along its first dimension, without a gradient."""
    if type(value) is torch.Tensor:
        if (
            value.device.type != "cpu"
            or value.requires_grad
            or value.dtype not in _NUMPY_DTYPES
            or value.dim() == 0
            or dim % value.dim() != 0
            or not value.is_contiguous()
        ):
            return None
        return value.numpy()
    if isinstance(value, np.ndarray):
        if (
            value.ndim == 0
            or dim % value.ndim != 0
            or value.dtype not in _TORCH_DTYPES
            or not value.flags.c_contiguous
        ):
            return None
        return value
    return None


def _halves_of_one(row: torch.Tensor, col: torch.Tensor) -> torch.Tensor | None:
    """The (2, n) tensor whose rows are ``row`` and ``col`` (contiguous int64), when they
    lie one after the other in one storage, as the sampler returns them; else None."""
    count = row.numel()
    storage = row.untyped_storage()
    if (
        count > 0
        and row.storage_offset() == 0
        and col.storage_offset() == count
        and storage.nbytes() == 16 * count
        and col.untyped_storage().data_ptr() == storage.data_ptr()
    ):
        return row.as_strided((2, count), (count, 1), 0)
    return None


# A store's new values, in the order they are set: (key, value; None deletes the key).
_Values = list[tuple[str, Any]]


class _Gathers:
    """The rows one batch gathers: plain arrays planned, then copied by one native call,
    which :meth:`start` begins and :meth:`finish` waits for (on more than one thread the
    copying goes on meanwhile, so that the batch itself is set up while it runs); every
    other value is gathered when planned. Planning appends each value the batch is to hold
    to a list of values (an output of the copy as a numpy array, which :meth:`start` makes a
    tensor once the copy runs); nothing reads the outputs before :meth:`finish`. ``sampler``, a
    ``nexagra_parallel.Sampler`` or None, lends its pool's threads to the copy."""

    def __init__(self, num_threads: int, sampler: Any = None) -> None:
        self.num_threads = num_threads
        self.sampler = sampler
        self.jobs: list[tuple[np.ndarray, np.ndarray | None, np.ndarray]] = []
        self.names: list[tuple[str, str]] = []  # (key, owner) of each job, for errors
        self.bytes = 0
        self._wait: Callable[[], None] | None = None
        # (values, position) of the outputs set as numpy arrays, made tensors by start()
        self._outputs: list[tuple[_Values, int]] = []

    def rows(
        self,
        values: _Values,
        key: str,
        value: Any,
        source: np.ndarray | None,
        ids: torch.Tensor,
        index: np.ndarray,
        dim: int,
        name: str,
    ) -> None:
        """Appends to ``values`` ``value`` (attribute ``key`` of ``name``; ``source``: its
        :func:`_rows_source`) at ``ids`` (int64, on the CPU; ``index`` its numpy view)
        along ``dim``."""
        if source is None:
            values.append((key, gather(value, ids, dim)))
            return
        # numpy's memory, as the sampler's ids: a numpy allocation costs less than torch's
        target = np.empty((index.size, *source.shape[1:]), dtype=source.dtype)
        self.jobs.append((source, index, target))
        self.names.append((key, name))
        self.bytes += target.nbytes
        self._outputs.append((values, len(values)))
        values.append((key, target))  # a tensor once the copy has started

    def edge_index(self, row: Any, col: Any, device: torch.device) -> torch.Tensor:
        """The (row, col) pairs, as PyG stacks them."""
        if not (
            device.type == "cpu"
            and is_plain_int64(row, 1)
            and is_plain_int64(col, 1)
            and row.numel() == col.numel()
        ):
            return torch.stack([row, col], dim=0).to(device)
        pairs = _halves_of_one(row, col)
        if pairs is not None:
            return pairs
        out = torch.empty((2, row.numel()), dtype=torch.int64)
        self.jobs.append((row.numpy(), None, out[0].numpy()))
        self.jobs.append((col.numpy(), None, out[1].numpy()))
        self.names += [("edge_index", ""), ("edge_index", "")]
        self.bytes += out.numel() * 8
        return out

    def _failed(self, error: IndexError) -> IndexError:
        # "jobs[j]: <problem>", told of the attribute of job j instead
        job, _, problem = str(error).partition(": ")
        key, owner = self.names[int(job[5:-1])]
        return IndexError(
            f"attribute '{key}' of {owner}: {problem}" if owner else f"{key}: {problem}"
        )

    def start(self) -> None:
        """Starts the copy, then makes the planned outputs tensors (while it runs)."""
        if not self.jobs:
            return
        threads = self.num_threads if self.bytes >= _THREADED_BYTES else 1
        try:
            if threads > 1:
                self._wait = nexagra_parallel.start_take_rows(
                    self.jobs, num_threads=threads, sampler=self.sampler
                )
            else:
                nexagra_parallel.take_rows(self.jobs)
        except IndexError as error:
            raise self._failed(error) from None
        from_numpy = torch.from_numpy
        for values, position in self._outputs:
            key, target = values[position]
            values[position] = (key, from_numpy(target))
        self._outputs.clear()

    def finish(self) -> None:
        wait, self._wait = self._wait, None
        if wait is not None:
            try:
                wait()
            except IndexError as error:
                raise self._failed(error) from None


def gather(value: Any, index: torch.Tensor, dim: int) -> Any:
    """An attribute at ``index`` (int64, on the CPU) as PyG gathers it: tensors and numpy
    arrays along ``dim`` (rows of a numpy dtype torch has no tensor for, such as strings,
    stay a numpy array), a TensorFrame by its row indexing, lists and tuples by their
    items."""
    if isinstance(value, torch.Tensor):
        return value.index_select(dim, index.to(value.device))
    if isinstance(value, TensorFrame):
        return value[index.to(value.device)]
    if isinstance(value, np.ndarray):
        rows = np.asarray(np.take(value, index.numpy(), axis=dim))
        if not rows.dtype.isnative:
            rows = rows.astype(rows.dtype.newbyteorder("="))
        try:
            return torch.from_numpy(rows)
        except TypeError:
            return rows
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
    if type(index) is torch.Tensor and index.dtype is torch.int64 and index.is_cpu:
        return index
    return index.to(device="cpu", dtype=torch.int64)


# A node store's attributes as a batch gathers them: (key, value, dim, the array its rows
# are copied from or None); value None: the node count.
_Prepared = list[tuple[str, Any, int, np.ndarray | None]]


def _memory_mark(value: Any) -> Any:
    """What :func:`_rows_source` and :func:`_check_sendable` read of a value that may
    change while the value stays (``set_``, ``requires_grad_``, ``share_memory_``,
    ``.data =``, a new shape or dtype of an array); None: read anew every batch (a tensor
    with a gradient, or of a subclass)."""
    if type(value) is torch.Tensor:
        if value.requires_grad:
            return None
        return (value.data_ptr(), value.dtype, value.is_cpu, value.shape, value.stride())
    if isinstance(value, np.ndarray):  # its rows are read from the array itself
        return (value.shape, value.strides, value.dtype)
    return None if isinstance(value, torch.Tensor) else ()


def _prepared(plan: StorePlan) -> _Prepared:
    """The attributes of the node store of ``plan``, checked, with the arrays of those
    whose rows ``take_rows`` copies: made again unless every value is as it was when they
    were last made (:func:`_memory_mark`), as the same list."""
    marks = []
    for _, value, _ in plan.attributes:
        if value is not None:
            mark = _memory_mark(value)
            if mark is None:
                return _new_prepared(plan)
            marks.append(mark)
    known = plan.memory
    if known is not None and known[0] == marks:
        return known[1]
    prepared = _new_prepared(plan)
    plan.memory = (marks, prepared)
    return prepared


def _new_prepared(plan: StorePlan) -> _Prepared:
    prepared: _Prepared = []
    for key, value, dim in plan.attributes:
        if value is None:
            prepared.append((key, None, 0, None))
        else:
            _check_sendable(value, key, plan.name)
            prepared.append((key, value, dim, _rows_source(value, dim)))
    return prepared


def _node_values(name: str, prepared: _Prepared, index: torch.Tensor, gathers: _Gathers) -> _Values:
    """The batch's values of node store ``name`` (its attributes ``prepared``), its nodes
    ``index``."""
    ids = _as_ids(index)
    rows = None
    values: _Values = []
    for key, value, dim, source in prepared:
        if value is None:
            values.append(("num_nodes", ids.numel()))
        else:
            if rows is None:
                rows = ids.numpy()
            gathers.rows(values, key, value, source, ids, rows, dim, name)
    return values


def _edge_values(
    store: BaseStorage,
    row: torch.Tensor,
    col: torch.Tensor,
    index: torch.Tensor | None,
    perm: torch.Tensor | None,
    name: str,
    gathers: _Gathers,
) -> _Values:
    """The batch's values of edge store ``store``: its sampled edges (``row``, ``col``) and
    their ids ``index``."""
    ids: Any = None
    rows = None
    parent = store._parent()
    values: _Values = []
    for key, value in store.items():
        if key == "edge_index":
            values.append((key, gathers.edge_index(row, col, value.device)))
        elif key in ("adj", "adj_t"):
            values.append((key, None))  # another form of the whole graph's adjacency
        elif store.is_edge_attr(key):
            if index is None:
                values.append((key, None))
                continue
            _check_sendable(value, key, name)
            if rows is None:
                ids = _as_ids(index) if perm is None else _as_ids(perm)[_as_ids(index)]
                rows = ids.numpy()
            dim = parent.__cat_dim__(key, value, store)
            source = _rows_source(value, dim)
            gathers.rows(values, key, value, source, ids, rows, dim, name)
    return values


def _set(store: BaseStorage, values: _Values) -> None:
    for key, value in values:
        store[key] = value  # None deletes


def _e_id(edge: torch.Tensor, perm: torch.Tensor | None) -> torch.Tensor:
    edge = edge.to(torch.int64)
    return perm[edge] if perm is not None else edge


# Per thread: the node attributes of the batch being sampled, started as soon as the
# sampler had its node ids: (data, the node id tensors per store, the values, the gathers).
_started = threading.local()


# Per node store of a graph: (node type or None for a Data, name, attributes).
_Nodes = list[tuple[Any, str, _Prepared]]


def _prepared_nodes(data: Data | HeteroData) -> _Nodes:
    if isinstance(data, HeteroData):
        return [
            (node_type, plan.name, _prepared(plan))
            for node_type, store in data.node_items()
            for plan in (store_plan(data, node_type, store),)
        ]
    plan = store_plan(data, None, data._store)
    return [(None, plan.name, _prepared(plan))]


def _planned_nodes(
    data: Data | HeteroData, nodes: _Nodes, node: Any, gathers: _Gathers
) -> tuple[list[tuple[Any, Any]], list[_Values]]:
    """The node values of the batch of ``data`` (its stores ``nodes``) whose sampled node
    ids are ``node`` (a tensor for a Data, per node type a dict), planned into
    ``gathers``; and the id tensor each store's values were planned for (None: the type
    has no ids in ``node``)."""
    if not isinstance(data, HeteroData):
        _, name, prepared = nodes[0]
        return [(None, node)], [_node_values(name, prepared, node, gathers)]
    used = []
    values = []
    for node_type, name, prepared in nodes:
        ids = node.get(node_type)
        used.append((node_type, ids))
        if ids is None:  # nothing sampled
            ids = torch.empty(0, dtype=torch.int64)
        values.append(_node_values(name, prepared, ids, gathers))
    return used, values


def prepare_node_gather(data: Any) -> _Nodes | None:
    """What :func:`start_node_gather` needs of ``data`` to start, made before the sampler
    runs so that the copy starts as soon as it returns; None when ``data`` is no Data or
    HeteroData or a fault was found (:func:`build_batch` finds it again and reports it)."""
    if not isinstance(data, Data | HeteroData):
        return None
    try:
        return _prepared_nodes(data)
    except Exception:  # noqa: BLE001 - build_batch plans them again and raises it
        return None


def _same_nodes(nodes: _Nodes, other: _Nodes) -> bool:
    """Whether two preparations hold the very same attributes (their lists are kept per
    store while its values and their memory stay as they were)."""
    return len(nodes) == len(other) and all(
        a[0] == b[0] and a[2] is b[2] for a, b in zip(nodes, other, strict=True)
    )


class KnownNodes:
    """A preparation of ``data`` (:func:`start_node_gather` returned it) kept for its later
    batches, with the storages its arrays view, held: their memory stays while they keep
    their address and size, which :meth:`in_place` tells (a storage resized in place moves
    its memory)."""

    __slots__ = ("_held", "data", "nodes")

    def __init__(self, data: Any, nodes: _Nodes) -> None:
        self.data = data
        self.nodes = nodes
        storages = [  # numpy arrays are read as they are then
            value.untyped_storage()
            for _, _, prepared in nodes
            for _, value, _, source in prepared
            if source is not None and type(value) is torch.Tensor
        ]
        self._held = [(storage, storage.data_ptr(), storage.nbytes()) for storage in storages]

    def in_place(self) -> bool:
        return all(s.data_ptr() == at and s.nbytes() == size for s, at, size in self._held)

    def __reduce__(self) -> tuple[Any, ...]:
        return _forgotten, ()  # a copy (a loader's, for a worker) prepares anew


def _forgotten() -> None:
    return None


def start_node_gather(
    data: Any,
    node: Any,
    num_threads: int,
    sampler: Any = None,
    prepared: _Nodes | None = None,
    known: KnownNodes | None = None,
) -> KnownNodes | None:
    """Starts gathering the node attributes of the batch of ``data`` whose sampler output
    has ``node``, while the rest of the output and of the batch is made: :func:`build_batch`
    on this thread takes them over when its output holds these very id tensors. Any fault
    is left for :func:`build_batch` to find and report. ``sampler``: the
    ``nexagra_parallel.Sampler`` that just made the output, whose threads, still awake,
    copy the rows; ``prepared``: :func:`prepare_node_gather` of ``data``, made just
    before the sampler ran (None: made here), or ``known``, that of an earlier batch,
    still in place (:meth:`KnownNodes.in_place`): then it is checked once the copy runs
    (a copy of other attributes is waited for and made again). Returns what later
    batches can start with, or None when ``data``'s preparation is made anew every time
    (a tensor with a gradient or of a subclass)."""
    _started.value = None  # an earlier batch's, never built: waited for as it goes
    if not isinstance(data, Data | HeteroData):
        return None
    gathers = _Gathers(num_threads, sampler)
    try:
        if known is not None:
            nodes = known.nodes
        else:
            nodes = _prepared_nodes(data) if prepared is None else prepared
        used, values = _planned_nodes(data, nodes, node, gathers)
        gathers.start()
    except Exception:  # noqa: BLE001 - build_batch plans them again and raises it
        return None
    # Made again while the copy runs: the same lists when nothing changed.
    again = prepare_node_gather(data)
    if again is None or not _same_nodes(again, nodes):
        if known is None:
            _started.value = (data, used, values, gathers)
            return None
        try:
            gathers.finish()  # rows of other attributes, dropped
        except Exception:  # noqa: BLE001 - build_batch plans them again and raises it
            pass
        if again is None:
            return None
        gathers = _Gathers(num_threads, sampler)
        try:
            used, values = _planned_nodes(data, again, node, gathers)
            gathers.start()
        except Exception:  # noqa: BLE001 - build_batch plans them again and raises it
            return None
        _started.value = (data, used, values, gathers)
        return None  # checked again next time
    _started.value = (data, used, values, gathers)
    return known if known is not None else KnownNodes(data, again)


def _take_started(data: Data | HeteroData, node_of: Callable[[Any], Any]) -> Any:
    """(values, gathers) of :func:`start_node_gather` for this batch, or None."""
    started = getattr(_started, "value", None)
    if started is None:
        return None
    _started.value = None
    started_data, used, values, gathers = started
    if started_data is data and all(node_of(key) is ids for key, ids in used):
        return values, gathers
    return None  # another batch's: waited for as it goes


def _node_gathers(
    data: Data | HeteroData, node: Any, node_of: Callable[[Any], Any], threads: int, sampler: Any
) -> tuple[list[_Values], _Gathers, _Gathers]:
    """The node values of a batch, their gathers and those for its edges: the same
    gathers, or, when the node attributes were started early, new ones."""
    started = _take_started(data, node_of)
    if started is None:
        gathers = _Gathers(threads, sampler)
        return _planned_nodes(data, _prepared_nodes(data), node, gathers)[1], gathers, gathers
    values, gathers = started
    return values, gathers, _Gathers(threads, sampler)


def _start_edges(gathers: _Gathers, edge_gathers: _Gathers) -> None:
    """Starts the batch's gathers: the edges' after the nodes' when those started early
    (one gather at a time has the threads)."""
    if edge_gathers is gathers:
        gathers.start()
    elif edge_gathers.jobs:
        gathers.finish()
        edge_gathers.start()


def _homogeneous(
    data: Data, out: SamplerOutput, perm: Any, threads: int, sampler: Any, meanwhile: Any
) -> Data:
    node_values, gathers, edge_gathers = _node_gathers(
        data, out.node, lambda _: out.node, threads, sampler
    )
    edge_values = _edge_values(
        data._store, out.row, out.col, out.edge, perm, "the edges", edge_gathers
    )
    _start_edges(gathers, edge_gathers)
    batch = copy.copy(data)
    store = batch._store
    _set(store, node_values[0])
    _set(store, edge_values)
    if "n_id" not in store:
        store["n_id"] = out.node
    if out.edge is not None and "e_id" not in store:
        store["e_id"] = _e_id(out.edge, perm)
    store["batch"] = out.batch
    store["num_sampled_nodes"] = out.num_sampled_nodes
    store["num_sampled_edges"] = out.num_sampled_edges
    orig_row, orig_col = _original_edges(out)
    if orig_row is not None and orig_col is not None:
        batch._orig_edge_index = torch.stack([orig_row, orig_col], dim=0)
    input_id, seed_time = out.metadata[0], out.metadata[1]
    store["input_id"] = input_id
    store["seed_time"] = seed_time
    store["batch_size"] = input_id.size(0)
    if meanwhile is not None:
        meanwhile()
    gathers.finish()
    edge_gathers.finish()
    return batch


def _store_of(stores: dict[Any, BaseStorage], batch: HeteroData, key: Any) -> BaseStorage:
    """``batch[key]``, through the stores at hand when ``key`` is one of theirs."""
    store = stores.get(key)
    return batch[key] if store is None else store


def _set_values(stores: dict[Any, BaseStorage], batch: HeteroData, name: str, values: Any):
    """``batch.set_value_dict(name, values)``."""
    for key, value in (values or {}).items():
        _store_of(stores, batch, key)[name] = value


def _heterogeneous(
    data: HeteroData,
    out: HeteroSamplerOutput,
    input_type: str | None,
    perms: Any,
    threads: int,
    sampler: Any,
    meanwhile: Any,
) -> HeteroData:
    empty = torch.empty(0, dtype=torch.int64)
    node_items = data.node_items()
    edge_items = data.edge_items()
    # Types the output lacks have nothing sampled, and get empty ids, as in PyG.
    nodes = {node_type: empty for node_type, _ in node_items}
    nodes.update(out.node)
    edges = {edge_type: empty for edge_type, _ in edge_items}
    edges.update(out.edge or {})
    perms = perms or {}
    node_values, gathers, edge_gathers = _node_gathers(
        data, out.node, out.node.get, threads, sampler
    )
    edge_values = [
        _edge_values(
            store,
            out.row.get(edge_type, empty),
            out.col.get(edge_type, empty),
            edges[edge_type],
            perms.get(edge_type),
            f"edge type {edge_type}",
            edge_gathers,
        )
        for edge_type, store in edge_items
    ]
    _start_edges(gathers, edge_gathers)
    batch = copy.copy(data)
    stores: dict[Any, BaseStorage] = dict(batch.node_items())
    edge_stores = dict(batch.edge_items())
    for (node_type, _), values in zip(node_items, node_values, strict=True):
        _set(stores[node_type], values)
    for (edge_type, _), values in zip(edge_items, edge_values, strict=True):
        _set(edge_stores[edge_type], values)
    stores.update(edge_stores)
    for node_type, node in nodes.items():
        store = _store_of(stores, batch, node_type)
        if "n_id" not in store:
            store["n_id"] = node
    for edge_type, edge in edges.items():
        store = _store_of(stores, batch, edge_type)
        if edge is not None and "e_id" not in store:
            store["e_id"] = _e_id(edge, perms.get(edge_type))
    _set_values(stores, batch, "batch", out.batch)
    _set_values(stores, batch, "num_sampled_nodes", out.num_sampled_nodes)
    _set_values(stores, batch, "num_sampled_edges", out.num_sampled_edges)
    orig_row, orig_col = _original_edges(out)
    if orig_row is not None and orig_col is not None:
        for edge_type in orig_row:
            _store_of(stores, batch, edge_type)._orig_edge_index = torch.stack(
                [orig_row[edge_type], orig_col[edge_type]], dim=0
            )
    input_id, seed_time = out.metadata[0], out.metadata[1]
    store = batch[input_type]
    store["input_id"] = input_id
    store["seed_time"] = seed_time
    store["batch_size"] = input_id.size(0)
    if meanwhile is not None:
        meanwhile()
    gathers.finish()
    edge_gathers.finish()
    return batch


def build_batch(
    data: Data | HeteroData,
    out: SamplerOutput | HeteroSamplerOutput,
    input_type: str | None = None,
    edge_permutation: Any = None,
    num_threads: int = 1,
    sampler: Any = None,
    meanwhile: Callable[[], None] | None = None,
) -> Data | HeteroData:
    """The mini-batch of ``out`` (whose metadata starts with ``(input_id, seed_time)``), as
    PyG's ``NodeLoader.filter_fn`` builds it from ``data``; ``edge_permutation`` maps the
    sampler's edge ids to ``data``'s (None: they are ``data``'s already). ``sampler``: a
    ``nexagra_parallel.Sampler`` whose threads may copy the rows (or None); ``meanwhile``,
    if given, is called once the batch is set up, before waiting for its rows."""
    if isinstance(out, SamplerOutput):
        if not isinstance(data, Data):
            raise TypeError(f"a homogeneous sampler output needs a Data, not {type(data)}")
        return _homogeneous(data, out, edge_permutation, num_threads, sampler, meanwhile)
    if not isinstance(out, HeteroSamplerOutput) or not isinstance(data, HeteroData):
        raise TypeError(f"cannot build a batch of {type(out).__name__} over {type(data).__name__}")
    return _heterogeneous(data, out, input_type, edge_permutation, num_threads, sampler, meanwhile)
