"""Per-seed temporal subgraph sampling on heterogeneous graphs."""

from collections.abc import Iterable, Mapping, Sequence
from typing import Any, TypeAlias, TypeVar

import numpy as np
import numpy.typing as npt

# Names may be given as str or as UTF-8 bytes.
_Name: TypeAlias = str | bytes | bytearray
# A per-type array: an int64 ndarray (read in place) or anything numpy turns into one.
_Array: TypeAlias = npt.ArrayLike
# One result dict: node type name or edge type key -> 1-D int64 array.
_Result: TypeAlias = dict[str, npt.NDArray[np.int64]]

# dict is invariant in its value type, so each dict argument gets its own type variable:
# a dict[str, NDArray[np.int64]] or a dict[str, list[int]] is accepted as it is.
_ColptrT = TypeVar("_ColptrT", bound=_Array)
_RowT = TypeVar("_RowT", bound=_Array)
_FanoutT = TypeVar("_FanoutT", bound=_Array)

class NeighborSampler:
    """Samples a separate subgraph around every seed node, hop by hop.

    ``colptr`` and ``row`` are keyed by edge type key (``src + "__" + rel + "__" + dst``)
    and hold each edge type's adjacency compressed by destination node; within each
    destination's slice, sources must be ordered by non-decreasing time when the source
    type has times. ``node_time`` maps node type names to per-node timestamps (a dict,
    another mapping, or an iterable of (name, array) pairs). Contiguous, aligned native
    int64 arrays (also read-only memory maps) are read in place, never copied.
    """

    def __init__(
        self,
        node_types: Sequence[_Name],
        edge_types: Sequence[tuple[_Name, _Name, _Name]],
        colptr: dict[str, _ColptrT],
        row: dict[str, _RowT],
        node_time: Mapping[str, _Array] | Iterable[tuple[str, _Array]],
        seed: int = 123,
    ) -> None: ...

    # sampling_time_offsets values are (hops, 2) arrays or nested lists such as
    # [[None, 0], [-10, 0]] (None: no lower limit). They are typed Any: a dict literal
    # that mixes such rows is inferred as dict[str, object].
    def sample(
        self,
        num_neighbors: dict[str, _FanoutT],
        sampling_time_offsets: dict[str, Any],
        entity_table: _Name,
        seed_node: npt.NDArray[np.int64],
        seed_time: npt.NDArray[np.int64],
    ) -> tuple[_Result, _Result, _Result, _Result, _Result, _Result]:
        """Returns (rows, cols, nodes, batches, hop_node_counts, hop_edge_counts).

        rows[e][j] and cols[e][j] are the local indices of the source and destination
        ends of edge j of edge type e; nodes[t][i] and batches[t][i] are the node id and
        the seed position of local node i of node type t.
        """
