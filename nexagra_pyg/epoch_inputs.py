"""The input nodes of a shuffled epoch laid out in the epoch's order.

A loader's batches are consecutive runs of the order drawn for the epoch: with the inputs
(ids, nodes, times) permuted into that order once, a batch takes its inputs as one slice
instead of converting its positions and gathering each input tensor at them. A batch is
taken this way only when its positions are exactly the next run of the order (compared
value by value); any other batch is gathered as before. The inputs of the next run can be
made ahead (:meth:`EpochInputs.ahead`), while an earlier batch waits for its rows.
"""

from __future__ import annotations

from typing import Any

import numpy as np
import torch
from torch_geometric.sampler import NodeSamplerInput

from nexagra_pyg.conversion import is_plain_int64

# Inputs larger than this (in bytes, all rows) are gathered per batch instead.
_MAX_BYTES = 1 << 28


class EpochInputs:
    """``inputs`` permuted into the epoch order ``order`` (``positions``: the same order as
    a tensor), taken run by run by :meth:`take`."""

    __slots__ = ("_ahead", "_next", "_table", "_timed", "input_type", "order")

    def __init__(self, order: list[int], positions: torch.Tensor, inputs: NodeSamplerInput):
        self.order = order
        self.input_type = inputs.input_type
        self._timed = inputs.time is not None
        picked = positions.numpy()
        table = np.empty((3 if self._timed else 2, picked.size), dtype=np.int64)
        table[0] = picked if inputs.input_id is None else inputs.input_id.numpy()[picked]
        table[1] = inputs.node.numpy()[picked]
        if self._timed:
            table[2] = inputs.time.numpy()[picked]
        self._table = table
        self._next = 0
        self._ahead: tuple[int, int, NodeSamplerInput] | None = None

    @staticmethod
    def fits(inputs: Any, positions: Any) -> bool:
        """Whether ``inputs`` can be laid out in the order ``positions``: plain int64 CPU
        tensors as long as the order, of a size worth keeping."""
        if (
            type(inputs) is not NodeSamplerInput
            or not is_plain_int64(positions, 1)
            or not is_plain_int64(inputs.node, 1)
        ):
            return False
        size = inputs.node.numel()
        tensors = [inputs.node] + [t for t in (inputs.input_id, inputs.time) if t is not None]
        return (
            positions.numel() == size
            and all(is_plain_int64(t, 1) and t.numel() == size for t in tensors)
            and 24 * size <= _MAX_BYTES
        )

    def take(self, index: Any) -> NodeSamplerInput | None:
        """The inputs at the positions ``index`` (a list), when they are the run of the
        order after the last one taken (or the first run); else None."""
        if type(index) is not list:
            return None
        start = self._next
        stop = start + len(index)
        if self.order[start:stop] != index:
            if self.order[: len(index)] != index:
                return None
            start, stop = 0, len(index)  # the first run again
        self._next = stop
        ahead, self._ahead = self._ahead, None
        if ahead is not None and ahead[0] == start and ahead[1] == stop:
            return ahead[2]
        return self._inputs(start, stop)

    def ahead(self, count: int) -> NodeSamplerInput | None:
        """Makes the inputs of the next run of ``count`` positions (fewer at the end of the
        order) before it is asked for: :meth:`take` hands them out for exactly that run.
        None when the order has no run left."""
        start = self._next
        stop = min(start + count, len(self.order))
        if stop <= start:
            self._ahead = None
            return None
        inputs = self._inputs(start, stop)
        self._ahead = (start, stop, inputs)
        return inputs

    def _inputs(self, start: int, stop: int) -> NodeSamplerInput:
        # One copy: the batch's tensors own their values (rows of one small block).
        rows = torch.from_numpy(self._table[:, start:stop].copy())
        return NodeSamplerInput(rows[0], rows[1], rows[2] if self._timed else None, self.input_type)
