"""``NeighborLoader``: PyG's ``NeighborLoader`` with nexagra drawing the samples.

The signature, defaults and batches are PyG 2.8's; after them come nexagra's keywords:
``time_windows``, ``seed`` and ``num_threads`` (those of :class:`nexagra_pyg.NeighborSampler`,
``num_threads`` also gathering the attributes of a batch) and ``prefetch``. Epochs and
reproducibility are described in :mod:`nexagra_pyg.epochs`.
"""

from __future__ import annotations

from collections.abc import Callable, Mapping, Sequence
from typing import Any

import torch
from torch_geometric.data import Data, HeteroData
from torch_geometric.loader import NodeLoader
from torch_geometric.loader.utils import get_input_nodes
from torch_geometric.sampler import HeteroSamplerOutput, SamplerOutput
from torch_geometric.sampler.base import SubgraphType

from nexagra_pyg.batch import build_batch
from nexagra_pyg.epochs import LoaderMachinery, check_threads
from nexagra_pyg.sampler import NeighborSampler

EdgeType = tuple[str, str, str]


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
      while the caller uses the current one (default: on). The batches are the same.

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
        if input_time is not None and time_attr is None:
            raise ValueError(
                "Received conflicting 'input_time' and 'time_attr' arguments: 'input_time' "
                "is set while 'time_attr' is not set."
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
        _, nodes, _ = get_input_nodes(data, input_nodes, kwargs.get("input_id"))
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

    def filter_fn(self, out: SamplerOutput | HeteroSamplerOutput) -> Data | HeteroData:
        if self.transform_sampler_output:
            out = self.transform_sampler_output(out)
        batch = build_batch(
            self.data,
            out,
            self.input_data.input_type,
            self.node_sampler.edge_permutation,
            self.num_threads,
        )
        return batch if self.transform is None else self.transform(batch)
