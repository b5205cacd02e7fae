"""A PyG sampler that draws with ``nexagra.NeighborSampler``.

Random choices (fan-out along an edge type whose source type has no times) are made by a
fresh module sampler per batch, whose 32-bit seed is derived from the sampler's ``seed``,
the current epoch and the batch itself (its input node type, seed ids and seed times): the
draws of a batch depend neither on which loader worker draws it nor on how many workers
there are. When nothing is random (latest-k, all neighbours, time windows) the result does
not depend on the generator at all, and each process reuses one module sampler, which keeps
its working buffers between calls. Building a module sampler reads the graph arrays in place
and takes microseconds; none is ever pickled: the graph arrays travel to the workers
(inherited on fork, or re-opened from their directory for a saved graph) and every worker
builds its own.
"""

from __future__ import annotations

import hashlib
import os
from collections.abc import Mapping, Sequence
from typing import Any

import numpy as np
import torch
from torch_geometric.sampler import (
    BaseSampler,
    EdgeSamplerInput,
    HeteroSamplerOutput,
    NodeSamplerInput,
)

from nexagra_pyg.conversion import (
    ConvertedGraph,
    EdgeType,
    check_ids,
    edge_type_key,
    graph_of,
    is_integer_tensor,
    to_int64_numpy,
)

_EMPTY = np.zeros(0, dtype=np.int64)


def int_bytes(value: int) -> bytes:
    """Any Python int as bytes, one to one (its length, then its two's complement): what the
    draws hash, with no limit on the number of digits."""
    size = value.bit_length() // 8 + 1
    return size.to_bytes(8, "little") + value.to_bytes(size, "little", signed=True)


def epoch_key(epoch: int) -> bytes:
    """The 16 bytes that stand for an epoch in the draws: a digest, so that an epoch of any
    size fits the fixed shared-memory slot of loader workers."""
    return hashlib.blake2b(int_bytes(epoch), digest_size=16, person=b"nexagra_epoch").digest()


def _is_int(value: Any) -> bool:
    return isinstance(value, int | np.integer) and not isinstance(value, bool | np.bool_)


def _name(edge_type: EdgeType) -> str:
    return "(" + ", ".join(repr(part) for part in edge_type) + ")"


def _edge_type_of(key: Any, graph: ConvertedGraph, what: str) -> EdgeType:
    edge_type = tuple(key) if isinstance(key, list | tuple) else key
    if edge_type not in graph.edge_types:
        known = ", ".join(_name(et) for et in graph.edge_types) or "none"
        raise KeyError(f"{what} names {key!r}, which is not an edge type of the graph ({known})")
    return edge_type


def _fanout_list(value: Any, edge_type: EdgeType) -> list[int]:
    if isinstance(value, torch.Tensor | np.ndarray):
        value = value.tolist()
    if not isinstance(value, Sequence) or isinstance(value, str | bytes):
        raise TypeError(
            f"num_neighbors of edge type {_name(edge_type)} must be a list of integers "
            f"(one fan-out per hop), not {type(value).__name__}"
        )
    for hop, count in enumerate(value):
        if not _is_int(count):
            raise TypeError(
                f"num_neighbors of edge type {_name(edge_type)}, hop {hop}: {count!r} "
                "is not an integer"
            )
    return [int(count) for count in value]


def _window_list(value: Any, edge_type: EdgeType) -> list[list[int | None]]:
    if not isinstance(value, Sequence) or isinstance(value, str | bytes):
        raise TypeError(
            f"time_windows of edge type {_name(edge_type)} must be a list of "
            f"(lower, upper) pairs, one per hop, not {type(value).__name__}"
        )
    windows: list[list[int | None]] = []
    for hop, pair in enumerate(value):
        if not isinstance(pair, Sequence) or isinstance(pair, str | bytes) or len(pair) != 2:
            raise ValueError(
                f"time_windows of edge type {_name(edge_type)}, hop {hop}: {pair!r} "
                "is not a (lower, upper) pair"
            )
        lower, upper = pair
        if not (lower is None or _is_int(lower)) or not _is_int(upper):
            raise TypeError(
                f"time_windows of edge type {_name(edge_type)}, hop {hop}: {pair!r} must hold "
                "integers (lower may be None)"
            )
        windows.append([None if lower is None else int(lower), int(upper)])
    return windows


class NeighborSampler(BaseSampler):
    """Per-seed (disjoint) neighbour sampling of a HeteroData graph with nexagra.

    ``num_neighbors``: a list of fan-outs per hop for every edge type not in
    ``time_windows``, or a dict from edge type to such a list (-1 takes all, 0 none).
    ``time_attr``: the node attribute holding integer timestamps; with it every seed
    samples the latest neighbours not later than its time, in every hop. ``time_windows``:
    a dict from edge type to one ``(lower, upper)`` window per hop, relative to the seed's
    time: neighbours with time in ``(t + lower, t + upper]``, ``lower`` may be None. An edge
    type is in exactly one of the two. Hops beyond the end of an edge type's list take
    nothing along it. ``seed``: any Python int.

    ``data`` is a HeteroData (converted here, once), a graph from
    :func:`nexagra_pyg.open_graph`, whose converted form is reused, or a
    :class:`nexagra_pyg.ConvertedGraph`.

    Random draws depend on ``seed``, the epoch (:meth:`set_epoch`, any Python int, 0 until
    it is called) and the batch, never on the worker that draws it; with loader workers that
    outlive an epoch (``persistent_workers=True``) call :meth:`share_epoch` before the first
    iteration.
    """

    def __init__(
        self,
        data: Any,
        num_neighbors: Sequence[int] | Mapping[EdgeType, Sequence[int]],
        time_attr: str | None = None,
        time_windows: Mapping[EdgeType, Sequence[tuple[int | None, int]]] | None = None,
        seed: int = 0,
    ) -> None:
        if not _is_int(seed):
            raise TypeError(f"seed must be an integer, not {type(seed).__name__}")
        self.graph = graph_of(data, time_attr)
        self.time_attr = time_attr
        self.seed = int(seed)
        parsed = self._parse(num_neighbors, time_windows)
        self._fanouts, self._windows, self.num_hops, self.draws_at_random = parsed
        self._epoch = 0
        self._epoch_key = epoch_key(0)
        self._shared_epoch: torch.Tensor | None = None
        self._reused: tuple[int, Any] | None = None

    def _parse(self, num_neighbors: Any, time_windows: Any):
        graph = self.graph
        windows: dict[EdgeType, list[list[int | None]]] = {}
        if time_windows is not None:
            if not isinstance(time_windows, Mapping):
                raise TypeError(
                    "time_windows must be a dict from edge type to (lower, upper) windows, "
                    f"not {type(time_windows).__name__}"
                )
            for key, value in time_windows.items():
                edge_type = _edge_type_of(key, graph, "time_windows")
                if edge_type[0] not in graph.node_time:
                    raise ValueError(
                        f"time_windows has edge type {_name(edge_type)}, but its source node "
                        f"type '{edge_type[0]}' has no times (time_attr {self.time_attr!r})"
                    )
                windows[edge_type] = _window_list(value, edge_type)
        fanouts: dict[EdgeType, list[int]] = {}
        if isinstance(num_neighbors, Mapping):
            for key, value in num_neighbors.items():
                edge_type = _edge_type_of(key, graph, "num_neighbors")
                if edge_type in windows:
                    raise ValueError(
                        f"edge type {_name(edge_type)} is in both num_neighbors and "
                        "time_windows; give it in one of them"
                    )
                fanouts[edge_type] = _fanout_list(value, edge_type)
            for edge_type in graph.edge_types:
                if edge_type not in fanouts and edge_type not in windows:
                    raise ValueError(
                        f"edge type {_name(edge_type)} is in neither num_neighbors nor "
                        "time_windows"
                    )
        else:
            for edge_type in graph.edge_types:
                if edge_type not in windows:
                    fanouts[edge_type] = _fanout_list(num_neighbors, edge_type)
        lengths = [len(v) for v in fanouts.values()] + [len(v) for v in windows.values()]
        num_hops = max(lengths, default=0)
        # Equal lengths: a missing fan-out takes nothing, a missing window is empty, (t, t].
        fanout_arrays = {
            edge_type_key(et): np.array(v + [0] * (num_hops - len(v)), dtype=np.int64)
            for et, v in fanouts.items()
        }
        window_lists = {
            edge_type_key(et): v + [[0, 0]] * (num_hops - len(v)) for et, v in windows.items()
        }
        # Random picks happen only in fan-out mode along edge types without source times.
        at_random = any(
            et[0] not in graph.node_time and any(k > 0 for k in v) for et, v in fanouts.items()
        )
        return fanout_arrays, window_lists, num_hops, at_random

    @property
    def epoch(self) -> int:
        """The epoch last given to :meth:`set_epoch` in this process. Loader workers draw
        with the epoch of their process, or with the shared one after :meth:`share_epoch`."""
        return self._epoch

    @property
    def epoch_key(self) -> bytes:
        """The digest of the epoch the draws use (:func:`epoch_key`), from shared memory
        after :meth:`share_epoch`."""
        if self._shared_epoch is not None:
            return self._shared_epoch.numpy().tobytes()
        return self._epoch_key

    def set_epoch(self, epoch: int) -> None:
        """Sets the epoch that, with ``seed`` and the batch, determines the random draws."""
        if not _is_int(epoch):
            raise TypeError(f"epoch must be an integer, not {type(epoch).__name__}")
        epoch = int(epoch)
        key = epoch_key(epoch)
        if self._shared_epoch is not None:
            self._shared_epoch.copy_(torch.frombuffer(bytearray(key), dtype=torch.uint8))
        self._epoch, self._epoch_key = epoch, key

    def share_epoch(self) -> None:
        """Keeps the epoch in shared memory, so that loader workers started before a later
        :meth:`set_epoch` (``persistent_workers=True``) see it. Call it before the first
        iteration (and :meth:`set_epoch` between iterations, not during one);
        :class:`nexagra_pyg.NeighborLoader` does so for persistent workers. It costs one
        shared-memory segment (and file descriptor) per sampler."""
        if self._shared_epoch is None:
            key = torch.frombuffer(bytearray(self._epoch_key), dtype=torch.uint8)
            self._shared_epoch = key.clone().share_memory_()

    def batch_seed(self, input_type: str, nodes: np.ndarray, times: np.ndarray | None) -> int:
        """The module sampler's 32-bit seed for one batch."""
        name = input_type.encode("utf-8", "surrogatepass")
        digest = hashlib.blake2b(digest_size=4, person=b"nexagra_pyg")
        digest.update(int_bytes(self.seed))
        digest.update(self.epoch_key)
        digest.update(int_bytes(len(name)) + name)
        digest.update(int_bytes(nodes.size))
        digest.update(nodes.tobytes())
        if times is not None:
            digest.update(times.tobytes())
        value = int.from_bytes(digest.digest(), "little")
        return value - (1 << 32) if value >= 1 << 31 else value

    def _seed_arrays(self, inputs: NodeSamplerInput):
        graph = self.graph
        input_type = inputs.input_type
        if input_type is None:
            raise ValueError(
                "input nodes have no node type: give them as (node type, ids) of a HeteroData"
            )
        if input_type not in graph.num_nodes:
            raise KeyError(f"input node type '{input_type}' is not a node type of the graph")
        if not is_integer_tensor(inputs.node) or inputs.node.dim() != 1:
            raise TypeError(
                f"input nodes of '{input_type}' must be a 1-D integer tensor of node ids"
            )
        nodes = to_int64_numpy(inputs.node)
        check_ids(nodes, input_type, graph.num_nodes[input_type], "input node")
        times = None
        if inputs.time is not None:
            if self.time_attr is None:
                raise ValueError("input_time is given, but the sampler has no time_attr")
            if not is_integer_tensor(inputs.time) or inputs.time.dim() != 1:
                raise TypeError("input_time must be a 1-D integer tensor")
            times = to_int64_numpy(inputs.time)
            if times.size != nodes.size:
                raise ValueError(
                    f"input_time has {times.size} entries for {nodes.size} input nodes"
                )
        elif self.time_attr is not None and input_type not in graph.node_time:
            raise ValueError(
                f"input node type '{input_type}' has no '{self.time_attr}' attribute, so its "
                "seeds have no times: give input_time"
            )
        return input_type, nodes, times

    def _module_sampler(self, input_type: str, nodes: np.ndarray, times: np.ndarray | None):
        if self.draws_at_random:
            return self.graph.new_sampler(self.batch_seed(input_type, nodes, times))
        pid = os.getpid()
        if self._reused is None or self._reused[0] != pid:
            self._reused = (pid, self.graph.new_sampler(0))
        return self._reused[1]

    def __getstate__(self) -> dict[str, Any]:
        state = self.__dict__.copy()
        state["_reused"] = None  # a module sampler is rebuilt, never pickled
        return state

    def sample_from_nodes(self, index: NodeSamplerInput, **kwargs: Any) -> HeteroSamplerOutput:
        """Samples one disjoint subgraph per seed node; see the class documentation."""
        input_type, nodes, times = self._seed_arrays(index)
        graph = self.graph
        sampler = self._module_sampler(input_type, nodes, times)
        rows, cols, node_ids, batches, hop_nodes, hop_edges = sampler.sample(
            self._fanouts,
            self._windows,
            input_type,
            nodes,
            _EMPTY if times is None else times,
        )
        from_numpy = torch.from_numpy
        input_id = index.input_id
        if input_id is None:
            input_id = torch.arange(nodes.size)
        edges = tuple(zip(graph.edge_types, graph.keys, strict=True))
        return HeteroSamplerOutput(
            node={nt: from_numpy(node_ids[nt]) for nt in graph.node_types},
            row={et: from_numpy(rows[key]) for et, key in edges},
            col={et: from_numpy(cols[key]) for et, key in edges},
            edge={et: None for et in graph.edge_types},
            batch={nt: from_numpy(batches[nt]) for nt in graph.node_types},
            num_sampled_nodes={nt: hop_nodes[nt].tolist() for nt in graph.node_types},
            num_sampled_edges={et: hop_edges[key].tolist() for et, key in edges},
            metadata=(input_id, index.time),
        )

    def sample_from_edges(self, index: EdgeSamplerInput, neg_sampling: Any = None) -> Any:
        raise NotImplementedError(
            "nexagra_pyg.NeighborSampler samples from seed nodes only (link-level sampling "
            "is not supported)"
        )
