"""``NeighborLoader``: PyG's ``NeighborLoader`` with nexagra drawing the samples.

The signature, defaults and batches are PyG 2.8's; after them come nexagra's keywords:
``time_windows``, ``seed`` and ``num_threads`` (those of :class:`nexagra_pyg.NeighborSampler`,
``num_threads`` also gathering the attributes of a batch) and ``prefetch``. Epochs and
reproducibility are described in :mod:`nexagra_pyg.epochs`.
"""

from __future__ import annotations

import inspect
from collections.abc import Callable, Mapping, Sequence
from typing import Any

import torch
from torch_geometric.data import Data, HeteroData
from torch_geometric.loader import NodeLoader
from torch_geometric.loader.utils import get_input_nodes
from torch_geometric.sampler import HeteroSamplerOutput, NodeSamplerInput, SamplerOutput
from torch_geometric.sampler.base import SubgraphType

from nexagra_pyg.batch import build_batch, prepare_node_gather, start_node_gather
from nexagra_pyg.conversion import (
    REMOTE_ERROR,
    AssertedValueError,
    ShapeIndexError,
    check_ids,
    is_integer_tensor,
    is_remote,
    to_int64_numpy,
)
from nexagra_pyg.epoch_inputs import EpochInputs
from nexagra_pyg.epochs import LoaderMachinery, check_threads, packed_in_worker, positions_tensor
from nexagra_pyg.sampler import NeighborSampler, listening_for_nodes, native_threads

EdgeType = tuple[str, str, str]

_CONVERSION_ERRORS = (TypeError, ValueError, OverflowError, RuntimeError)


def _input_node_ids(data: Any, input_nodes: Any, input_id: Any) -> Any:
    """The input node ids as PyG's get_input_nodes gives them (which takes input_id from
    PyG 2.5 on and returns (type, ids) before)."""
    if "input_id" in inspect.signature(get_input_nodes).parameters:
        return get_input_nodes(data, input_nodes, input_id)[1]
    return get_input_nodes(data, input_nodes)[1]


def _input_count(data: Any, input_nodes: Any) -> tuple[str | None, int | None, Any]:
    """(node type, its node count, ids or mask) of ``input_nodes``, refusing with a clear
    error what PyG's get_input_nodes only asserts against."""
    if isinstance(data, HeteroData):
        if isinstance(input_nodes, str):
            node_type, ids = input_nodes, None
        elif (
            isinstance(input_nodes, tuple | list)
            and len(input_nodes) == 2
            and isinstance(input_nodes[0], str)
        ):
            node_type, ids = input_nodes
        else:
            raise AssertedValueError(
                "input_nodes of a HeteroData must be a node type name or a (node type, ids "
                f"or boolean mask) pair, not {type(input_nodes).__name__}"
            )
        if node_type not in data.node_types:
            raise KeyError(f"input_nodes names '{node_type}', which is not a node type")
        return node_type, data[node_type].num_nodes, ids
    if isinstance(data, Data):
        if isinstance(input_nodes, str):
            raise TypeError("input_nodes of a Data are node ids or a boolean mask, not a name")
        return None, data.num_nodes, input_nodes
    return None, None, input_nodes


def check_input_nodes(
    data: Any, input_nodes: Any, input_id: Any, input_time: Any, time_attr: str | None
) -> None:
    """ValueError, TypeError, IndexError or KeyError naming the argument for input nodes,
    ids or times that do not fit the graph or each other."""
    node_type, count, ids = _input_count(data, input_nodes)
    name = "nodes" if node_type is None else node_type
    size = count
    if ids is not None:
        if not isinstance(ids, torch.Tensor):
            try:  # as PyG's get_input_nodes reads a list or an array
                ids = torch.tensor(ids, dtype=torch.long)
            except _CONVERSION_ERRORS as error:
                kind = next(k for k in _CONVERSION_ERRORS if isinstance(error, k))
                raise kind(f"input_nodes must be node ids or a boolean mask: {error}") from None
        if ids.dtype == torch.bool:
            if ids.dim() != 1:
                raise ValueError(
                    f"the input mask of '{name}' has shape {tuple(ids.shape)}, expected a "
                    f"1-D mask ({count},)"
                )
            # PyG takes the positions set, whatever the mask's length: they must be nodes.
            ids = ids.nonzero().view(-1)
        if ids.dim() == 0:  # PyG's count of the ids (size(0)) fails with an IndexError
            raise ShapeIndexError(
                f"input node ids of '{name}' must be a 1-D integer tensor or mask, not a scalar"
            )
        if not is_integer_tensor(ids) or ids.dim() != 1:
            raise TypeError(f"input node ids of '{name}' must be a 1-D integer tensor or mask")
        if count is not None:
            check_ids(to_int64_numpy(ids), name, count, "input node")
        size = ids.numel()
    if input_id is not None:
        if not isinstance(input_id, torch.Tensor) or input_id.dim() != 1:
            raise TypeError("input_id must be a 1-D tensor (one entry per input node)")
        if size is not None and input_id.numel() != size:
            raise AssertedValueError(
                f"input_id has {input_id.numel()} entries for {size} input nodes"
            )
    if input_time is not None:
        if not is_integer_tensor(input_time) or input_time.dim() != 1:
            raise TypeError("input_time must be a 1-D integer tensor")
        if size is not None and input_time.numel() != size:
            raise ValueError(f"input_time has {input_time.numel()} entries for {size} input nodes")
    elif time_attr is not None and isinstance(data, HeteroData):
        node_level = any(time_attr in data[t] for t in data.node_types)
        edge_level = any(time_attr in data[t] for t in data.edge_types)
        if node_level and not edge_level and time_attr not in data[node_type]:
            raise ValueError(
                f"input node type '{node_type}' has no '{time_attr}' attribute, so its seeds "
                "have no times: give input_time"
            )


def node_inputs(inputs: NodeSamplerInput, index: Any) -> NodeSamplerInput:
    """``inputs[index]`` as PyG's ``NodeSamplerInput`` takes it; int64 positions by
    ``index_select`` (what indexing does for them, with less work per batch)."""
    if not (
        type(inputs) is NodeSamplerInput
        and type(index) is torch.Tensor
        and index.dtype == torch.int64
        and index.dim() == 1
    ):
        return inputs[index]
    try:
        node = inputs.node.index_select(0, index)
        input_id = index if inputs.input_id is None else inputs.input_id.index_select(0, index)
        time = None if inputs.time is None else inputs.time.index_select(0, index)
    except (IndexError, RuntimeError):  # negative positions, which indexing counts from the end
        return inputs[index]
    return NodeSamplerInput(input_id, node, time, inputs.input_type)


class NeighborLoader(LoaderMachinery, NodeLoader):
    """PyG 2.8's ``NeighborLoader`` drawing with :class:`nexagra_pyg.NeighborSampler`.

    Every argument up to ``directed`` is PyG's, with its default and meaning; other keyword
    arguments go to :class:`torch.utils.data.DataLoader` (``batch_size``, ``shuffle``,
    ``num_workers``, ``generator``, ...). nexagra's own keywords:

    - ``time_windows``, ``seed``: those of :class:`nexagra_pyg.NeighborSampler`. With
      ``seed`` (any Python int) the batches depend on it and the epoch only; without it they
      follow torch's generators (``torch.manual_seed``), as PyG's do. Never on
      ``num_workers``.
    - ``num_threads``: threads sampling a batch and gathering its attributes.
    - ``prefetch``: with ``num_workers=0``, build the next batch in a background thread
      while the caller uses the current one (default: on, but off with a
      ``neighbor_sampler`` of another class, which may draw from torch's generators). The
      batches are the same; ``transform`` and ``transform_sampler_output`` still run on
      the iterating thread, in batch order.

    ``set_epoch(epoch)`` makes the next iteration that epoch; ``epoch`` is the current one.
    """

    def __init__(
        self,
        data: Data | HeteroData | Any,
        num_neighbors: Sequence[int] | Mapping[EdgeType, Sequence[int]],
        input_nodes: Any = None,
        input_time: torch.Tensor | None = None,
        replace: bool = False,
        subgraph_type: SubgraphType | str = "directional",
        disjoint: bool = False,
        temporal_strategy: str = "uniform",
        time_attr: str | None = None,
        weight_attr: str | None = None,
        transform: Callable | None = None,
        transform_sampler_output: Callable | None = None,
        is_sorted: bool = False,
        filter_per_worker: bool | None = None,
        neighbor_sampler: NeighborSampler | None = None,
        directed: bool = True,
        *,
        time_windows: Mapping[EdgeType, Sequence[tuple[int | None, int]]] | None = None,
        seed: int | None = None,
        num_threads: int = 1,
        prefetch: bool | None = None,
        **kwargs: Any,
    ) -> None:
        if is_remote(data):
            raise TypeError(REMOTE_ERROR)
        if input_time is not None and time_attr is None:
            raise ValueError(
                "Received conflicting 'input_time' and 'time_attr' arguments: 'input_time' "
                "is set while 'time_attr' is not set (time_attr is None)."
            )
        num_threads = check_threads(num_threads)
        check_input_nodes(data, input_nodes, kwargs.get("input_id"), input_time, time_attr)
        if neighbor_sampler is None:
            neighbor_sampler = NeighborSampler(
                data,
                num_neighbors=num_neighbors,
                replace=replace,
                subgraph_type=subgraph_type,
                disjoint=disjoint,
                temporal_strategy=temporal_strategy,
                time_attr=time_attr,
                weight_attr=weight_attr,
                is_sorted=is_sorted,
                share_memory=kwargs.get("num_workers", 0) > 0,
                directed=directed,
                time_windows=time_windows,
                seed=seed,
                num_threads=num_threads,
            )
        nodes = _input_node_ids(data, input_nodes, kwargs.get("input_id"))
        self._setup(neighbor_sampler, int(nodes.size(0)), kwargs, num_threads, prefetch)
        super().__init__(
            data=data,
            node_sampler=neighbor_sampler,
            input_nodes=input_nodes,
            input_time=input_time,
            transform=transform,
            transform_sampler_output=transform_sampler_output,
            filter_per_worker=filter_per_worker,
            **kwargs,
        )
        self._hold_weakly()

    def collate_fn(self, index: Any) -> Any:
        """PyG's: the sampler's output for the input positions ``index``. When this
        process builds the batch too, on more than one thread, the gather of its node
        attributes starts as soon as the sampler has the node ids."""
        inputs = self._batch_inputs(index)
        if self._gathers_early():
            # An earlier batch's, for the same graph, checked once the copy runs.
            known = self.__dict__.get("_node_gather")
            if known is not None and not (known.data is self.data and known.in_place()):
                known = None
            prepared = None if known is not None else prepare_node_gather(self.data)
            with listening_for_nodes(lambda node: self._start_gather(prepared, known, node)):
                out = self.node_sampler.sample_from_nodes(inputs)
        else:
            out = self.node_sampler.sample_from_nodes(inputs)
        if self.filter_per_worker:
            out = self.filter_fn(out)
        return packed_in_worker(out)

    def _batch_inputs(self, index: Any) -> NodeSamplerInput:
        """``input_data`` at the positions ``index``: in the main process a run of the
        shuffled epoch's order is one slice of the inputs laid out in that order."""
        laid_out = self._laid_out_inputs()
        inputs = None if laid_out is None else laid_out.take(index)
        return node_inputs(self.input_data, positions_tensor(index)) if inputs is None else inputs

    def _laid_out_inputs(self) -> EpochInputs | None:
        order = self._epochs.order
        if order is None or order.order is None or torch.utils.data.get_worker_info() is not None:
            return None
        known = self.__dict__.get("_epoch_inputs")
        if known is not None and known[0] is order.order and known[1] is self.input_data:
            return known[2]
        laid_out = None
        positions = order.positions
        if positions is not None and EpochInputs.fits(self.input_data, positions):
            laid_out = EpochInputs(order.order, positions, self.input_data)
        self._epoch_inputs = (order.order, self.input_data, laid_out)
        return laid_out

    def _gathers_early(self) -> bool:
        return (
            self.num_threads > 1
            and type(self.node_sampler) is NeighborSampler
            and self.transform_sampler_output is None
            and (self.filter_per_worker or torch.utils.data.get_worker_info() is None)
        )

    def _start_gather(self, prepared: Any, known: Any, node: Any) -> None:
        sampler = native_threads(self.node_sampler)
        self._node_gather = start_node_gather(
            self.data, node, self.num_threads, sampler, prepared, known
        )

    def build(self, out: SamplerOutput | HeteroSamplerOutput) -> Data | HeteroData:
        return build_batch(
            self.data,
            out,
            self.input_data.input_type,
            self.node_sampler.edge_permutation,
            self.num_threads,
            native_threads(self.node_sampler),
            self._inputs_ahead if self._gathers_early() else None,
        )

    def _inputs_ahead(self) -> None:
        """Makes the next batch's inputs and seeds while this one's rows are copied: the
        next :meth:`collate_fn` takes them when its positions are the next run of the
        epoch's order."""
        size = self.batch_size
        if type(size) is not int or self.num_workers > 0:  # workers take their own inputs
            return
        laid_out = self._laid_out_inputs()
        if laid_out is None:
            return
        inputs = laid_out.ahead(size)
        if inputs is not None:
            self.node_sampler._seeds_ahead(inputs)
