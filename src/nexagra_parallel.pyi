"""Neighbour sampling on all cores, on the same core as nexagra.

Every selection mode (uniform with or without replacement, weighted with or without
replacement, latest-k and uniform among the neighbours not later than the seed time, time
windows, all, none), per-batch (disjoint) or shared relabelling, sampled or induced
subgraphs, edge ids. A 64-bit seed per call: the result depends only on the graph, the
request and that seed, never on ``num_threads``. The interpreter lock is released while
sampling; many Python threads may call one sampler at once.
"""

from collections.abc import Callable, Mapping, Sequence
from typing import Literal, TypeAlias, TypedDict, TypeVar

import numpy as np
import numpy.typing as npt

_Array: TypeAlias = npt.ArrayLike
# An edge type: its key ``src + "__" + rel + "__" + dst`` or the (src, rel, dst) triple.
_EdgeType: TypeAlias = str | tuple[str, str, str]
_Int64: TypeAlias = npt.NDArray[np.int64]
_T = TypeVar("_T")
# Per edge type, keyed by edge type keys, by triples, or by both.
_ByEdgeType: TypeAlias = (
    Mapping[str, _T] | Mapping[tuple[str, str, str], _T] | Mapping[_EdgeType, _T]
)
_Strategy: TypeAlias = Literal[
    "uniform", "latest", "uniform_with_replacement", "weighted", "weighted_with_replacement"
]

class SampleResult(TypedDict):
    # Per edge type key: local indices of the source (row) and destination (col) ends.
    row: dict[str, _Int64]
    col: dict[str, _Int64]
    # Per edge type key, with edge_ids=True: the caller's 'edge_id' of each edge, else its
    # position in 'row'. None otherwise.
    edge_id: dict[str, _Int64] | None
    # Per node type: node id of each local index (seeds first, then hop by hop).
    node: dict[str, _Int64]
    # Per node type, disjoint calls: the batch of each local index. None when shared.
    batch: dict[str, _Int64] | None
    # Per seed type: the local index of each given seed (equal seeds of a batch share one).
    seed_index: dict[str, _Int64]
    # Per node type: seeds, then the nodes first reached in each hop.
    num_sampled_nodes: dict[str, _Int64]
    # Per edge type key: the edges of each hop. None for induced subgraphs.
    num_sampled_edges: dict[str, _Int64] | None

class Sampler:
    """A graph to sample from: per edge type the adjacency compressed by destination.

    ``colptr[e]`` and ``row[e]``: the sources of destination v are
    ``row[e][colptr[e][v]:colptr[e][v + 1]]``. Optional per node type ``node_time``; per
    edge type, aligned with ``row[e]``: ``edge_time`` (each column ordered by it; it takes
    the place of the source's node time), ``edge_weight`` (float64, finite, not negative),
    ``edge_id`` (returned for the sampled edges). Contiguous native int64 (and float64)
    arrays, memory maps included, are read in place.
    """

    def __init__(
        self,
        node_types: Sequence[str],
        edge_types: Sequence[tuple[str, str, str]],
        colptr: _ByEdgeType[_Array],
        row: _ByEdgeType[_Array],
        *,
        node_time: Mapping[str, _Array] | None = None,
        edge_time: _ByEdgeType[_Array] | None = None,
        edge_weight: _ByEdgeType[_Array] | None = None,
        edge_id: _ByEdgeType[_Array] | None = None,
    ) -> None: ...
    @property
    def node_types(self) -> list[str]: ...
    @property
    def edge_type_keys(self) -> list[str]: ...
    def sample(
        self,
        seeds: Mapping[str, _Array],
        num_neighbors: _ByEdgeType[Sequence[int]] | Sequence[int],
        *,
        seed_batch: Mapping[str, _Array] | None = None,
        batch_time: _Array | None = None,
        seed_time: Mapping[str, _Array] | None = None,
        time_windows: _ByEdgeType[Sequence[tuple[int | None, int]]] | None = None,
        disjoint: bool = True,
        strategy: _Strategy | _ByEdgeType[_Strategy | Sequence[_Strategy]] = "uniform",
        subgraph: Literal["directional", "induced"] = "directional",
        edge_ids: bool = False,
        seed: int = 0,
        num_threads: int = 1,
    ) -> SampleResult:
        """Samples around ``seeds`` (per node type, node ids), hop by hop.

        ``num_neighbors``: per edge type a fan-out per hop (-1: all, 0: none), or one list
        for every edge type; edge types left out take nothing. ``time_windows``: per edge
        type instead a window (lower, upper] per hop relative to the batch time (lower None:
        open). Disjoint calls give every batch its own subgraph: by default every seed is a
        batch; ``seed_batch`` (per seed type, aligned with ``seeds``) lets seeds share one
        (numbers below the number of seeds, or below ``len(batch_time)``). Times, per batch
        (``batch_time``) or per seed (``seed_time``, equal within a batch), make every
        choice see only neighbours not later than the time. ``strategy``: "uniform"
        (without replacement; with times, uniform among the neighbours not later than the
        time), "latest" (with times the k latest; without, as "uniform"), or the
        replacement and weighted variants. ``disjoint=False`` relabels a node once per call
        (no times). ``num_threads`` splits a disjoint call into shards of batches, and a call
        of one batch (``disjoint=False``, or a single batch) into chunks of each hop's
        frontier; the result is the same for every value.
        """

def take_rows(
    jobs: Sequence[tuple[np.ndarray, np.ndarray | None, np.ndarray]],
    *,
    num_threads: int = 1,
    sampler: Sampler | None = None,
) -> None:
    """For each ``(source, index, out)`` of ``jobs``: ``out[i] = source[index[i]]`` (index
    None: ``out = source``), byte for byte, on up to ``num_threads`` threads without the
    interpreter lock; the outputs do not depend on ``num_threads``.

    Numpy arrays: source and output of one dtype (no Python objects), C-contiguous, rows
    along the first axis, the output writable and sharing no memory with any array of the
    call; the index one-dimensional int64. An index outside the source raises IndexError
    naming the job and the position, and no output is written.

    ``sampler`` lends the threads of its pool when none of its calls runs (right after one
    they are still awake, so the copy starts without waking any); a value that is not a
    :class:`Sampler` raises TypeError.
    """

def start_take_rows(
    jobs: Sequence[tuple[np.ndarray, np.ndarray | None, np.ndarray]],
    *,
    num_threads: int = 1,
    sampler: Sampler | None = None,
) -> Callable[[], None]:
    """:func:`take_rows` started on ``num_threads - 1`` threads of its own, without the
    interpreter lock: returns at once (after checking the jobs as :func:`take_rows` does,
    raising its TypeError and ValueError) a function ``wait()``, which joins the calling
    thread in and returns when the rows are written, raising :func:`take_rows`' IndexError
    (then no output is written); every call of it says the same. The arrays of the jobs must
    not be read or written until then. Dropping ``wait()`` waits."""
