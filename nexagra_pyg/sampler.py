"""PyG's ``NeighborSampler`` drawing with ``nexagra_parallel.Sampler``.

Every call names its draws by a 64-bit seed (:meth:`NeighborSampler.call_seed`): with an
epoch key, a digest of the key and the call's own bytes (the seed types, ids and times),
so the draws of a batch depend neither on the loader worker that draws it, nor on the
number of workers or threads, nor on the order of the batches; without a key (``seed``
None and no :meth:`NeighborSampler.set_epoch`), one draw from torch's global generator.
With a key, a call that draws nothing at random (latest-k, every neighbour or none) skips
the digest: its seed names no draw. The native sampler reads the converted arrays in
place; each process builds its own (it is never pickled: the arrays travel to the workers,
inherited on fork or mapped again from their directory for a saved graph).
"""

from __future__ import annotations

import hashlib
import os
import threading
import warnings
from collections.abc import Callable, Mapping, Sequence
from typing import Any

import numpy as np
import torch
from torch_geometric.sampler import (
    BaseSampler,
    EdgeSamplerInput,
    HeteroSamplerOutput,
    NegativeSampling,
    NodeSamplerInput,
    SamplerOutput,
)
from torch_geometric.sampler.base import DataType, NumNeighbors, SubgraphType

from nexagra_pyg.conversion import (
    HOMOGENEOUS_TYPE,
    REMOTE_ERROR,
    ConvertedGraph,
    EdgeType,
    check_ids,
    edge_type_key,
    graph_of,
    is_integer_tensor,
    is_remote,
    to_int64_numpy,
    type_name,
)
from nexagra_pyg.link_sampling import edge_sample

_UINT64 = (1 << 64) - 1
_TEMPORAL_STRATEGIES = ("uniform", "last")


def int_bytes(value: int) -> bytes:
    """Any Python int as bytes, one to one (its length, then its two's complement): what the
    draws hash, with no limit on the number of digits."""
    size = value.bit_length() // 8 + 1
    return size.to_bytes(8, "little") + value.to_bytes(size, "little", signed=True)


def seeded_epoch_key(seed: int, epoch: int) -> bytes:
    """The 16 bytes that stand for (seed, epoch) in the draws: a digest, so that a seed and
    an epoch of any size fit the fixed shared-memory slot of loader workers."""
    digest = hashlib.blake2b(digest_size=16, person=b"nexagra_epoch")
    digest.update(int_bytes(seed))
    digest.update(int_bytes(epoch))
    return digest.digest()


def _is_int(value: Any) -> bool:
    return isinstance(value, int | np.integer) and not isinstance(value, bool | np.bool_)


def _reversed(edge_type: EdgeType) -> EdgeType:
    return (edge_type[2], edge_type[1], edge_type[0])


def _edge_type_of(key: Any, graph: ConvertedGraph, what: str) -> EdgeType:
    """The graph's edge type a key of the caller names (for a transposed graph, the
    reverse of the edge type named)."""
    edge_type = getattr(key, "edge_type", None)  # PyG's EdgeTypeStr
    if edge_type is None:
        if isinstance(key, str) and "__" in key:  # a name such as EdgeTypeStr gives
            edge_type = tuple(key.split("__"))
        else:
            edge_type = tuple(key) if isinstance(key, list | tuple) else key
    if isinstance(edge_type, tuple) and len(edge_type) == 2:
        edge_type = (edge_type[0], "to", edge_type[1])  # PyG's default relation
    if graph.transposed and isinstance(edge_type, tuple) and len(edge_type) == 3:
        edge_type = _reversed(edge_type)
    if edge_type not in graph.edge_types:
        types = [_reversed(et) for et in graph.edge_types] if graph.transposed else graph.edge_types
        known = ", ".join(type_name(et) for et in types) or "none"
        raise ValueError(f"{what} names {key!r}, which is not an edge type of the graph ({known})")
    return edge_type


def _fanout_list(value: Any, edge_type: EdgeType | None) -> list[int]:
    where = (
        "num_neighbors"
        if edge_type is None
        else f"num_neighbors of edge type {type_name(edge_type)}"
    )
    if isinstance(value, torch.Tensor | np.ndarray):
        value = value.tolist()
    if not isinstance(value, Sequence) or isinstance(value, str | bytes):
        raise TypeError(
            f"{where} must be a list of integers (one fan-out per hop), "
            f"not {type(value).__name__}"
        )
    for hop, count in enumerate(value):
        if not _is_int(count):
            raise TypeError(f"{where}, hop {hop}: {count!r} is not an integer")
    return [int(count) for count in value]


def _window_list(value: Any, edge_type: EdgeType) -> list[list[int | None]]:
    if not isinstance(value, Sequence) or isinstance(value, str | bytes):
        raise TypeError(
            f"time_windows of edge type {type_name(edge_type)} must be a list of "
            f"(lower, upper) pairs, one per hop, not {type(value).__name__}"
        )
    windows: list[list[int | None]] = []
    for hop, pair in enumerate(value):
        if not isinstance(pair, Sequence) or isinstance(pair, str | bytes) or len(pair) != 2:
            raise ValueError(
                f"time_windows of edge type {type_name(edge_type)}, hop {hop}: {pair!r} "
                "is not a (lower, upper) pair"
            )
        lower, upper = pair
        if not (lower is None or _is_int(lower)) or not _is_int(upper):
            raise TypeError(
                f"time_windows of edge type {type_name(edge_type)}, hop {hop}: {pair!r} must hold "
                "integers (lower may be None)"
            )
        windows.append([None if lower is None else int(lower), int(upper)])
    return windows


def _type_bytes(name: str) -> bytes:
    return name.encode("utf-8", "surrogatepass")


def _edge_tensors(row: np.ndarray, col: np.ndarray) -> tuple[torch.Tensor, torch.Tensor]:
    """The sampled edges' ends as tensors. The native sampler returns them as the two halves
    of one (2, count) array: they stay halves of one tensor, which a batch takes as its
    ``edge_index`` without a copy."""
    pairs = row.base
    if (
        isinstance(pairs, np.ndarray)
        and pairs is col.base
        and pairs.shape == (2, row.size)
        and pairs.flags.c_contiguous
    ):
        first, second = torch.from_numpy(pairs)
        if (
            torch.from_numpy(row).data_ptr() == first.data_ptr()
            and torch.from_numpy(col).data_ptr() == second.data_ptr()
        ):
            return first, second
    return torch.from_numpy(row), torch.from_numpy(col)


def _keep_repeated_seeds(result: dict[str, Any], seeds: dict[str, np.ndarray], graph) -> dict:
    """A shared call lists every seed, repeats included, first, as PyG's loaders expect
    (the first ``batch_size`` nodes are the inputs): the sampler lists a repeated seed once,
    so its later nodes move up and every edge to a repeated seed goes to its first place."""
    moved: dict[str, np.ndarray] = {}
    node = dict(result["node"])
    counts = dict(result["num_sampled_nodes"])
    for node_type, ids in seeds.items():
        unique = int(counts[node_type][0])
        if unique == ids.size:
            continue
        _, first = np.unique(result["seed_index"][node_type], return_index=True)
        old = node[node_type]
        shift = ids.size - unique
        moved[node_type] = np.concatenate([first, np.arange(unique, old.size) + shift])
        node[node_type] = np.concatenate([ids, old[unique:]])
        counts[node_type] = counts[node_type].copy()
        counts[node_type][0] = ids.size
    if not moved:
        return result
    row, col = dict(result["row"]), dict(result["col"])
    for (src, _, dst), key in zip(graph.edge_types, graph.keys, strict=True):
        if src in moved:
            row[key] = moved[src][row[key]]
        if dst in moved:
            col[key] = moved[dst][col[key]]
    return dict(result, node=node, row=row, col=col, num_sampled_nodes=counts)


# Per thread: what is told the node ids of the next output, as soon as they are known.
_node_listener = threading.local()


class listening_for_nodes:  # noqa: N801 - used as a function
    """Within it, the next output of a :class:`NeighborSampler` on this thread calls
    ``listener`` with its ``node`` (a tensor, or per node type a dict) before the rest of
    the output is made (the loader starts gathering the batch's node attributes then). A
    class: it is entered once per batch, with less work than a generator's."""

    __slots__ = ("listener",)

    def __init__(self, listener: Callable[[Any], None]) -> None:
        self.listener = listener

    def __enter__(self) -> None:
        _node_listener.value = self.listener

    def __exit__(self, *exc: object) -> None:
        _node_listener.value = None


def native_threads(sampler: Any) -> Any:
    """The ``nexagra_parallel.Sampler`` a :class:`NeighborSampler` sampled with in this
    process (its pool's threads, awake right after a call, gather the batch's rows), or
    None."""
    native = getattr(sampler, "_native", None) if isinstance(sampler, NeighborSampler) else None
    return native[1] if native is not None and native[0] == os.getpid() else None


def _tell_nodes(node: Any) -> None:
    listener = getattr(_node_listener, "value", None)
    if listener is not None:
        _node_listener.value = None  # one output only
        listener(node)


class NeighborSampler(BaseSampler):
    """PyG 2.8's ``torch_geometric.sampler.NeighborSampler``, drawing with nexagra.

    Same arguments, defaults and outputs (``SamplerOutput`` for a Data,
    ``HeteroSamplerOutput`` for a HeteroData; ``edge`` holds the original edge ids, so
    :attr:`edge_permutation` holds no permutation). ``data`` may also be a graph opened with
    :func:`nexagra_pyg.open_graph` or a :class:`nexagra_pyg.ConvertedGraph`.

    - ``temporal_strategy``: "uniform" (k uniformly among the neighbours not later than the
      seed time) or "last" (the k latest); with times, "last" takes the latest whatever
      ``replace`` and ``weight_attr`` say. ``time_attr`` is a node or an edge attribute;
      seeds without an input time use their own node time (node times only).
    - ``time_windows``: per edge type one ``(lower, upper)`` window per hop relative to the
      seed time, the neighbours with time in ``(t + lower, t + upper]`` (``lower`` may be
      None); such an edge type is left out of ``num_neighbors``. For a Data, the list of
      windows itself (``num_neighbors`` then ``[]``).
    - ``seed``: any Python int; with it the draws depend on (``seed``, epoch, the call) only.
      ``num_threads``: threads per disjoint call (the result is the same for every value).
    - ``share_memory`` is accepted and has no effect: the arrays are numpy's, inherited by
      forked workers. ``is_sorted`` only saves the sort when the edges are in order.

    Random draws follow :meth:`set_epoch` (any Python int; 0 until it is called when
    ``seed`` is given); with loader workers that outlive an epoch
    (``persistent_workers=True``) call :meth:`share_epoch` before the first iteration.
    """

    def __init__(
        self,
        data: Any,
        num_neighbors: NumNeighbors | Sequence[int] | Mapping[Any, Sequence[int]],
        subgraph_type: SubgraphType | str = "directional",
        replace: bool = False,
        disjoint: bool = False,
        temporal_strategy: str = "uniform",
        time_attr: str | None = None,
        weight_attr: str | None = None,
        is_sorted: bool = False,
        share_memory: bool = False,
        directed: bool = True,
        sample_direction: str = "forward",
        *,
        time_windows: Mapping[Any, Sequence[tuple[int | None, int]]] | None = None,
        seed: int | None = None,
        num_threads: int = 1,
    ) -> None:
        if is_remote(data):
            raise TypeError(REMOTE_ERROR)
        if not directed:
            subgraph_type = SubgraphType.induced
            warnings.warn(
                f"The usage of the 'directed' argument in '{self.__class__.__name__}' is "
                "deprecated. Use `subgraph_type='induced'` instead.",
                stacklevel=2,
            )
        if sample_direction not in ("forward", "backward"):
            raise ValueError(
                f"sample_direction must be 'forward' or 'backward', not {sample_direction!r}"
            )
        if sample_direction == "backward" and (time_attr is not None or time_windows):
            raise NotImplementedError("Temporal Sampling not yet supported for backward sampling")
        if seed is not None and not _is_int(seed):
            raise TypeError(f"seed must be an integer or None, not {type(seed).__name__}")
        if not _is_int(num_threads) or num_threads < 1:
            raise ValueError(f"num_threads must be a positive integer, not {num_threads!r}")
        if temporal_strategy not in _TEMPORAL_STRATEGIES:
            raise ValueError(
                f"temporal_strategy must be 'uniform' or 'last', not {temporal_strategy!r}"
            )
        backward = sample_direction == "backward"
        self.graph = graph = graph_of(
            data, time_attr, weight_attr, is_sorted=is_sorted, transposed=backward
        )
        self.data_type = DataType.heterogeneous if graph.is_hetero else DataType.homogeneous
        self.sample_direction = sample_direction
        self.time_attr = time_attr
        self.weight_attr = weight_attr
        self.num_nodes: int | dict[str, int]
        if graph.is_hetero:
            self.node_types = list(graph.node_types)
            self.edge_types = list(graph.edge_types)  # reversed when backward, as PyG
            if backward:
                self.to_restored_edge_type = {et: _reversed(et) for et in self.edge_types}
            self.num_nodes = dict(graph.num_nodes)
        else:
            self.num_nodes = graph.num_nodes[HOMOGENEOUS_TYPE]
        self.perm = None
        self._windows = self._parse_windows(time_windows)
        self.num_neighbors = num_neighbors
        self.replace = bool(replace)
        self.subgraph_type = SubgraphType(subgraph_type)
        self.disjoint = disjoint
        self.temporal_strategy = temporal_strategy
        self.keep_orig_edges = False
        self.seed = None if seed is None else int(seed)
        self.num_threads = int(num_threads)
        self._epoch = 0
        self._epoch_key = None if seed is None else seeded_epoch_key(int(seed), 0)
        self._shared_epoch: torch.Tensor | None = None
        self._native: tuple[int, Any] | None = None

    # Settings ################################################################

    def _parse_windows(self, time_windows: Any) -> dict[EdgeType, list[list[int | None]]]:
        graph = self.graph
        windows: dict[EdgeType, list[list[int | None]]] = {}
        if time_windows is None:
            return windows
        if not graph.is_hetero and not isinstance(time_windows, Mapping):
            time_windows = {graph.edge_types[0]: time_windows}  # a Data's one edge type
        if not isinstance(time_windows, Mapping):
            raise TypeError(
                "time_windows must be a dict from edge type to (lower, upper) windows, "
                f"not {type(time_windows).__name__}"
            )
        for key, value in time_windows.items():
            edge_type = _edge_type_of(key, graph, "time_windows")
            timed = (
                edge_type_key(edge_type) in graph.edge_time
                if graph.time_level == "edge"
                else edge_type[0] in graph.node_time
            )
            if not timed:
                whose = (
                    "it has no edge times"
                    if graph.time_level == "edge"
                    else f"its source node type '{edge_type[0]}' has no times"
                )
                raise ValueError(
                    f"time_windows has edge type {type_name(edge_type)}, but {whose} "
                    f"(time_attr {self.time_attr!r})"
                )
            windows[edge_type] = _window_list(value, edge_type)
        return windows

    @property
    def num_neighbors(self) -> NumNeighbors:
        return self._num_neighbors

    @num_neighbors.setter
    def num_neighbors(self, num_neighbors: Any) -> None:
        self._fanouts, self._num_neighbors = self._parse_fanouts(num_neighbors)
        lengths = [len(v) for v in self._fanouts.values()]
        lengths += [len(v) for v in self._windows.values()]
        self.num_hops = max(lengths, default=0)

    def _parse_fanouts(self, num_neighbors: Any) -> tuple[dict[EdgeType, list[int]], NumNeighbors]:
        graph = self.graph
        windows = self._windows
        if isinstance(num_neighbors, NumNeighbors):
            values, default = num_neighbors.values, num_neighbors.default
            parsed = num_neighbors
        else:
            if isinstance(num_neighbors, Mapping) and not graph.is_hetero:
                raise TypeError(
                    "num_neighbors of a Data graph must be a list of fan-outs (one per hop), "
                    "not a dict"
                )
            if not isinstance(num_neighbors, Mapping):
                num_neighbors = _fanout_list(num_neighbors, None)
            values, default = num_neighbors, None
            parsed = NumNeighbors(num_neighbors)
        fanouts: dict[EdgeType, list[int]] = {}
        if isinstance(values, Mapping):
            for key, value in values.items():
                edge_type = _edge_type_of(key, graph, "num_neighbors")
                if edge_type in windows:
                    raise ValueError(
                        f"edge type {type_name(edge_type)} is in both num_neighbors and "
                        "time_windows; give it in one of them"
                    )
                fanouts[edge_type] = _fanout_list(value, edge_type)
            for edge_type in graph.edge_types:
                if edge_type in fanouts or edge_type in windows:
                    continue
                if default is None:
                    raise ValueError(
                        f"edge type {type_name(edge_type)} is in neither num_neighbors nor "
                        "time_windows"
                    )
                fanouts[edge_type] = _fanout_list(default, edge_type)
        else:
            common = _fanout_list(values, None)
            for edge_type in graph.edge_types:
                if edge_type not in windows:
                    fanouts[edge_type] = common
        hops = {len(v) for v in fanouts.values()}
        if len(hops) > 1:
            raise ValueError(
                "Number of hops must be the same across all edge types "
                f"(got {len(hops)} different number of hops)"
            )
        return fanouts, parsed

    @property
    def is_hetero(self) -> bool:
        return self.graph.is_hetero

    # Views of the graph's arrays, made when read: pickling the sampler sends the graph
    # (an opened graph as its directory), never the times themselves.
    @property
    def node_time(self) -> torch.Tensor | dict[str, torch.Tensor] | None:
        """The node times as PyG keeps them: a tensor (Data) or per node type (HeteroData)."""
        times = self.graph.node_time
        if self.graph.is_hetero:
            return {t: torch.from_numpy(v) for t, v in times.items()} or None
        value = times.get(HOMOGENEOUS_TYPE)
        return None if value is None else torch.from_numpy(value)

    @property
    def edge_time(self) -> torch.Tensor | dict[str, torch.Tensor] | None:
        """The edge times in the sampler's edge order, per edge type name (HeteroData)."""
        times = self.graph.edge_time
        if self.graph.is_hetero:
            return {k: torch.from_numpy(v) for k, v in times.items()} or None
        value = times.get(self.graph.keys[0])
        return None if value is None else torch.from_numpy(value)

    @property
    def is_temporal(self) -> bool:
        return self.graph.time_level is not None

    @property
    def disjoint(self) -> bool:
        return self._disjoint or self.is_temporal

    @disjoint.setter
    def disjoint(self, disjoint: bool) -> None:
        self._disjoint = bool(disjoint)

    @property
    def edge_permutation(self) -> dict[EdgeType, None] | None:
        """No permutation: the sampled edges carry their original ids (None per edge type).
        Made once per sampler (its graph does not change), as every batch reads it."""
        known = self.__dict__.get("_edge_permutation", False)
        if known is not False:
            return known
        permutation = None
        if self.graph.is_hetero:
            types = list(self.graph.edge_types)
            permutation = dict.fromkeys(types + [_reversed(et) for et in types])
        self._edge_permutation: dict[EdgeType, None] | None = permutation
        return permutation

    def _is_timed(self, edge_type: EdgeType) -> bool:
        graph = self.graph
        if graph.time_level == "edge":
            return edge_type_key(edge_type) in graph.edge_time
        return edge_type[0] in graph.node_time

    def _strategy(self, edge_type: EdgeType) -> str:
        if self.temporal_strategy == "last" and self._is_timed(edge_type):
            return "latest"
        base = "weighted" if edge_type_key(edge_type) in self.graph.edge_weight else "uniform"
        return base + "_with_replacement" if self.replace else base

    @property
    def draws_at_random(self) -> bool:
        """Whether any choice is random (else the result does not depend on the draws)."""
        return any(
            self._strategy(et) != "latest" and any(k > 0 for k in v)
            for et, v in self._fanouts.items()
        )

    # Draws ###################################################################

    @property
    def epoch(self) -> int:
        """The epoch last given to :meth:`set_epoch` in this process."""
        return self._epoch

    @property
    def epoch_key(self) -> bytes | None:
        """The 16 bytes the draws use (None: none yet), from shared memory after
        :meth:`share_epoch`."""
        if self._shared_epoch is not None:
            raw = self._shared_epoch.numpy().tobytes()
            return raw[1:] if raw[0] else None
        return self._epoch_key

    def set_epoch(self, epoch: int) -> None:
        """Sets the epoch: with ``seed``, the key is a digest of (seed, epoch); without, 16
        bytes drawn from torch's global generator in the calling process."""
        if not _is_int(epoch):
            raise TypeError(f"epoch must be an integer, not {type(epoch).__name__}")
        epoch = int(epoch)
        if self.seed is not None:
            key = seeded_epoch_key(self.seed, epoch)
        else:
            key = bytes(torch.randint(0, 256, (16,), dtype=torch.uint8).tolist())
        if self._shared_epoch is not None:
            self._shared_epoch.copy_(torch.frombuffer(bytearray(b"\1" + key), dtype=torch.uint8))
        self._epoch, self._epoch_key = epoch, key

    def share_epoch(self) -> None:
        """Keeps the epoch key in shared memory, so that loader workers started before a
        later :meth:`set_epoch` (``persistent_workers=True``) see it. Call it before the
        first iteration (and :meth:`set_epoch` between iterations, not during one). It
        costs one shared-memory segment (and file descriptor) per sampler."""
        if self._shared_epoch is None:
            key = self._epoch_key
            raw = b"\0" + bytes(16) if key is None else b"\1" + key
            self._shared_epoch = torch.frombuffer(bytearray(raw), dtype=torch.uint8).clone()
            self._shared_epoch.share_memory_()

    def call_seed(self, *parts: bytes) -> int:
        """The native 64-bit seed of one call named by ``parts``: a digest of the epoch key
        and the parts, or, with no key, one draw from torch's global generator."""
        key = self.epoch_key
        if key is None:
            value = torch.randint(-(1 << 63), (1 << 63) - 1, (), dtype=torch.int64)
            return int(value) & _UINT64
        digest = hashlib.blake2b(key=key, digest_size=8, person=b"nexagra_call")
        for part in parts:  # each part as its length, then its bytes
            digest.update(len(part).to_bytes(8, "little"))
            digest.update(part)
        return int.from_bytes(digest.digest(), "little")

    # Sampling ################################################################

    def _native_sampler(self) -> Any:
        pid = os.getpid()
        if self._native is None or self._native[0] != pid:
            self._native = (pid, self.graph.new_parallel_sampler())
        return self._native[1]

    def __getstate__(self) -> dict[str, Any]:
        state = self.__dict__.copy()
        state["_native"] = None  # rebuilt in each process, never pickled
        state.pop("_ahead", None)
        return state

    def _seed_arrays(self, seed: Any, seed_time: Any) -> tuple[dict, dict | None]:
        graph = self.graph
        if graph.is_hetero:
            if not isinstance(seed, Mapping):
                raise TypeError("seed must be a dict from node type to node ids for a HeteroData")
            if seed_time is not None and not isinstance(seed_time, Mapping):
                raise TypeError("seed_time must be a dict from node type to times, or None")
        else:
            seed = {HOMOGENEOUS_TYPE: seed}
            seed_time = None if seed_time is None else {HOMOGENEOUS_TYPE: seed_time}
        seeds: dict[str, np.ndarray] = {}
        for node_type, ids in seed.items():
            if node_type not in graph.num_nodes:
                raise KeyError(f"input node type '{node_type}' is not a node type of the graph")
            if not is_integer_tensor(ids) or ids.dim() != 1:
                label = f"input nodes of '{node_type}'" if graph.is_hetero else "input nodes"
                raise TypeError(f"{label} must be a 1-D integer tensor of node ids")
            array = to_int64_numpy(ids)
            check_ids(array, node_type, graph.num_nodes[node_type], "input node")
            seeds[node_type] = array
        times: dict[str, np.ndarray] | None = None
        if seed_time is not None:
            if not self.is_temporal and not self._windows:
                raise ValueError("input_time is given, but the sampler has no time_attr")
            times = {}
            for node_type, value in seed_time.items():
                if node_type not in seeds:
                    raise KeyError(f"input_time has node type '{node_type}', which has no seeds")
                if not is_integer_tensor(value) or value.dim() != 1:
                    raise TypeError("input_time must be a 1-D integer tensor")
                array = to_int64_numpy(value)
                if array.size != seeds[node_type].size:
                    raise ValueError(
                        f"input_time of '{node_type}' has {array.size} entries for "
                        f"{seeds[node_type].size} input nodes"
                    )
                times[node_type] = array
            missing = [t for t in seeds if t not in times]
            if missing:
                raise ValueError(f"input_time is missing for node type '{missing[0]}'")
        elif self.is_temporal:
            times = self._own_times(seeds)
        return seeds, times

    def _own_times(self, seeds: dict[str, np.ndarray]) -> dict[str, np.ndarray]:
        """The seeds' own node times, for seeds given without times."""
        graph = self.graph
        if graph.time_level == "edge":
            raise ValueError(
                f"time_attr '{self.time_attr}' is an edge attribute: seeds need their "
                "times (input_time)"
            )
        times = {}
        for node_type, ids in seeds.items():
            node_time = graph.node_time.get(node_type)
            if node_time is None:
                raise ValueError(
                    f"input node type '{node_type}' has no '{self.time_attr}' attribute, so "
                    "its seeds have no times: give input_time"
                )
            times[node_type] = node_time[ids]
        return times

    def _request(self) -> tuple[dict[str, Any], bool]:
        """The sampling settings of a call and :attr:`draws_at_random`, made again only
        when a setting changed."""
        objects = (self._fanouts, self._windows, self.graph)  # the same objects
        values = (self.num_hops, self.replace, self.temporal_strategy, self.subgraph_type)
        known = self.__dict__.get("_known_request")
        if (
            known is not None
            and known[0][0] is objects[0]
            and known[0][1] is objects[1]
            and known[0][2] is objects[2]
            and known[1] == values
        ):
            return known[2]
        request = self._new_request(), self.draws_at_random
        self._known_request = (objects, values, request)
        return request

    def _new_request(self) -> dict[str, Any]:
        hops = self.num_hops
        fanouts = {edge_type_key(et): v + [0] * (hops - len(v)) for et, v in self._fanouts.items()}
        windows = {
            edge_type_key(et): v + [[0, 0]] * (hops - len(v)) for et, v in self._windows.items()
        }
        # A missing window is empty, (t, t]; a missing fan-out takes nothing.
        return {
            "num_neighbors": fanouts,
            "time_windows": windows or None,
            "strategy": {edge_type_key(et): self._strategy(et) for et in self.graph.edge_types},
            "subgraph": "induced" if self.subgraph_type == SubgraphType.induced else "directional",
        }

    def _node_seeds(self, inputs: NodeSamplerInput) -> tuple[Any, Any]:
        """(seed, seed_time) of ``_sample`` for node-level inputs."""
        if self.graph.is_hetero:
            if inputs.input_type is None:
                raise ValueError(
                    "input nodes have no node type: give them as (node type, ids) of a "
                    "HeteroData"
                )
            if inputs.input_type not in self.graph.num_nodes:
                raise KeyError(
                    f"input node type '{inputs.input_type}' is not a node type of the graph"
                )
            seed_time = None if inputs.time is None else {inputs.input_type: inputs.time}
            return {inputs.input_type: inputs.node}, seed_time
        return inputs.node, inputs.time

    def _seeds_ahead(self, inputs: NodeSamplerInput) -> None:
        """Converts and checks the seeds of ``inputs`` (and, with an epoch key, names the
        call's draws) before :meth:`sample_from_nodes` is called with these very inputs,
        which then starts sampling at once. A fault is left for that call to raise."""
        self._ahead = None
        try:
            seeds, times = self._seed_arrays(*self._node_seeds(inputs))
            key = self.epoch_key
            seed = None if key is None else self._call_seed(b"", seeds, times)
        except Exception:  # noqa: BLE001 - raised again by the call
            return
        made_for = (inputs, inputs.node, inputs.time, inputs.input_type, self._request())
        self._ahead = (made_for, seeds, times, key, seed)

    def _seeds_made_ahead(self, inputs: NodeSamplerInput) -> Any:
        """(seeds, times, epoch key, call seed) of :meth:`_seeds_ahead` for ``inputs``, or
        None."""
        ahead = self.__dict__.get("_ahead")
        if ahead is None:
            return None
        self._ahead = None
        made_for = ahead[0]
        if (
            made_for[0] is inputs
            and made_for[1] is inputs.node
            and made_for[2] is inputs.time
            and made_for[3] == inputs.input_type
            and made_for[4] is self._request()  # the same graph and settings
        ):
            return ahead[1:]
        return None

    def _call_seed(self, key: bytes, seeds: dict, times: dict | None) -> int:
        """The call seed of a call on ``seeds`` at ``times``, named by ``key``; 0 when
        nothing is drawn at random (with an epoch key: the digest would name no draw)."""
        if not self._request()[1] and self.epoch_key is not None:
            return 0
        parts = [key]
        for node_type, ids in seeds.items():
            parts += [_type_bytes(node_type), ids.tobytes()]
            if times is not None:
                parts.append(times[node_type].tobytes())
        return self.call_seed(*parts)

    def _sample(
        self, seed: Any, seed_time: Any = None, *, key: bytes = b"", ahead: Any = None
    ) -> SamplerOutput | HeteroSamplerOutput:
        """PyG's ``_sample``: the subgraph around ``seed`` (ids, or per node type a dict),
        without metadata and without the bidirectional step. Disjoint: every seed is its own
        batch; seeds of different types at the same position share one (as PyG numbers
        them). ``key`` names the call in the draws; ``ahead``: what :meth:`_seeds_ahead`
        made of these seeds."""
        call_seed = None
        if ahead is not None:
            seeds, times, epoch_key, call_seed = ahead
            if epoch_key is None or epoch_key != self.epoch_key:
                call_seed = None  # another epoch's, or drawn from torch's generator
        else:
            seeds, times = self._seed_arrays(seed, seed_time)
        disjoint = self.disjoint
        request, _ = self._request()
        if call_seed is None:
            call_seed = self._call_seed(key, seeds, times)
        options: dict[str, Any] = {}
        if disjoint and len(seeds) > 1:
            options["seed_batch"] = {
                t: np.arange(ids.size, dtype=np.int64) for t, ids in seeds.items()
            }
        if times is not None:
            options["seed_time"] = times
        result = self._native_sampler().sample(
            seeds,
            **request,
            **options,
            disjoint=disjoint,
            edge_ids=True,
            seed=call_seed,
            num_threads=self.num_threads,
        )
        if not disjoint:
            result = _keep_repeated_seeds(result, seeds, self.graph)
        return self._output(result, disjoint)

    def _output(
        self, result: dict[str, Any], disjoint: bool
    ) -> SamplerOutput | HeteroSamplerOutput:
        graph = self.graph
        from_numpy = torch.from_numpy
        if graph.transposed:  # along reversed edges: back to the graph's own edges
            result = dict(result, row=result["col"], col=result["row"])
        node_counts = result["num_sampled_nodes"]
        edge_counts = result["num_sampled_edges"]
        batch = result["batch"] if disjoint else None
        if not graph.is_hetero:
            key = graph.keys[0]
            node = from_numpy(result["node"][HOMOGENEOUS_TYPE])
            _tell_nodes(node)
            row, col = _edge_tensors(result["row"][key], result["col"][key])
            return SamplerOutput(
                node=node,
                row=row,
                col=col,
                edge=from_numpy(result["edge_id"][key]),
                batch=None if batch is None else from_numpy(batch[HOMOGENEOUS_TYPE]),
                num_sampled_nodes=node_counts[HOMOGENEOUS_TYPE].tolist(),
                num_sampled_edges=None if edge_counts is None else edge_counts[key].tolist(),
            )
        nodes = {t: from_numpy(result["node"][t]) for t in graph.node_types}
        _tell_nodes(nodes)
        types = [_reversed(et) for et in graph.edge_types] if graph.transposed else graph.edge_types
        edges = tuple(zip(types, graph.keys, strict=True))
        ends = {et: _edge_tensors(result["row"][key], result["col"][key]) for et, key in edges}
        return HeteroSamplerOutput(
            node=nodes,
            row={et: row for et, (row, _) in ends.items()},
            col={et: col for et, (_, col) in ends.items()},
            edge={et: from_numpy(result["edge_id"][key]) for et, key in edges},
            batch=None if batch is None else {t: from_numpy(batch[t]) for t in graph.node_types},
            num_sampled_nodes={t: node_counts[t].tolist() for t in graph.node_types},
            num_sampled_edges=(
                None
                if edge_counts is None
                else {et: edge_counts[key].tolist() for et, key in edges}
            ),
        )

    def sample_from_nodes(
        self, inputs: NodeSamplerInput, **kwargs: Any
    ) -> SamplerOutput | HeteroSamplerOutput:
        """PyG's node-level sampling: metadata ``(input_id, inputs.time)``."""
        ahead = self._seeds_made_ahead(inputs)
        if ahead is not None:
            out = self._sample(None, None, ahead=ahead)
        else:
            out = self._sample(*self._node_seeds(inputs))
        out.metadata = (inputs.input_id, inputs.time)
        if self.subgraph_type == SubgraphType.bidirectional:
            out = (
                out.to_bidirectional(keep_orig_edges=True)
                if self.keep_orig_edges
                else out.to_bidirectional()
            )
        return out

    def sample_from_edges(
        self, inputs: EdgeSamplerInput, neg_sampling: NegativeSampling | None = None
    ) -> SamplerOutput | HeteroSamplerOutput:
        """PyG's link-level sampling: both ends of every seed edge (and of its negatives)
        are seeds; the metadata is what ``LinkLoader`` reads. See
        :mod:`nexagra_pyg.link_sampling`."""
        out = edge_sample(self, inputs, neg_sampling)
        if self.subgraph_type == SubgraphType.bidirectional:
            out = (
                out.to_bidirectional(keep_orig_edges=True)
                if self.keep_orig_edges
                else out.to_bidirectional()
            )
        return out
