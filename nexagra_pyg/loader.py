"""``NeighborLoader``: PyG's ``NeighborLoader(..., disjoint=True, temporal_strategy="last")``
with nexagra drawing the samples.

Epochs: the draws of a batch depend on (``seed``, epoch, the batch's seeds), the order of
the seeds with ``shuffle=True`` on (``seed``, epoch), and never on ``num_workers``. Each
iteration uses the epoch given to :meth:`NeighborLoader.set_epoch` if it was called since
the previous iteration began, and otherwise the previous iteration's epoch plus one; the
first iteration without any call is epoch 0. An epoch is any Python int.
"""

from __future__ import annotations

import hashlib
from collections.abc import Iterator, Mapping, Sequence
from enum import Enum
from typing import Any

import torch
from torch.utils.data import Sampler
from torch_geometric.data import HeteroData
from torch_geometric.loader import NodeLoader
from torch_geometric.sampler import HeteroSamplerOutput

from nexagra_pyg.batch import build_batch
from nexagra_pyg.conversion import EdgeType, check_ids, is_integer_tensor, to_int64_numpy
from nexagra_pyg.sampler import NeighborSampler, int_bytes


def _resolve_input_nodes(sampler: NeighborSampler, input_nodes: Any):
    """(node type, int64 id tensor, input ids) from a node type name or (node type, ids or
    mask). The input ids are those PyG gives a mask, the ids of its true entries; for ids
    they are None (each seed is then known by its position)."""
    graph = sampler.graph
    if isinstance(input_nodes, str):
        node_type, ids = input_nodes, None
    elif isinstance(input_nodes, tuple | list) and len(input_nodes) == 2:
        node_type, ids = input_nodes
    else:
        raise TypeError(
            "input_nodes must be a node type name or a (node type, ids or boolean mask) pair"
        )
    if node_type not in graph.num_nodes:
        raise KeyError(f"input_nodes names '{node_type}', which is not a node type of the graph")
    count = graph.num_nodes[node_type]
    if ids is None:
        return node_type, torch.arange(count), None
    if not isinstance(ids, torch.Tensor):
        ids = torch.as_tensor(ids)
    if ids.dtype == torch.bool:
        if ids.dim() != 1 or ids.numel() != count:
            raise ValueError(
                f"the input mask of '{node_type}' has shape {tuple(ids.shape)}, "
                f"expected ({count},)"
            )
        ids = ids.nonzero().view(-1)
        return node_type, ids, ids
    if not is_integer_tensor(ids) or ids.dim() != 1:
        raise TypeError(f"input node ids of '{node_type}' must be a 1-D integer tensor or mask")
    check_ids(to_int64_numpy(ids), node_type, count, "input node")
    return node_type, ids.to(torch.int64), None


# Arguments of torch_geometric.loader.NeighborLoader that name a sampling behaviour: the
# values nexagra samples with are accepted (so the swap is one line), others refused.
_PYG_ARGUMENTS = {
    "disjoint": (True, "batches are always disjoint (one subgraph per seed)"),
    "temporal_strategy": ("last", "with times the latest neighbours are taken"),
    "replace": (False, "neighbours are drawn without replacement"),
    "subgraph_type": ("directional", "sampled edges are those walked, from source to seed"),
    "directed": (True, "sampled edges are those walked, from source to seed"),
    "weight_attr": (None, "weighted sampling is not supported"),
}


def _check_pyg_arguments(kwargs: dict[str, Any]) -> None:
    for name, (supported, reason) in _PYG_ARGUMENTS.items():
        if name in kwargs:
            value = kwargs.pop(name)
            plain = value.value if isinstance(value, Enum) else value  # SubgraphType
            if plain != supported or type(plain) is not type(supported):
                raise ValueError(f"{name}={value!r} is not supported: {reason}")
    kwargs.pop("is_sorted", None)  # the conversion sorts in any case


class _EpochPermutation(Sampler[int]):
    """A permutation of the input positions that depends on (seed, epoch) only."""

    def __init__(self, loader: NeighborLoader, size: int) -> None:
        self._loader = loader
        self._size = size

    def __len__(self) -> int:
        return self._size

    def __iter__(self) -> Iterator[int]:
        sampler = self._loader.node_sampler
        digest = hashlib.blake2b(digest_size=8, person=b"nexagra_shuffle")
        digest.update(int_bytes(sampler.seed))
        digest.update(sampler.epoch_key)
        generator = torch.Generator().manual_seed(int.from_bytes(digest.digest(), "little") >> 1)
        return iter(torch.randperm(self._size, generator=generator).tolist())


class NeighborLoader(NodeLoader):
    """Mini-batches of per-seed subgraphs sampled by nexagra, as PyG's ``NeighborLoader``
    in disjoint mode yields them.

    ``num_neighbors``, ``time_attr``, ``time_windows`` and ``seed`` are those of
    :class:`nexagra_pyg.NeighborSampler`; ``input_nodes`` is a node type name or a
    (node type, ids or boolean mask) pair; ``input_time`` gives every input node its own
    seed time. A batch's ``input_id`` holds, as in PyG, the positions of its seeds in the
    ids, the node ids for a mask, or the entries of an ``input_id`` tensor (one per input
    node) given here. Other keyword arguments go to
    :class:`torch_geometric.loader.NodeLoader` and
    :class:`torch.utils.data.DataLoader` (``num_workers``, ``transform``, ...), except the
    sampling options of PyG's ``NeighborLoader``: ``disjoint=True``,
    ``temporal_strategy="last"``, ``replace=False``, ``subgraph_type="directional"``,
    ``directed=True``, ``weight_attr=None`` and ``is_sorted`` are accepted (that is how
    nexagra samples), other values raise ValueError.
    """

    def __init__(
        self,
        data: HeteroData,
        num_neighbors: Sequence[int] | Mapping[EdgeType, Sequence[int]],
        input_nodes: Any,
        input_time: torch.Tensor | None = None,
        time_attr: str | None = None,
        time_windows: Mapping[EdgeType, Sequence[tuple[int | None, int]]] | None = None,
        seed: int = 0,
        batch_size: int = 1,
        shuffle: bool = False,
        **loader_kwargs: Any,
    ) -> None:
        _check_pyg_arguments(loader_kwargs)
        sampler = NeighborSampler(
            data,
            num_neighbors,
            disjoint=True,
            temporal_strategy="last",
            time_attr=time_attr,
            time_windows=time_windows,
            seed=seed,
        )
        node_type, ids, input_id = _resolve_input_nodes(sampler, input_nodes)
        if loader_kwargs.get("input_id") is not None:
            input_id = loader_kwargs.pop("input_id")
            if not isinstance(input_id, torch.Tensor) or input_id.dim() != 1:
                raise TypeError("input_id must be a 1-D tensor (one entry per input node)")
            if input_id.numel() != ids.numel():
                raise ValueError(
                    f"input_id has {input_id.numel()} entries for {ids.numel()} input nodes"
                )
        loader_kwargs.pop("input_id", None)
        if input_time is not None:
            if not is_integer_tensor(input_time) or input_time.dim() != 1:
                raise TypeError("input_time must be a 1-D integer tensor")
            if input_time.numel() != ids.numel():
                raise ValueError(
                    f"input_time has {input_time.numel()} entries for {ids.numel()} input nodes"
                )
            if time_attr is None:
                raise ValueError("input_time is given, but time_attr is None")
        elif time_attr is not None and node_type not in sampler.graph.node_time:
            raise ValueError(
                f"input node type '{node_type}' has no '{time_attr}' attribute, so its seeds "
                "have no times: give input_time"
            )
        if shuffle:
            if "sampler" in loader_kwargs or "batch_sampler" in loader_kwargs:
                raise ValueError("shuffle=True cannot be combined with a sampler or batch_sampler")
            loader_kwargs["sampler"] = _EpochPermutation(self, int(ids.numel()))
        if loader_kwargs.get("persistent_workers") and loader_kwargs.get("num_workers", 0) > 0:
            sampler.share_epoch()
        self._next_epoch = 0
        self._epoch_given = False
        super().__init__(
            data,
            node_sampler=sampler,
            input_nodes=(node_type, ids),
            input_time=input_time,
            input_id=input_id,
            batch_size=batch_size,
            shuffle=False,
            **loader_kwargs,
        )

    @property
    def epoch(self) -> int:
        """The epoch of the current (or last) iteration."""
        return self.node_sampler.epoch

    def set_epoch(self, epoch: int) -> None:
        """Makes the next iteration epoch ``epoch`` (as DistributedSampler.set_epoch)."""
        self.node_sampler.set_epoch(epoch)
        self._next_epoch = int(epoch)
        self._epoch_given = True

    def __iter__(self) -> Iterator[Any]:
        if not self._epoch_given:
            self.node_sampler.set_epoch(self._next_epoch)
        self._epoch_given = False
        self._next_epoch = self.node_sampler.epoch + 1
        return super().__iter__()

    def filter_fn(self, out: HeteroSamplerOutput) -> HeteroData:
        if self.transform_sampler_output:
            out = self.transform_sampler_output(out)
        batch = build_batch(self.data, out, self.input_data.input_type)
        return batch if self.transform is None else self.transform(batch)
