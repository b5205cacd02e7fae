"""Batches from loader workers to the main process in one shared-memory buffer.

A worker's batch would otherwise cross as one shared-memory segment per tensor (a file
descriptor sent, a segment mapped and unmapped, for each of a batch's ~35 tensors). The
worker packs every tensor of the batch into one buffer instead (:func:`pack`); the main
process views them out of it (:func:`unpack`): the same values, dtypes and shapes.
``bench/loader_workers.py`` measures the difference.
"""

from __future__ import annotations

import dataclasses
from typing import Any

import torch
from torch_geometric.data import Data, HeteroData
from torch_geometric.sampler import HeteroSamplerOutput, SamplerOutput

_ALIGN = 64
# Off: tensors cross one by one, as torch sends them (bench/loader_workers.py compares).
enabled = True


@dataclasses.dataclass(frozen=True)
class _Slot:
    offset: int
    dtype: torch.dtype
    shape: tuple[int, ...]


class Packed:
    """A batch whose tensors are slots of one shared buffer."""

    def __init__(self, value: Any, buffer: torch.Tensor) -> None:
        self.value = value
        self.buffer = buffer

    def pin_memory(self, device: Any = None) -> Packed:
        """The loader's pin_memory thread pins the one buffer, and so every tensor."""
        return Packed(self.value, self.buffer.pin_memory())


def _packable(value: Any) -> bool:
    return (
        type(value) is torch.Tensor
        and value.device.type == "cpu"
        and value.layout == torch.strided
        and not value.requires_grad
    )


def _containers(value: Any) -> list[Any]:
    """The mutable mappings holding the tensors of a batch or a sampler output."""
    if isinstance(value, Data | HeteroData):
        return list(value.stores)
    if isinstance(value, SamplerOutput | HeteroSamplerOutput):
        found: list[Any] = [value]
        for field in dataclasses.fields(value):
            entry = getattr(value, field.name)
            if isinstance(entry, dict):
                found.append(entry)
        return found
    return []


def _items(container: Any) -> list[tuple[Any, Any]]:
    if isinstance(container, dict):
        return list(container.items())
    if dataclasses.is_dataclass(container):
        return [(f.name, getattr(container, f.name)) for f in dataclasses.fields(container)]
    return list(container.items())


def _set(container: Any, key: Any, value: Any) -> None:
    if dataclasses.is_dataclass(container) and not isinstance(container, dict):
        setattr(container, key, value)
    else:
        container[key] = value


def pack(value: Any) -> Any:
    """In a worker: ``value`` (a batch or sampler output) with its tensors moved into one
    shared buffer, or ``value`` itself when there is nothing to pack."""
    if not enabled:
        return value
    containers = _containers(value)
    entries = []
    total = 0
    for container in containers:
        for key, item in _items(container):
            if _packable(item):
                entries.append((container, key, item, total))
                size = item.numel() * item.element_size()
                total += -(-size // _ALIGN) * _ALIGN
    if not entries:
        return value
    buffer = torch.empty(total, dtype=torch.uint8).share_memory_()
    for container, key, item, offset in entries:
        size = item.numel() * item.element_size()
        view = buffer[offset : offset + size].view(item.dtype).view(item.shape)
        view.copy_(item)
        _set(container, key, _Slot(offset, item.dtype, tuple(item.shape)))
    return Packed(value, buffer)


def unpack(value: Any) -> Any:
    """In the main process: the batch of :func:`pack`, its tensors views of the buffer."""
    if not isinstance(value, Packed):
        return value
    buffer = value.buffer
    for container in _containers(value.value):
        for key, item in _items(container):
            if isinstance(item, _Slot):
                count = 1
                for size in item.shape:
                    count *= size
                nbytes = count * item.dtype.itemsize
                tensor = buffer[item.offset : item.offset + nbytes].view(item.dtype)
                _set(container, key, tensor.view(item.shape))
    return value.value
