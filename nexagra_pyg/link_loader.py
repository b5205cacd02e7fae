"""``LinkNeighborLoader``: PyG's ``LinkNeighborLoader`` with nexagra drawing the samples.

Built on ``torch_geometric.loader.LinkLoader`` with :class:`nexagra_pyg.NeighborSampler`:
batches are those ``LinkLoader.filter_fn`` builds. Each iteration is one epoch of the
sampler (``set_epoch``): with ``seed`` given, the epoch, the batch and ``seed`` fix the
neighbour draws, the negatives and the order of a shuffled loader; without it they follow
torch's global generator in the process that iterates. ``num_workers`` never changes them.
"""

from __future__ import annotations

from collections.abc import Callable, Iterator, Mapping, Sequence
from typing import Any

import torch
from torch_geometric.data import Data, HeteroData
from torch_geometric.loader import LinkLoader
from torch_geometric.sampler import NegativeSampling
from torch_geometric.sampler.base import SubgraphType

from nexagra_pyg.sampler import NeighborSampler

EdgeType = tuple[str, str, str]


class LinkNeighborLoader(LinkLoader):
    """Mini-batches of subgraphs around seed edges, as PyG's ``LinkNeighborLoader`` yields
    them, sampled by :class:`nexagra_pyg.NeighborSampler`.

    The arguments up to ``directed`` are PyG's, with its defaults and meanings;
    ``time_windows``, ``seed`` and ``num_threads`` are those of
    :class:`nexagra_pyg.NeighborSampler`. Other keyword arguments go to
    ``torch_geometric.loader.LinkLoader`` and ``torch.utils.data.DataLoader``.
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
        **kwargs: Any,
    ) -> None:
        if not isinstance(data, Data | HeteroData):
            raise TypeError(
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
        # A shuffled order drawn from a generator reseeded by the sampler at each epoch.
        self._order: torch.Generator | None = None
        if kwargs.get("shuffle") and "generator" not in kwargs and "sampler" not in kwargs:
            self._order = kwargs["generator"] = torch.Generator()
        if kwargs.get("persistent_workers") and kwargs.get("num_workers", 0) > 0:
            neighbor_sampler.share_epoch()
        self._next_epoch = 0
        self._epoch_given = False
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

    @property
    def epoch(self) -> int:
        """The epoch of the current (or last) iteration."""
        return self.link_sampler.epoch

    def set_epoch(self, epoch: int) -> None:
        """Makes the next iteration epoch ``epoch``; without a call, each iteration is the
        one after the previous one (the first is epoch 0)."""
        self.link_sampler.set_epoch(epoch)
        self._next_epoch = int(epoch)
        self._epoch_given = True

    def __iter__(self) -> Iterator[Any]:
        if not self._epoch_given:
            self.link_sampler.set_epoch(self._next_epoch)
        self._epoch_given = False
        self._next_epoch = self.link_sampler.epoch + 1
        if self._order is not None:
            self._order.manual_seed(self.link_sampler.call_seed(b"order"))
        return super().__iter__()
