"""``LinkNeighborLoader``: PyG's ``LinkNeighborLoader`` with nexagra drawing the samples.

Built on ``torch_geometric.loader.LinkLoader`` with :class:`nexagra_pyg.NeighborSampler`;
the batches are those ``LinkLoader.filter_fn`` builds, with attributes gathered as
:mod:`nexagra_pyg.batch` gathers them. Epochs, shuffling, prefetching and reproducibility
are those of :mod:`nexagra_pyg.epochs`: with ``seed`` given, the neighbour draws, the
negatives and the order depend on ``seed``, the epoch and the batch alone; without it they
follow torch's generators in the process that iterates. Never on ``num_workers``.
"""

from __future__ import annotations

import copy
from collections.abc import Callable, Mapping, Sequence
from typing import Any

import torch
from torch_geometric.data import Data, HeteroData
from torch_geometric.loader import LinkLoader
from torch_geometric.loader.utils import get_edge_label_index
from torch_geometric.sampler import HeteroSamplerOutput, NegativeSampling, SamplerOutput
from torch_geometric.sampler.base import SubgraphType

from nexagra_pyg.batch import build_batch
from nexagra_pyg.conversion import (
    REMOTE_ERROR,
    AssertedValueError,
    NotAGraphError,
    ShapeIndexError,
    is_remote,
    type_name,
)
from nexagra_pyg.epochs import LoaderMachinery, check_threads
from nexagra_pyg.sampler import NeighborSampler, native_threads

EdgeType = tuple[str, str, str]


def _seed_edges(data: Data | HeteroData, edge_label_index: Any) -> Any:
    """The seed edges as PyG's get_edge_label_index finds them, its failed assertions on
    the form of ``edge_label_index`` made errors that say what is wrong."""
    try:
        return get_edge_label_index(data, edge_label_index)[1]
    except AssertionError:
        known = ", ".join(type_name(et) for et in data.edge_types) or "none"
        raise AssertedValueError(
            "edge_label_index of a HeteroData must be one of its edge types or an (edge "
            f"type, edge index or None) pair, not {_form(edge_label_index)} (edge types: "
            f"{known})"
        ) from None


def _form(value: Any) -> str:
    if isinstance(value, tuple | list) and all(isinstance(v, str) for v in value):
        return repr(tuple(value))
    if isinstance(value, tuple | list):
        return f"a {type(value).__name__} of {len(value)} items"
    return type(value).__name__


class LinkNeighborLoader(LoaderMachinery, LinkLoader):
    """Mini-batches of subgraphs around seed edges, as PyG's ``LinkNeighborLoader`` yields
    them, sampled by :class:`nexagra_pyg.NeighborSampler`.

    The arguments up to ``directed`` are PyG's, with its defaults and meanings;
    ``time_windows``, ``seed`` and ``num_threads`` are those of
    :class:`nexagra_pyg.NeighborSampler` (``num_threads`` also gathers the attributes of a
    batch), ``prefetch`` that of :class:`nexagra_pyg.NeighborLoader`. Other keyword
    arguments go to ``torch_geometric.loader.LinkLoader`` and
    ``torch.utils.data.DataLoader``. ``set_epoch(epoch)`` makes the next iteration that
    epoch; ``epoch`` is the current one.
    """

    def __init__(
        self,
        data: Data | HeteroData,
        num_neighbors: Sequence[int] | Mapping[EdgeType, Sequence[int]],
        edge_label_index: Any = None,
        edge_label: torch.Tensor | None = None,
        edge_label_time: torch.Tensor | None = None,
        replace: bool = False,
        subgraph_type: SubgraphType | str = "directional",
        disjoint: bool = False,
        temporal_strategy: str = "uniform",
        neg_sampling: NegativeSampling | None = None,
        neg_sampling_ratio: int | float | None = None,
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
        if not isinstance(data, Data | HeteroData):
            raise NotAGraphError(
                "LinkNeighborLoader needs the Data or HeteroData graph itself as data (its "
                f"features fill the batches), not {type(data).__name__}"
            )
        if (edge_label_time is not None) != (time_attr is not None):
            raise ValueError(
                "Received conflicting 'edge_label_time' and 'time_attr' arguments: "
                f"'edge_label_time' is {'set' if edge_label_time is not None else 'not set'} "
                f"while 'time_attr' is {'set' if time_attr is not None else 'not set'}. "
                "Both arguments must be provided for temporal sampling."
            )
        num_threads = check_threads(num_threads)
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
        elif not isinstance(neighbor_sampler, NeighborSampler):
            raise TypeError(
                "neighbor_sampler must be a nexagra_pyg.NeighborSampler, not "
                f"{type(neighbor_sampler).__name__}"
            )
        elif time_windows is not None or seed is not None:
            raise ValueError(
                "time_windows and seed belong to the neighbor_sampler given: pass them to "
                "nexagra_pyg.NeighborSampler"
            )
        seed_edges = _seed_edges(data, edge_label_index)
        shape_error = "edge_label_index must be a tensor of shape (2, number of edges)"
        if not isinstance(seed_edges, torch.Tensor) or seed_edges.dim() > 2:
            raise ValueError(shape_error)
        if seed_edges.dim() < 2 or seed_edges.size(0) < 2:
            raise ShapeIndexError(f"{shape_error}, not {tuple(seed_edges.shape)}")
        for name, value in (("edge_label", edge_label), ("edge_label_time", edge_label_time)):
            if value is not None and (
                not isinstance(value, torch.Tensor) or value.size(0) != seed_edges.size(1)
            ):
                raise ValueError(
                    f"{name} must be a tensor with one entry per edge of edge_label_index "
                    f"({seed_edges.size(1)})"
                )
        self._setup(neighbor_sampler, int(seed_edges.size(1)), kwargs, num_threads, prefetch)
        super().__init__(
            data=data,
            link_sampler=neighbor_sampler,
            edge_label_index=edge_label_index,
            edge_label=edge_label,
            edge_label_time=edge_label_time,
            neg_sampling=neg_sampling,
            neg_sampling_ratio=neg_sampling_ratio,
            transform=transform,
            transform_sampler_output=transform_sampler_output,
            filter_per_worker=filter_per_worker,
            **kwargs,
        )
        self._hold_weakly()

    def build(self, out: SamplerOutput | HeteroSamplerOutput) -> Data | HeteroData:
        """The batch of ``out`` as ``LinkLoader.filter_fn`` builds it, before ``transform``."""
        metadata = out.metadata
        nodes_only = copy.copy(out)
        nodes_only.metadata = (metadata[0], None)
        input_type = self.input_data.input_type
        batch = build_batch(
            self.data,
            nodes_only,
            input_type,
            self.link_sampler.edge_permutation,
            self.num_threads,
            native_threads(self.link_sampler),
        )
        if isinstance(batch, HeteroData):
            label_store, src_store, dst_store = (
                batch[input_type],
                batch[input_type[0]],
                batch[input_type[-1]],
            )
            graph_store = self.data[input_type] if input_type in self.data.edge_types else {}
        else:
            label_store = src_store = dst_store = batch
            graph_store = self.data
        # Link batches have no batch size: keep the graph's own attribute, if any.
        if "batch_size" in graph_store:
            label_store.batch_size = graph_store["batch_size"]
        else:
            del label_store.batch_size
        label_store.input_id = metadata[0]
        if self.neg_sampling is None or self.neg_sampling.is_binary():
            label_store.edge_label_index = metadata[1]
            label_store.edge_label = metadata[2]
            label_store.edge_label_time = metadata[3]
        else:
            src_store.src_index = metadata[1]
            dst_store.dst_pos_index = metadata[2]
            dst_store.dst_neg_index = metadata[3]
            src_store.seed_time = metadata[4]
            dst_store.seed_time = metadata[4]
            if isinstance(batch, Data) or input_type in batch.edge_types:
                del label_store.edge_label_index
                del label_store.edge_label_time
        return batch
