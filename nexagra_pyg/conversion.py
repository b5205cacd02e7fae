"""A HeteroData graph in the form the sampler reads.

Per edge type, the adjacency is compressed by destination node (``colptr``, ``row``), and
within each destination's slice the sources are in non-decreasing order of their time when
the source type has times (ties keep the input order), which is what latest-k and time
windows need. Node timestamps become int64 arrays. All work is vectorised: sorting and
counting over whole arrays, loops over node and edge types only.
"""

from __future__ import annotations

import importlib
import threading
import weakref
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Any

import numpy as np
import torch
from torch_geometric.data import HeteroData

import nexagra

EdgeType = tuple[str, str, str]

_INT64_MAX = np.iinfo(np.int64).max


def edge_type_key(edge_type: EdgeType) -> str:
    """The name the sampler gives an edge type: source, relation, destination joined by "__"."""
    return "__".join(edge_type)


@dataclass(eq=False)
class ConvertedGraph:
    """The sampler's view of a graph: node counts, time-sorted adjacency, node times.

    ``colptr[key]`` has ``num_nodes[dst] + 1`` entries; the sources of destination ``v``
    are ``row[key][colptr[key][v]:colptr[key][v + 1]]``. ``col[key]``, when present, holds
    the destination of every position of ``row[key]`` (kept only for saving).
    ``directory`` is set for a graph opened from disk, with ``save_id``, the digest of the
    save it was opened from: pickling then records the directory and the save, not the
    arrays, and the receiving process maps the files again when it first reads them
    (raising :class:`nexagra_pyg.SavedGraphError` if the directory holds another save by
    then).
    """

    node_types: tuple[str, ...]
    edge_types: tuple[EdgeType, ...]
    num_nodes: dict[str, int]
    colptr: dict[str, np.ndarray]
    row: dict[str, np.ndarray]
    node_time: dict[str, np.ndarray]
    time_attr: str | None
    col: dict[str, np.ndarray] | None = None
    directory: str | None = None
    save_id: str | None = None
    keys: tuple[str, ...] = field(init=False)

    def __post_init__(self) -> None:
        self.keys = tuple(edge_type_key(et) for et in self.edge_types)

    def new_sampler(self, seed: int) -> nexagra.NeighborSampler:
        """A module sampler over these arrays (read in place; building it costs microseconds)."""
        return nexagra.NeighborSampler(
            list(self.node_types),
            list(self.edge_types),
            self.colptr,
            self.row,
            self.node_time,
            seed=seed,
        )

    def __reduce__(self) -> Any:
        if self.directory is not None:
            outline = {
                "node_types": self.node_types,
                "edge_types": self.edge_types,
                "num_nodes": self.num_nodes,
                "time_attr": self.time_attr,
                "directory": self.directory,
                "save_id": self.save_id,
            }
            return _outline, (outline,)
        state = {
            "node_types": self.node_types,
            "edge_types": self.edge_types,
            "num_nodes": self.num_nodes,
            "colptr": self.colptr,
            "row": self.row,
            "node_time": self.node_time,
            "time_attr": self.time_attr,
        }
        return _rebuild, (state,)

    def __getattr__(self, name: str) -> Any:
        # Called only for attributes not set: the arrays of a graph unpickled as its outline.
        state = self.__dict__
        if name not in _MAPPED or "_unmapped" not in state:
            raise AttributeError(name)
        from nexagra_pyg.saved_graph import reopen_converted

        opened = reopen_converted(state["directory"], state["save_id"])
        for key in _MAPPED:
            state[key] = getattr(opened, key)
        del state["_unmapped"]
        return state[name]


# The arrays of an opened graph, mapped again on first use after unpickling.
_MAPPED = ("colptr", "row", "node_time")


def _rebuild(state: dict[str, Any]) -> ConvertedGraph:
    return ConvertedGraph(**state)


def _outline(outline: dict[str, Any]) -> ConvertedGraph:
    """An opened graph without its arrays: they are mapped from the directory when first
    read, so that a directory that changed meanwhile fails the call that reads it."""
    graph = ConvertedGraph.__new__(ConvertedGraph)
    graph.__dict__.update(outline, _unmapped=True, col=None)
    graph.keys = tuple(edge_type_key(et) for et in graph.edge_types)
    return graph


def _type_name(edge_type: EdgeType) -> str:
    return "(" + ", ".join(repr(part) for part in edge_type) + ")"


def _check_names(data: HeteroData) -> None:
    for node_type in data.node_types:
        if not isinstance(node_type, str) or not node_type:
            raise TypeError(f"node type {node_type!r} is not a non-empty string")
    keys: dict[str, EdgeType] = {}
    for edge_type in data.edge_types:
        if len(edge_type) != 3 or not all(isinstance(part, str) and part for part in edge_type):
            raise TypeError(f"edge type {edge_type!r} is not a triple of non-empty strings")
        key = edge_type_key(edge_type)
        if key in keys:
            raise ValueError(
                f"edge types {_type_name(keys[key])} and {_type_name(edge_type)} have the same "
                f"name {key!r} once joined with '__'; rename one of them"
            )
        keys[key] = edge_type


def _num_nodes(data: HeteroData) -> dict[str, int]:
    counts: dict[str, int] = {}
    for node_type in data.node_types:
        count = data[node_type].num_nodes
        if count is None:
            raise ValueError(
                f"node type '{node_type}' has no node count: give it node attributes "
                f"or set data['{node_type}'].num_nodes"
            )
        counts[node_type] = int(count)
    for edge_type in data.edge_types:
        for end, node_type in (("source", edge_type[0]), ("destination", edge_type[2])):
            if node_type not in counts:
                raise ValueError(
                    f"edge type {_type_name(edge_type)}: its {end} node type '{node_type}' "
                    "is not a node type of the graph"
                )
    return counts


def is_integer_tensor(value: Any) -> bool:
    return (
        isinstance(value, torch.Tensor)
        and not value.is_floating_point()
        and not value.is_complex()
        and value.dtype != torch.bool
    )


def to_int64_numpy(tensor: torch.Tensor) -> np.ndarray:
    """A contiguous int64 numpy view of an integer CPU tensor (a copy only when needed).

    Only for arrays used while the tensor is known to stay where it is: torch may move a
    tensor's storage (``share_memory_()``, pickling for another process) and free the
    memory such a view points at. Arrays kept beyond a call use :func:`owned_int64_numpy`.
    """
    tensor = tensor.detach().cpu()
    if tensor.dtype != torch.int64:
        tensor = tensor.to(torch.int64)
    return np.ascontiguousarray(tensor.numpy())


def owned_int64_numpy(tensor: torch.Tensor) -> np.ndarray:
    """An int64 copy of an integer CPU tensor in memory that numpy owns, which no move of
    the tensor's storage can free."""
    return tensor.detach().cpu().numpy().astype(np.int64, order="C", copy=True)


def _node_times(data: HeteroData, time_attr: str | None, num_nodes: dict[str, int]):
    node_time: dict[str, np.ndarray] = {}
    if time_attr is None:
        return node_time
    if not isinstance(time_attr, str):
        raise TypeError(f"time_attr must be a string or None, not {type(time_attr).__name__}")
    for node_type in data.node_types:
        store = data[node_type]
        if time_attr not in store:
            continue
        value = store[time_attr]
        if not is_integer_tensor(value):
            kind = value.dtype if isinstance(value, torch.Tensor) else type(value).__name__
            raise TypeError(
                f"time_attr '{time_attr}' of node type '{node_type}' is {kind}; "
                "timestamps must be an integer tensor"
            )
        if value.dim() != 1 or value.numel() != num_nodes[node_type]:
            raise ValueError(
                f"time_attr '{time_attr}' of node type '{node_type}' has shape "
                f"{tuple(value.shape)}; expected one timestamp per node, "
                f"({num_nodes[node_type]},)"
            )
        # Kept by the graph (and read by every sampler on it): a copy of its own.
        node_time[node_type] = owned_int64_numpy(value)
    if not node_time:
        raise ValueError(f"time_attr '{time_attr}' is not an attribute of any node type")
    return node_time


def _edge_index(data: HeteroData, edge_type: EdgeType, num_nodes: dict[str, int]):
    store = data[edge_type]
    if "edge_index" not in store:
        raise ValueError(f"edge type {_type_name(edge_type)} has no edge_index")
    edge_index = store["edge_index"]
    if not is_integer_tensor(edge_index):
        kind = edge_index.dtype if isinstance(edge_index, torch.Tensor) else type(edge_index)
        raise TypeError(
            f"edge_index of edge type {_type_name(edge_type)} is {kind}; "
            "it must be an integer tensor"
        )
    if edge_index.dim() != 2 or edge_index.size(0) != 2:
        raise ValueError(
            f"edge_index of edge type {_type_name(edge_type)} has shape "
            f"{tuple(edge_index.shape)}; expected (2, num_edges)"
        )
    src = to_int64_numpy(edge_index[0])
    dst = to_int64_numpy(edge_index[1])
    for end, ids, node_type in (("source", src, edge_type[0]), ("destination", dst, edge_type[2])):
        check_ids(ids, node_type, num_nodes[node_type], f"edge type {_type_name(edge_type)}: {end}")
    return src, dst


def check_ids(ids: np.ndarray, node_type: str, count: int, what: str) -> None:
    """Raises IndexError naming ``what`` and the node type when an id is outside [0, count)."""
    if ids.size == 0:
        return
    low, high = int(ids.min()), int(ids.max())
    if low < 0:
        raise IndexError(f"{what} id {low} is negative (node type '{node_type}')")
    if high >= count:
        raise IndexError(
            f"{what} id {high} is outside node type '{node_type}', which has {count} nodes"
        )


def _stable_order(keys: np.ndarray, bound: int) -> np.ndarray:
    """The stable argsort of non-negative int64 ``keys`` below ``bound``.

    When ``bound * len(keys)`` fits in int64, every key is packed with its position and the
    packed values are sorted: numpy's value sort is vectorised and several times faster than
    its stable argsort, and, unlike torch's sort, it runs on one thread whatever torch's thread
    count, so it does not slow down when the other cores are busy.
    """
    size = keys.size
    if bound * size <= _INT64_MAX:
        packed = keys * size
        packed += np.arange(size, dtype=np.int64)
        packed.sort()
        packed %= size
        return packed
    return np.argsort(keys, kind="stable")


def _huge_page_setter() -> Callable[[bool], bool] | None:
    """numpy's switch for asking for huge pages (it returns the previous setting)."""
    for name in ("numpy._core.multiarray", "numpy.core.multiarray"):  # numpy 2, numpy 1
        try:
            module = importlib.import_module(name)
        except ImportError:
            continue
        setter = getattr(module, "_set_madvise_hugepage", None)
        if setter is not None:
            return setter
    return None


_set_madvise_hugepage = _huge_page_setter()

_pages_lock = threading.Lock()
_pages_users = 0
_pages_before = True


class _ordinary_pages:
    """Makes numpy allocate with ordinary pages while the block runs (in any thread).

    numpy asks the kernel for huge pages for every large array. The sort's temporaries are
    short-lived, and on a busy machine with little free contiguous memory getting huge pages
    for them made the same sort take from 0.23 s to 3 s (10 M edges), against a steady 0.33 s
    with ordinary pages.
    """

    def __enter__(self) -> None:
        global _pages_users, _pages_before
        if _set_madvise_hugepage is None:
            return
        with _pages_lock:
            if _pages_users == 0:
                _pages_before = _set_madvise_hugepage(False)
            _pages_users += 1

    def __exit__(self, *exc: object) -> None:
        global _pages_users
        if _set_madvise_hugepage is None:
            return
        with _pages_lock:
            _pages_users -= 1
            if _pages_users == 0:
                _set_madvise_hugepage(_pages_before)


def _order_by_destination(dst: np.ndarray, src_time: np.ndarray | None, num_dst: int):
    """Stable order of the edges by destination, then by source time."""
    with _ordinary_pages():
        return _order(dst, src_time, num_dst)


def _order(dst: np.ndarray, src_time: np.ndarray | None, num_dst: int) -> np.ndarray:
    size = dst.size
    if size == 0:
        return np.zeros(0, dtype=np.int64)
    if src_time is None:
        return _stable_order(dst, num_dst)
    low, high = int(src_time.min()), int(src_time.max())
    span = high - low + 1
    if num_dst * span * size <= _INT64_MAX:
        # One sort over a combined key; times are shifted to start at 0.
        key = dst * span
        key += src_time - low
        return _stable_order(key, num_dst * span)
    # Two stable passes: by time, then by destination.
    if span <= _INT64_MAX:
        by_time = _stable_order(src_time - low, span)
    else:
        by_time = np.argsort(src_time, kind="stable")
    by_dst = _stable_order(dst[by_time], num_dst)
    return by_time[by_dst]


def convert(data: HeteroData, time_attr: str | None = None, *, keep_col: bool = False):
    """Converts ``data`` to a :class:`ConvertedGraph` (vectorised, once).

    Raises TypeError or ValueError naming the node type or edge type at fault, and
    IndexError for node ids outside their type.
    """
    if not isinstance(data, HeteroData):
        raise TypeError(f"expected a torch_geometric.data.HeteroData, not {type(data).__name__}")
    _check_names(data)
    num_nodes = _num_nodes(data)
    node_time = _node_times(data, time_attr, num_nodes)
    colptr: dict[str, np.ndarray] = {}
    row: dict[str, np.ndarray] = {}
    col: dict[str, np.ndarray] = {}
    for edge_type in data.edge_types:
        key = edge_type_key(edge_type)
        src, dst = _edge_index(data, edge_type, num_nodes)
        num_dst = num_nodes[edge_type[2]]
        times = node_time.get(edge_type[0])
        order = _order_by_destination(dst, None if times is None else times[src], num_dst)
        pointers = np.zeros(num_dst + 1, dtype=np.int64)
        np.cumsum(np.bincount(dst, minlength=num_dst), out=pointers[1:])
        colptr[key] = pointers
        row[key] = np.ascontiguousarray(src[order])
        if keep_col:
            col[key] = np.ascontiguousarray(dst[order])
    return ConvertedGraph(
        node_types=tuple(data.node_types),
        edge_types=tuple(tuple(et) for et in data.edge_types),
        num_nodes=num_nodes,
        colptr=colptr,
        row=row,
        node_time=node_time,
        time_attr=time_attr,
        col=col if keep_col else None,
    )


# One conversion per graph. A graph opened from disk carries its converted form; a HeteroData
# converted here keeps its conversion for as long as something else (a sampler) holds it.
# Either is reused only while the graph's node and edge types, node counts, adjacency and
# time tensors are the very objects that were converted, unchanged in place (torch counts
# in-place writes in a tensor's version) and at the same address (``share_memory_()`` moves
# a tensor's storage, and the conversion may read times in place). Everything is held
# weakly: the cache keeps no graph, no tensor and no conversion of a HeteroData alive.
class _Mark:
    """A tensor as it was when it was converted: the object (weakly), version and address."""

    __slots__ = ("ref", "version", "address")

    def __init__(self, tensor: torch.Tensor, version: int) -> None:
        self.ref = weakref.ref(tensor)
        self.version = version
        self.address = tensor.data_ptr()

    def is_now(self, value: Any) -> bool:
        tensor = self.ref()
        return (
            tensor is not None
            and value is tensor
            and _version(tensor) == self.version
            and tensor.data_ptr() == self.address
        )


def _version(tensor: torch.Tensor) -> int | None:
    try:
        return tensor._version
    except RuntimeError:  # inference tensors count no versions
        return None


def _mark(value: Any) -> _Mark | None:
    if not isinstance(value, torch.Tensor):
        return None
    version = _version(value)
    return None if version is None else _Mark(value, version)


@dataclass(eq=False)
class _Shape:
    """What a conversion of a graph depends on, as it was when it was converted."""

    node_types: tuple[str, ...]
    edge_types: tuple[EdgeType, ...]
    num_nodes: dict[str, Any]
    edge_index: dict[EdgeType, _Mark]
    times: dict[str, _Mark | None]  # None: the node type had no time attribute


@dataclass(eq=False)
class _Entry:
    # The converted form of an opened graph, or a weak reference to a conversion made here.
    graph: ConvertedGraph | weakref.ReferenceType[ConvertedGraph]
    shape: _Shape

    def converted(self) -> ConvertedGraph | None:
        return self.graph() if isinstance(self.graph, weakref.ReferenceType) else self.graph


# id(data) -> time_attr -> entry; a graph's entries go when the graph does.
_entries: dict[int, dict[str | None, _Entry]] = {}


def _shape_of(data: HeteroData, time_attr: str | None) -> _Shape | None:
    """``data`` as it is now; None when something in it cannot be told apart later."""
    edge_index: dict[EdgeType, _Mark] = {}
    for edge_type in data.edge_types:
        mark = _mark(data[edge_type].get("edge_index"))
        if mark is None:
            return None
        edge_index[edge_type] = mark
    times: dict[str, _Mark | None] = {}
    if time_attr is not None:
        for node_type in data.node_types:
            value = data[node_type].get(time_attr)
            times[node_type] = mark = None if value is None else _mark(value)
            if value is not None and mark is None:
                return None
    return _Shape(
        node_types=tuple(data.node_types),
        edge_types=tuple(data.edge_types),
        num_nodes={node_type: data[node_type].num_nodes for node_type in data.node_types},
        edge_index=edge_index,
        times=times,
    )


def _still_matches(data: HeteroData, shape: _Shape, time_attr: str | None) -> bool:
    if tuple(data.node_types) != shape.node_types or tuple(data.edge_types) != shape.edge_types:
        return False
    for edge_type, mark in shape.edge_index.items():
        if not mark.is_now(data[edge_type].get("edge_index")):
            return False
    for node_type, count in shape.num_nodes.items():
        if data[node_type].num_nodes != count:
            return False
    for node_type, time_mark in shape.times.items():
        present = data[node_type].get(time_attr)
        if (present is not None) if time_mark is None else not time_mark.is_now(present):
            return False
    return True


def _remember(data: HeteroData, entry: _Entry, time_attr: str | None) -> None:
    ident = id(data)
    per_graph = _entries.get(ident)
    if per_graph is None:
        per_graph = _entries[ident] = {}
        weakref.finalize(data, _entries.pop, ident, None)
    per_graph[time_attr] = entry


def attach(data: HeteroData, graph: ConvertedGraph) -> None:
    """Records that ``graph`` is the converted form of ``data`` as it is now."""
    shape = _shape_of(data, graph.time_attr)
    if shape is not None:
        _remember(data, _Entry(graph, shape), graph.time_attr)


def graph_of(data: Any, time_attr: str | None = None) -> ConvertedGraph:
    """The converted form of ``data``: the one it was opened with, the conversion an earlier
    sampler made while the graph is unchanged since, or a new conversion."""
    if isinstance(data, ConvertedGraph):
        if data.time_attr != time_attr:
            raise ValueError(
                f"the converted graph was made with time_attr {data.time_attr!r}, "
                f"not {time_attr!r}"
            )
        return data
    if not isinstance(data, HeteroData) or not isinstance(time_attr, str | None):
        return convert(data, time_attr)  # raises the error naming what is wrong
    entry = _entries.get(id(data), {}).get(time_attr)
    if entry is not None and _still_matches(data, entry.shape, time_attr):
        graph = entry.converted()
        if graph is not None:
            return graph
    # Taken before converting: a change made meanwhile makes the next call convert anew.
    shape = _shape_of(data, time_attr)
    graph = convert(data, time_attr)
    if shape is not None:
        _remember(data, _Entry(weakref.ref(graph), shape), time_attr)
    return graph
