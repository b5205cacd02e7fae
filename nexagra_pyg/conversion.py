"""A Data or HeteroData graph in the form the sampler reads.

Per edge type, the adjacency is compressed by destination node (``colptr``, ``row``), and
within each destination's slice the edges are in non-decreasing order of their time (the
edge's own time when ``time_attr`` is an edge attribute, else the source node's), ties in
input order, which is what latest-k, time windows and the search for the seed time need.
``edge_id`` keeps, per position of ``row``, the edge's position in the graph's
``edge_index``, so sampled edges are reported by their original ids. Edge times and weights
are permuted alongside. A ``Data`` becomes one node type and one edge type
(:data:`HOMOGENEOUS_TYPE`, :data:`HOMOGENEOUS_EDGE_TYPE`). All work is vectorised numpy
(no torch threads): sorting and counting over whole arrays, loops over types only.
"""

from __future__ import annotations

import importlib
import threading
import weakref
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Any

import nexagra_parallel
import numpy as np
import torch
from torch_geometric.data import Data, FeatureStore, GraphStore, HeteroData

EdgeType = tuple[str, str, str]

_INT64_MAX = np.iinfo(np.int64).max

# The node type and edge type a Data graph is converted to.
HOMOGENEOUS_TYPE = "_N"
HOMOGENEOUS_EDGE_TYPE: EdgeType = (HOMOGENEOUS_TYPE, "_E", HOMOGENEOUS_TYPE)


def edge_type_key(edge_type: EdgeType) -> str:
    """The name the sampler gives an edge type: source, relation, destination joined by "__"."""
    return "__".join(edge_type)


@dataclass(eq=False)
class ConvertedGraph:
    """The sampler's view of a graph: node counts, time-sorted adjacency, times, weights.

    ``colptr[key]`` has ``num_nodes[dst] + 1`` entries; the sources of destination ``v``
    are ``row[key][colptr[key][v]:colptr[key][v + 1]]``. Aligned with ``row[key]``:
    ``edge_id[key]``, the position in the graph's ``edge_index`` of each edge (a key left
    out means the identity: the edges of an opened graph are numbered in its own order, see
    :meth:`edge_ids`), ``edge_time[key]`` when ``time_attr`` is an edge attribute
    (``time_level`` "edge"; node times are ``node_time``, level "node"), ``edge_weight[key]``
    (float64) with ``weight_attr``. ``col[key]``, when present, holds the destination of
    every position of ``row[key]`` (kept only for saving). ``directory`` is set for a graph
    opened from disk, with ``save_id``, the digest of the save it was opened from: pickling
    then records the directory and the save, not the arrays, and the receiving process maps
    the files again when it first reads them (raising :class:`nexagra_pyg.SavedGraphError`
    if the directory holds another save by then).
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
    edge_id: dict[str, np.ndarray] = field(default_factory=dict)
    edge_time: dict[str, np.ndarray] = field(default_factory=dict)
    edge_weight: dict[str, np.ndarray] = field(default_factory=dict)
    weight_attr: str | None = None
    is_hetero: bool = True
    time_level: str | None = None
    transposed: bool = False
    keys: tuple[str, ...] = field(init=False)

    def __post_init__(self) -> None:
        self.keys = tuple(edge_type_key(et) for et in self.edge_types)
        if self.time_level is None and self.time_attr is not None:
            self.time_level = "edge" if self.edge_time else "node"

    def edge_ids(self, key: str) -> np.ndarray:
        """``edge_id[key]``, or the identity when the graph numbers its edges in row order."""
        ids = self.edge_id.get(key)
        return np.arange(self.row[key].size, dtype=np.int64) if ids is None else ids

    def new_parallel_sampler(self) -> nexagra_parallel.Sampler:
        """A native sampler over these arrays (read in place; building it is cheap)."""
        return nexagra_parallel.Sampler(
            list(self.node_types),
            list(self.edge_types),
            self.colptr,
            self.row,
            node_time=self.node_time or None,
            edge_time=self.edge_time or None,
            edge_weight=self.edge_weight or None,
            edge_id=self.edge_id or None,
        )

    def __reduce__(self) -> Any:
        common = {
            "node_types": self.node_types,
            "edge_types": self.edge_types,
            "num_nodes": self.num_nodes,
            "time_attr": self.time_attr,
            "weight_attr": self.weight_attr,
            "is_hetero": self.is_hetero,
            "time_level": self.time_level,
            "transposed": self.transposed,
        }
        if self.directory is not None:
            outline = dict(common, directory=self.directory, save_id=self.save_id)
            return _outline, (outline,)
        state = dict(common, **{name: getattr(self, name) for name in _MAPPED})
        return _rebuild, (state,)

    def __getattr__(self, name: str) -> Any:
        # Called only for attributes not set: the arrays of a graph unpickled as its outline.
        state = self.__dict__
        if name not in _MAPPED or "_unmapped" not in state:
            raise AttributeError(name)
        from nexagra_pyg.saved_graph import reopen_converted

        opened = reopen_converted(state["directory"], state["save_id"], state["weight_attr"])
        for key in _MAPPED:
            state[key] = getattr(opened, key)
        del state["_unmapped"]
        return state[name]


# The arrays of an opened graph, mapped again on first use after unpickling.
_MAPPED = ("colptr", "row", "node_time", "edge_id", "edge_time", "edge_weight")


def _rebuild(state: dict[str, Any]) -> ConvertedGraph:
    return ConvertedGraph(**state)


def _outline(outline: dict[str, Any]) -> ConvertedGraph:
    """An opened graph without its arrays: they are mapped from the directory when first
    read, so that a directory that changed meanwhile fails the call that reads it."""
    graph = ConvertedGraph.__new__(ConvertedGraph)
    graph.__dict__.update(outline, _unmapped=True, col=None)
    graph.keys = tuple(edge_type_key(et) for et in graph.edge_types)
    return graph


def type_name(edge_type: EdgeType) -> str:
    return "(" + ", ".join(repr(part) for part in edge_type) + ")"


def is_remote(data: Any) -> bool:
    """Whether ``data`` is PyG's (FeatureStore, GraphStore) pair."""
    return (
        isinstance(data, list | tuple)
        and len(data) == 2
        and isinstance(data[0], FeatureStore)
        and isinstance(data[1], GraphStore)
    )


class AssertedValueError(ValueError, AssertionError):
    """Bad input that PyG's loaders refuse by a failed assertion: a ValueError naming the
    argument, and an AssertionError as PyG's."""


class MissingKeyError(ValueError, KeyError):
    """An attribute named by an argument is missing where PyG's lookup fails with a
    KeyError: a ValueError as well, its message not quoted."""

    def __str__(self) -> str:
        return str(self.args[0]) if self.args else ""


class ShapeIndexError(ValueError, IndexError):
    """A tensor argument with too few dimensions or rows, where PyG's indexing fails with
    an IndexError: a ValueError naming the argument as well."""


class NotAGraphError(TypeError, ValueError):
    """``data`` is not a graph: a TypeError, and a ValueError as PyG's."""


REMOTE_ERROR = (
    "remote FeatureStore/GraphStore backends are not supported: give a Data or HeteroData "
    "(held in memory or opened with nexagra_pyg.open_graph)"
)


class _Layout:
    """The stores of a Data or HeteroData by node type and edge type: a Data is one node
    type and one edge type, both its single store."""

    def __init__(self, data: Data | HeteroData) -> None:
        self.data = data
        self.is_hetero = isinstance(data, HeteroData)
        if self.is_hetero:
            self.node_types = tuple(data.node_types)
            self.edge_types = tuple(tuple(et) for et in data.edge_types)
        else:
            self.node_types = (HOMOGENEOUS_TYPE,)
            self.edge_types = (HOMOGENEOUS_EDGE_TYPE,)

    def node_store(self, node_type: str) -> Any:
        return self.data[node_type] if self.is_hetero else self.data

    def edge_store(self, edge_type: EdgeType) -> Any:
        return self.data[edge_type] if self.is_hetero else self.data

    def node_name(self, node_type: str) -> str:
        return f"node type '{node_type}'" if self.is_hetero else "the graph's nodes"

    def edge_name(self, edge_type: EdgeType) -> str:
        return f"edge type {type_name(edge_type)}" if self.is_hetero else "the graph's edges"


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
                f"edge types {type_name(keys[key])} and {type_name(edge_type)} have the same "
                f"name {key!r} once joined with '__'; rename one of them"
            )
        keys[key] = edge_type


def _num_nodes(layout: _Layout) -> dict[str, int]:
    counts: dict[str, int] = {}
    for node_type in layout.node_types:
        count = layout.node_store(node_type).num_nodes
        if count is None:
            if not layout.is_hetero:
                raise ValueError(
                    "the graph has no node count: give it node attributes or set " "data.num_nodes"
                )
            raise ValueError(
                f"node type '{node_type}' has no node count: give it node attributes "
                f"or set data['{node_type}'].num_nodes"
            )
        counts[node_type] = int(count)
    for edge_type in layout.edge_types:
        for end, node_type in (("source", edge_type[0]), ("destination", edge_type[2])):
            if node_type not in counts:
                raise ValueError(
                    f"edge type {type_name(edge_type)}: its {end} node type '{node_type}' "
                    "is not a node type of the graph"
                )
    return counts


def is_integer_tensor(value: Any) -> bool:
    if type(value) is torch.Tensor and value.dtype is torch.int64:
        return True
    return (
        isinstance(value, torch.Tensor)
        and not value.is_floating_point()
        and not value.is_complex()
        and value.dtype != torch.bool
    )


def is_plain_int64(value: Any, dim: int | None = None) -> bool:
    """Whether ``value`` is a plain (not a subclass) int64 CPU tensor, contiguous, without a
    gradient, of ``dim`` dimensions (None: at least one): one whose ``numpy()`` is a view of
    exactly its values."""
    return (
        type(value) is torch.Tensor
        and value.dtype is torch.int64
        and value.is_cpu
        and not value.requires_grad
        and (value.dim() > 0 if dim is None else value.dim() == dim)
        and value.is_contiguous()
    )


def to_int64_numpy(tensor: torch.Tensor) -> np.ndarray:
    """A contiguous int64 numpy view of an integer CPU tensor (a copy only when needed).

    Only for arrays used while the tensor is known to stay where it is: torch may move a
    tensor's storage (``share_memory_()``, pickling for another process) and free the
    memory such a view points at. Arrays kept beyond a call use :func:`owned_int64_numpy`.
    """
    if is_plain_int64(tensor):
        return tensor.numpy()  # the common case, with less work per call
    tensor = tensor.detach().cpu()
    if tensor.dtype != torch.int64:
        tensor = tensor.to(torch.int64)
    return np.ascontiguousarray(tensor.numpy())


def owned_int64_numpy(tensor: torch.Tensor) -> np.ndarray:
    """An int64 copy of an integer CPU tensor in memory that numpy owns, which no move of
    the tensor's storage can free."""
    return tensor.detach().cpu().numpy().astype(np.int64, order="C", copy=True)


def time_level(data: Data | HeteroData, time_attr: str | None) -> str | None:
    """ "node" or "edge": where ``time_attr`` lives, decided as PyG's NeighborSampler does."""
    if time_attr is None:
        return None
    if not isinstance(time_attr, str):
        raise TypeError(f"time_attr must be a string or None, not {type(time_attr).__name__}")
    neither = f"The time attribute '{time_attr}' is neither a node-level or edge-level attribute"
    if isinstance(data, Data):
        if time_attr not in data:
            raise MissingKeyError(neither)
        if data.is_node_attr(time_attr):
            return "node"
        if data.is_edge_attr(time_attr):
            return "edge"
        raise ValueError(neither)
    on_nodes = any(time_attr in store for store in data.node_stores)
    on_edges = any(time_attr in store for store in data.edge_stores)
    if on_nodes and on_edges:
        raise ValueError(
            f"The time attribute '{time_attr}' holds both node-level and edge-level information"
        )
    if not on_nodes and not on_edges:
        raise ValueError(neither)
    return "node" if on_nodes else "edge"


def _one_per(value: Any, label: str, what: str, count: int, per: str, integer: bool) -> None:
    """Checks that ``value`` is a 1-D tensor of ``count`` timestamps (integers) or weights."""
    if integer:
        fits, noun, kinds = is_integer_tensor(value), "timestamp", "an integer tensor"
    else:
        fits = isinstance(value, torch.Tensor) and not value.is_complex()
        fits = fits and value.dtype != torch.bool
        noun, kinds = "weight", "a real tensor"
    if not fits:
        kind = value.dtype if isinstance(value, torch.Tensor) else type(value).__name__
        raise TypeError(f"{label} of {what} is {kind}; {noun}s must be {kinds}")
    if value.dim() != 1 or value.numel() != count:
        raise ValueError(
            f"{label} of {what} has shape {tuple(value.shape)}; expected one {noun} per "
            f"{per}, ({count},)"
        )


def _integer_times(value: Any, time_attr: str, what: str, count: int, per: str) -> np.ndarray:
    _one_per(value, f"time_attr '{time_attr}'", what, count, per, integer=True)
    # Kept by the graph (and read by every sampler on it): a copy of its own.
    return owned_int64_numpy(value)


def _node_times(layout: _Layout, time_attr: str, num_nodes: dict[str, int]):
    node_time: dict[str, np.ndarray] = {}
    for node_type in layout.node_types:
        store = layout.node_store(node_type)
        if time_attr in store:
            node_time[node_type] = _integer_times(
                store[time_attr],
                time_attr,
                layout.node_name(node_type),
                num_nodes[node_type],
                "node",
            )
    return node_time


def edge_weights(value: Any, weight_attr: str, what: str, count: int) -> np.ndarray:
    _one_per(value, f"weight_attr '{weight_attr}'", what, count, "edge", integer=False)
    # Through torch's float64: numpy has no bfloat16.
    weights = np.array(value.detach().cpu().to(torch.float64).numpy(), order="C", copy=True)
    if not bool(np.isfinite(weights).all()):
        raise ValueError(
            f"weight_attr '{weight_attr}' of {what} holds a weight that is not "
            "finite (nan or infinity)"
        )
    if bool((weights < 0).any()):
        raise ValueError(f"weight_attr '{weight_attr}' of {what} holds a negative weight")
    return weights


def _edge_index(layout: _Layout, edge_type: EdgeType, num_nodes: dict[str, int]):
    store = layout.edge_store(edge_type)
    name = layout.edge_name(edge_type)
    edge_index = store["edge_index"] if "edge_index" in store else None
    if edge_index is None:
        for sparse in ("adj_t", "adj"):
            if sparse in store:
                raise TypeError(
                    f"{name} are given as a sparse '{sparse}' matrix, which nexagra_pyg does "
                    "not read: give them as edge_index"
                )
        # No edge_index: no edges, as PyG's samplers read such a store.
        empty = np.zeros(0, dtype=np.int64)
        return empty, empty.copy()
    if not is_integer_tensor(edge_index):
        kind = edge_index.dtype if isinstance(edge_index, torch.Tensor) else type(edge_index)
        raise TypeError(f"edge_index of {name} is {kind}; it must be an integer tensor")
    if edge_index.dim() != 2 or edge_index.size(0) != 2:
        raise ValueError(
            f"edge_index of {name} has shape {tuple(edge_index.shape)}; expected (2, num_edges)"
        )
    src = to_int64_numpy(edge_index[0])
    dst = to_int64_numpy(edge_index[1])
    for end, ids, node_type in (("source", src, edge_type[0]), ("destination", dst, edge_type[2])):
        check_ids(ids, node_type, num_nodes[node_type], f"{name}: {end}")
    return src, dst


def check_ids(ids: np.ndarray, node_type: str, count: int, what: str) -> None:
    """Raises IndexError naming ``what`` and the node type when an id is outside [0, count)."""
    if ids.size == 0:
        return
    if ids.dtype == np.int64 and int(ids.view(np.uint64).max()) < count:
        return  # one pass: a negative id is larger than any count as uint64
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


def _in_order(dst: np.ndarray, time: np.ndarray | None) -> bool:
    """Whether the edges are already ordered by destination, then time."""
    if dst.size < 2:
        return True
    steps = dst[1:] - dst[:-1]
    if bool((steps < 0).any()):
        return False
    if time is None:
        return True
    return not bool(((time[1:] < time[:-1]) & (steps == 0)).any())


def convert(
    data: Data | HeteroData,
    time_attr: str | None = None,
    weight_attr: str | None = None,
    *,
    keep_col: bool = False,
    is_sorted: bool = False,
    transposed: bool = False,
) -> ConvertedGraph:
    """Converts ``data`` to a :class:`ConvertedGraph` (vectorised, once).

    ``time_attr`` is a node or an edge attribute (decided as PyG does); ``weight_attr`` an
    edge attribute of the edge types to sample by weight. ``is_sorted``: the edges are
    already ordered by destination (and time); they are checked and sorted if not, so
    the hint only saves the sort. ``transposed``: every edge reversed, its type
    ``(dst, rel, src)``, for sampling along edges away from the seeds. Raises TypeError or
    ValueError naming the node type or edge type at fault, and IndexError for node ids
    outside their type.
    """
    if is_remote(data):
        raise TypeError(REMOTE_ERROR)
    if not isinstance(data, Data | HeteroData):
        raise NotAGraphError(
            f"expected a torch_geometric.data.Data or HeteroData, not {type(data).__name__}"
        )
    if weight_attr is not None and not isinstance(weight_attr, str):
        raise TypeError(f"weight_attr must be a string or None, not {type(weight_attr).__name__}")
    layout = _Layout(data)
    if layout.is_hetero:
        _check_names(data)
    num_nodes = _num_nodes(layout)
    level = time_level(data, time_attr)
    node_time = (
        _node_times(layout, time_attr, num_nodes)
        if level == "node" and time_attr is not None
        else {}
    )
    colptr: dict[str, np.ndarray] = {}
    row: dict[str, np.ndarray] = {}
    col: dict[str, np.ndarray] = {}
    edge_id: dict[str, np.ndarray] = {}
    edge_time: dict[str, np.ndarray] = {}
    edge_weight: dict[str, np.ndarray] = {}
    graph_types = []
    for edge_type in layout.edge_types:
        store = layout.edge_store(edge_type)
        src, dst = _edge_index(layout, edge_type, num_nodes)
        name = layout.edge_name(edge_type)
        if transposed:
            edge_type, src, dst = (edge_type[2], edge_type[1], edge_type[0]), dst, src
        graph_types.append(edge_type)
        key = edge_type_key(edge_type)
        num_dst = num_nodes[edge_type[2]]
        times = None
        if level == "edge" and time_attr is not None and time_attr in store:
            times = _integer_times(store[time_attr], time_attr, name, src.size, "edge")
        elif level == "node" and edge_type[0] in node_time:
            times = node_time[edge_type[0]][src]
        weights = None
        if weight_attr is not None and weight_attr in store:
            weights = edge_weights(store[weight_attr], weight_attr, name, src.size)
        if is_sorted and _in_order(dst, times):
            order = np.arange(src.size, dtype=np.int64)
            row[key] = np.ascontiguousarray(src)
        else:
            order = _order_by_destination(dst, times, num_dst)
            row[key] = np.ascontiguousarray(src[order])
        edge_id[key] = order
        pointers = np.zeros(num_dst + 1, dtype=np.int64)
        np.cumsum(np.bincount(dst, minlength=num_dst), out=pointers[1:])
        colptr[key] = pointers
        if level == "edge" and times is not None:
            edge_time[key] = np.ascontiguousarray(times[order])
        if weights is not None:
            edge_weight[key] = np.ascontiguousarray(weights[order])
        if keep_col:
            col[key] = np.ascontiguousarray(dst[order])
    if weight_attr is not None and not edge_weight:
        missing = MissingKeyError if not layout.is_hetero else ValueError
        raise missing(f"weight_attr '{weight_attr}' is not an attribute of any edge type")
    return ConvertedGraph(
        node_types=layout.node_types,
        edge_types=tuple(graph_types),
        num_nodes=num_nodes,
        colptr=colptr,
        row=row,
        node_time=node_time,
        time_attr=time_attr,
        col=col if keep_col else None,
        edge_id=edge_id,
        edge_time=edge_time,
        edge_weight=edge_weight,
        weight_attr=weight_attr,
        is_hetero=layout.is_hetero,
        time_level=level,
        transposed=transposed,
    )


# One conversion per graph. A graph opened from disk carries its converted form; a graph
# converted here keeps its conversion for as long as something else (a sampler) holds it.
# Either is reused only while the graph's node and edge types, node counts, adjacency, time
# and weight tensors are the very objects that were converted, unchanged in place (torch
# counts in-place writes in a tensor's version) and at the same address (``share_memory_()``
# moves a tensor's storage, and the conversion may read times in place). Everything is held
# weakly: the cache keeps no graph, no tensor and no conversion of a graph alive.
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


_ABSENT = object()
# The settings a conversion is made for: (time_attr, weight_attr, transposed).
_Settings = tuple[str | None, str | None, bool]


def _read_values(data: Data | HeteroData, settings: _Settings) -> dict[tuple, Any]:
    """Every value a conversion reads, by (what, type): the adjacency, and the time and
    weight attributes of every store (``_ABSENT`` where a store has none)."""
    time_attr, weight_attr, _ = settings
    layout = _Layout(data)
    values: dict[tuple, Any] = {}
    for edge_type in layout.edge_types:
        store = layout.edge_store(edge_type)
        values["edge_index", edge_type] = store.get("edge_index")
        if time_attr is not None:
            values["edge time", edge_type] = store.get(time_attr, _ABSENT)
        if weight_attr is not None:
            values["weight", edge_type] = store.get(weight_attr, _ABSENT)
    if time_attr is not None:
        for node_type in layout.node_types:
            values["node time", node_type] = layout.node_store(node_type).get(time_attr, _ABSENT)
    return values


@dataclass(eq=False)
class _Shape:
    """What a conversion of a graph depends on, as it was when it was converted."""

    node_types: tuple[str, ...]
    edge_types: tuple[EdgeType, ...]
    num_nodes: dict[str, Any]
    marks: dict[tuple, _Mark | None]  # None: the value was absent


@dataclass(eq=False)
class _Entry:
    # The converted form of an opened graph, or a weak reference to a conversion made here.
    graph: ConvertedGraph | weakref.ReferenceType[ConvertedGraph]
    shape: _Shape

    def converted(self) -> ConvertedGraph | None:
        return self.graph() if isinstance(self.graph, weakref.ReferenceType) else self.graph


# id(data) -> (time_attr, weight_attr) -> entry; a graph's entries go when the graph does.
_entries: dict[int, dict[_Settings, _Entry]] = {}


def _node_counts(layout: _Layout) -> dict[str, Any]:
    return {t: layout.node_store(t).num_nodes for t in layout.node_types}


def _shape_of(data: Data | HeteroData, settings: _Settings) -> _Shape | None:
    """``data`` as it is now; None when something in it cannot be told apart later."""
    marks: dict[tuple, _Mark | None] = {}
    for name, value in _read_values(data, settings).items():
        if value is _ABSENT:
            marks[name] = None
            continue
        mark = _mark(value)
        if mark is None:
            return None
        marks[name] = mark
    layout = _Layout(data)
    return _Shape(layout.node_types, layout.edge_types, _node_counts(layout), marks)


def _still_matches(data: Data | HeteroData, shape: _Shape, settings: _Settings) -> bool:
    layout = _Layout(data)
    if layout.node_types != shape.node_types or layout.edge_types != shape.edge_types:
        return False
    values = _read_values(data, settings)
    if values.keys() != shape.marks.keys():
        return False
    for name, mark in shape.marks.items():
        value = values[name]
        if (value is not _ABSENT) if mark is None else not mark.is_now(value):
            return False
    return _node_counts(layout) == shape.num_nodes


def _remember(data: Data | HeteroData, entry: _Entry, settings: _Settings) -> None:
    ident = id(data)
    per_graph = _entries.get(ident)
    if per_graph is None:
        per_graph = _entries[ident] = {}
        weakref.finalize(data, _entries.pop, ident, None)
    per_graph[settings] = entry


def attach(data: Data | HeteroData, graph: ConvertedGraph) -> None:
    """Records that ``graph`` is the converted form of ``data`` as it is now."""
    settings = (graph.time_attr, graph.weight_attr, graph.transposed)
    shape = _shape_of(data, settings)
    if shape is not None:
        _remember(data, _Entry(graph, shape), settings)


def _known(data: Data | HeteroData, settings: _Settings) -> ConvertedGraph | None:
    entry = _entries.get(id(data), {}).get(settings)
    if entry is not None and _still_matches(data, entry.shape, settings):
        return entry.converted()
    return None


def graph_of(
    data: Any,
    time_attr: str | None = None,
    weight_attr: str | None = None,
    *,
    is_sorted: bool = False,
    transposed: bool = False,
) -> ConvertedGraph:
    """The converted form of ``data`` for ``time_attr``, ``weight_attr`` and ``transposed``
    (see :func:`convert`): the one it was opened with, the conversion an earlier sampler
    made while the graph is unchanged since, or a new conversion."""
    if isinstance(data, ConvertedGraph):
        for name, made, asked in (
            ("time_attr", data.time_attr, time_attr),
            ("weight_attr", data.weight_attr, weight_attr),
            ("transposed", data.transposed, transposed),
        ):
            if made != asked:
                raise ValueError(
                    f"the converted graph was made with {name} {made!r}, not {asked!r}"
                )
        return data
    if (
        not isinstance(data, Data | HeteroData)
        or not isinstance(time_attr, str | None)
        or not isinstance(weight_attr, str | None)
    ):
        return convert(data, time_attr, weight_attr)  # raises the error naming what is wrong
    settings = (time_attr, weight_attr, bool(transposed))
    graph = _known(data, settings)
    if graph is not None:
        return graph
    if weight_attr is not None and not transposed:
        opened = _known(data, (time_attr, None, False))
        if opened is not None and opened.directory is not None:
            from nexagra_pyg.saved_graph import with_weights

            graph = with_weights(opened, data, weight_attr)
            attach(data, graph)
            return graph
    # Taken before converting: a change made meanwhile makes the next call convert anew.
    shape = _shape_of(data, settings)
    graph = convert(data, time_attr, weight_attr, is_sorted=is_sorted, transposed=transposed)
    if shape is not None:
        _remember(data, _Entry(weakref.ref(graph), shape), settings)
    return graph
