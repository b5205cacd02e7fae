"""A HeteroData graph in the form the sampler reads.

Per edge type, the adjacency is compressed by destination node (``colptr``, ``row``), and
within each destination's slice the sources are in non-decreasing order of their time when
the source type has times (ties keep the input order), which is what latest-k and time
windows need. Node timestamps become int64 arrays. All work is vectorised: sorting and
counting over whole arrays, loops over node and edge types only.
"""

from __future__ import annotations

import weakref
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


def _order_by_destination(dst: np.ndarray, src_time: np.ndarray | None, num_dst: int):
    """Stable order of the edges by destination, then by source time."""
    dst_t = torch.from_numpy(dst)
    if src_time is None or dst.size == 0:
        return torch.sort(dst_t, stable=True).indices.numpy()
    low, high = int(src_time.min()), int(src_time.max())
    span = high - low + 1
    if span > 0 and num_dst <= _INT64_MAX // span - 1:
        # One sort over a combined key; times are shifted to start at 0.
        key = dst_t * span + (torch.from_numpy(src_time) - low)
        return torch.sort(key, stable=True).indices.numpy()
    by_time = torch.sort(torch.from_numpy(src_time), stable=True).indices
    by_dst = torch.sort(dst_t[by_time], stable=True).indices
    return by_time[by_dst].numpy()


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


# Graphs opened from disk carry their converted form; it is used only while the graph's
# adjacency and times are the very tensors that were opened.
@dataclass(eq=False)
class _Attached:
    graph: ConvertedGraph
    edge_index: dict[EdgeType, torch.Tensor]
    times: dict[str, torch.Tensor]
    num_nodes: dict[str, int]


_attached: dict[int, _Attached] = {}


def attach(data: HeteroData, graph: ConvertedGraph) -> None:
    """Records that ``graph`` is the converted form of ``data`` as it is now."""
    edge_index = {et: data[et].edge_index for et in graph.edge_types}
    times = (
        {nt: data[nt][graph.time_attr] for nt in graph.node_time}
        if graph.time_attr is not None
        else {}
    )
    ident = id(data)
    _attached[ident] = _Attached(graph, edge_index, times, dict(graph.num_nodes))
    weakref.finalize(data, _attached.pop, ident, None)


def _still_matches(data: HeteroData, entry: _Attached, time_attr: str | None) -> bool:
    graph = entry.graph
    if graph.time_attr != time_attr:
        return False
    if tuple(data.node_types) != graph.node_types or tuple(data.edge_types) != graph.edge_types:
        return False
    for edge_type, tensor in entry.edge_index.items():
        if data[edge_type].get("edge_index") is not tensor:
            return False
    for node_type, count in entry.num_nodes.items():
        if data[node_type].num_nodes != count:
            return False
    if time_attr is not None:
        for node_type in graph.node_types:
            present = data[node_type].get(time_attr)
            if present is not entry.times.get(node_type):
                return False
    return True


def graph_of(data: Any, time_attr: str | None = None) -> ConvertedGraph:
    """The converted form of ``data``: the one it was opened with, or a new conversion."""
    if isinstance(data, ConvertedGraph):
        if data.time_attr != time_attr:
            raise ValueError(
                f"the converted graph was made with time_attr {data.time_attr!r}, "
                f"not {time_attr!r}"
            )
        return data
    entry = _attached.get(id(data))
    if entry is not None and _still_matches(data, entry, time_attr):
        return entry.graph
    return convert(data, time_attr)
