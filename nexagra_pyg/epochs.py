"""Epochs and reproducibility of the loaders.

Each iteration of a loader is one epoch: the epoch given to ``set_epoch`` since the previous
iteration began, or else the previous iteration's epoch plus one (the first is epoch 0); an
epoch is any Python int. When an iteration begins, in the main process, the loader calls
``sampler.set_epoch(epoch)`` and draws the order of the seeds:

- with ``seed`` given, the draws and the order depend on (``seed``, epoch) alone;
- with ``seed`` None, the sampler's epoch key and the order come from torch's generators (the
  order from ``generator=`` when given, as ``torch.utils.data.RandomSampler`` draws it), so
  ``torch.manual_seed`` repeats the batches, as it does with PyG.

Nothing is drawn in loader workers or in the prefetching thread, so the batches never depend
on ``num_workers`` or on prefetching. With persistent workers the sampler keeps its key in
shared memory (``share_epoch``), so workers started in an earlier epoch see the current one.

A loader holds itself only weakly (its collate and filter functions, which the torch iterator
of persistent workers keeps): it is freed when the last reference goes, not by the garbage
collector. Collecting a cycle closes the multiprocessing queues before the iterator's
shutdown sends its stop requests through them, and every worker then takes torch's 5 s
timeout to stop.
"""

from __future__ import annotations

import functools
import hashlib
import weakref
from collections.abc import Callable, Iterator
from typing import Any

import numpy as np
import torch
from torch.utils.data import DataLoader, Sampler
from torch_geometric.loader.base import DataLoaderIterator

from nexagra_pyg.prefetch import Prefetcher, building_ahead
from nexagra_pyg.sampler import NeighborSampler, int_bytes
from nexagra_pyg.transfer import pack, unpack


def check_int(value: Any, name: str) -> int:
    if isinstance(value, bool | np.bool_) or not isinstance(value, int | np.integer):
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}")
    return int(value)


def seeded_generator(seed: int, epoch: int, purpose: bytes) -> torch.Generator:
    """A torch generator whose state depends on (``seed``, ``epoch``, ``purpose``) only."""
    digest = hashlib.blake2b(digest_size=8, person=b"nexagra_order")
    digest.update(int_bytes(seed))
    digest.update(int_bytes(epoch))
    digest.update(purpose)
    return torch.Generator().manual_seed(int.from_bytes(digest.digest(), "little") >> 1)


class EpochOrder(Sampler[int]):
    """The shuffled order of ``size`` input positions, drawn by :meth:`draw` when an epoch
    begins (in the main process) and replayed by every iterator of that epoch."""

    def __init__(self, size: int, generator: torch.Generator | None = None) -> None:
        self.size = int(size)
        self.generator = generator
        self._order: list[int] | None = None
        self.positions: torch.Tensor | None = None  # the order as a tensor

    def __len__(self) -> int:
        return self.size

    def draw(self, seed: int | None, epoch: int) -> None:
        if seed is not None:
            generator = seeded_generator(seed, epoch, b"shuffle")
        elif self.generator is not None:
            generator = self.generator
        else:  # as RandomSampler: one draw from the global generator seeds the order
            generator = torch.Generator()
            generator.manual_seed(int(torch.empty((), dtype=torch.int64).random_().item()))
        positions = torch.randperm(self.size, generator=generator)
        self._order, self.positions = positions.tolist(), positions

    @property
    def order(self) -> list[int] | None:
        """The positions of the current epoch in their order (None: none drawn yet)."""
        return self._order

    def __iter__(self) -> Iterator[int]:
        if self._order is None:
            raise RuntimeError("the order of an epoch is drawn when the loader's iteration begins")
        return iter(self._order)


class Epochs:
    """The epoch count of one loader over its sampler (``set_epoch``, ``seed`` and
    ``share_epoch`` as nexagra_pyg.NeighborSampler has them)."""

    def __init__(
        self, sampler: Any, order: EpochOrder | None = None, persistent_workers: bool = False
    ) -> None:
        self.sampler = sampler
        self.order = order
        self.epoch: int | None = None
        self._given: int | None = None
        if persistent_workers and hasattr(sampler, "share_epoch"):
            sampler.share_epoch()

    @property
    def current(self) -> int:
        if self.epoch is None:
            return 0 if self._given is None else self._given
        return self.epoch

    def set_epoch(self, epoch: int) -> None:
        """Makes the next iteration epoch ``epoch``."""
        self._given = check_int(epoch, "epoch")

    def begin(self) -> int:
        """Starts the next iteration's epoch, in the main process; returns it."""
        if self._given is not None:
            epoch = self._given
        else:
            epoch = 0 if self.epoch is None else self.epoch + 1
        self._given = None
        self.epoch = epoch
        # Another BaseSampler (neighbor_sampler=) may have no epochs and no seed.
        if hasattr(self.sampler, "set_epoch"):
            self.sampler.set_epoch(epoch)
        if self.order is not None:
            self.order.draw(getattr(self.sampler, "seed", None), epoch)
        return epoch


def shuffle_options(loader_kwargs: dict[str, Any], size: int, shuffle: bool) -> EpochOrder | None:
    """Replaces ``shuffle=True`` in the DataLoader keywords by an :class:`EpochOrder`."""
    if not shuffle:
        return None
    if loader_kwargs.get("sampler") is not None or loader_kwargs.get("batch_sampler") is not None:
        raise ValueError("sampler option is mutually exclusive with shuffle")
    order = EpochOrder(size, loader_kwargs.get("generator"))
    loader_kwargs["sampler"] = order
    return order


def check_threads(num_threads: Any) -> int:
    num_threads = check_int(num_threads, "num_threads")
    if num_threads < 1:
        raise ValueError(f"num_threads must be at least 1, not {num_threads}")
    return num_threads


def positions_tensor(index: Any) -> Any:
    """A list of input positions as the int64 tensor PyG's sampler inputs make of it
    (``torch.tensor(index, dtype=torch.long)``), through numpy, which reads a list of ints
    several times faster; anything else as it is, for PyG to take."""
    if type(index) is list:
        array = np.array(index)
        if array.dtype == np.int64 and array.ndim == 1:
            return torch.from_numpy(array)
    return index


def packed_in_worker(out: Any) -> Any:
    """A collated output as it leaves the process: packed in a loader worker."""
    return pack(out) if torch.utils.data.get_worker_info() is not None else out


def _bind(function: Callable[..., Any], loader: Any) -> Callable[[Any], Any]:
    return functools.partial(function, loader)


class LoaderMethod:
    """``function`` bound to a loader it holds weakly. A pickled copy (for spawned workers)
    holds the loader itself."""

    def __init__(self, loader: Any, function: Callable[..., Any]) -> None:
        self._loader = weakref.ref(loader)
        self._function = function

    def _target(self) -> Any:
        loader = self._loader()
        if loader is None:
            raise RuntimeError("the loader of this function was freed")
        return loader

    def __call__(self, value: Any) -> Any:
        return self._function(self._target(), value)

    def __reduce__(self) -> tuple[Any, ...]:
        return (_bind, (self._function, self._target()))


class ShowsIterator:
    """Shows the attributes of the iterator it wraps (``_workers``, ...)."""

    iterator: Any

    def __getattr__(self, name: str) -> Any:
        if name == "iterator":  # not set yet
            raise AttributeError(name)
        return getattr(self.iterator, name)


class LoaderIteration(ShowsIterator, Iterator[Any]):
    """What iterating over a loader returns: the loader's iterator, and the loader itself
    held for as long as the iteration lasts (the loader's functions in the iterator hold it
    weakly). Freeing it leaves persistent workers running: they are the loader's."""

    def __init__(self, loader: Any, iterator: Iterator[Any]) -> None:
        self.loader = loader
        self.iterator = iterator

    def __iter__(self) -> LoaderIteration:
        return self

    def __next__(self) -> Any:
        return next(self.iterator)

    def __len__(self) -> int:
        return len(self.iterator)  # type: ignore[arg-type]


class BatchIterator(ShowsIterator, DataLoaderIterator):
    """PyG's DataLoaderIterator that also shows the attributes of the torch iterator it
    wraps (``_workers``, ...), as the bare torch iterator PyG's loaders return when they
    filter in the workers does."""


class LoaderMachinery:
    """What both loaders add to PyG's: epochs, prefetching without workers, batches from
    workers in one buffer, attributes gathered on ``num_threads`` threads. A subclass of a
    PyG loader mixes it in before the PyG class and calls :meth:`_setup` before the PyG
    constructor and :meth:`_hold_weakly` after it."""

    _epochs: Epochs
    _prefetch: bool
    num_threads: int

    def _setup(
        self,
        sampler: Any,
        size: int,
        loader_kwargs: dict[str, Any],
        num_threads: int,
        prefetch: bool | None,
    ) -> None:
        order = shuffle_options(loader_kwargs, size, bool(loader_kwargs.pop("shuffle", False)))
        workers = loader_kwargs.get("num_workers", 0)
        persistent = bool(loader_kwargs.get("persistent_workers", False)) and workers > 0
        self._epochs = Epochs(sampler, order, persistent)
        # Another sampler may draw from torch's generators: ahead of the loop, its draws
        # would race with the caller's, so it prefetches only when asked to.
        ours = isinstance(sampler, NeighborSampler)
        self._prefetch = workers == 0 and (ours if prefetch is None else bool(prefetch))
        self.num_threads = check_threads(num_threads)
        self._prefetcher: weakref.ref[Prefetcher] | None = None

    def _hold_weakly(self) -> None:
        """Replaces the DataLoader's collate function, the loader's own method, by one
        holding the loader weakly (see the module's docstring)."""
        self.collate_fn = LoaderMethod(self, type(self).collate_fn)  # type: ignore[method-assign, assignment]

    @property
    def epoch(self) -> int:
        """The epoch of the current (or last) iteration; before the first, the one it will
        have."""
        return self._epochs.current

    def set_epoch(self, epoch: int) -> None:
        """Makes the next iteration epoch ``epoch`` (as DistributedSampler.set_epoch)."""
        self._epochs.set_epoch(epoch)

    def __iter__(self) -> Iterator[Any]:
        previous = self._prefetcher() if self._prefetcher is not None else None
        if previous is not None:
            previous.close()  # its later batches would draw with the new epoch
        self._epochs.begin()
        iterator = LoaderIteration(self, super().__iter__())  # type: ignore[misc]
        if not self._prefetch:
            return iterator
        prefetcher = Prefetcher(iterator, finish=self._finish)
        self._prefetcher = weakref.ref(prefetcher)
        return prefetcher

    def build(self, out: Any) -> Any:
        """The batch of a sampler output, before the user's ``transform``."""
        raise NotImplementedError

    def filter_fn(self, out: Any) -> Any:
        """The batch of ``out`` as PyG's filter_fn makes it, in two steps: on a prefetching
        thread only the first, which runs no user code; the prefetcher runs
        :meth:`_finish` on the consuming thread, so that the user's callbacks run in batch
        order there (drawing from torch's generators as without prefetching) and never
        beside the user's own code."""
        if self.transform_sampler_output:  # type: ignore[attr-defined]
            ahead = out  # the batch is built from the transformed output
        else:
            ahead = self.build(out)
        return ahead if building_ahead() else self._finish(ahead)

    def _finish(self, value: Any) -> Any:
        """The second step of :meth:`filter_fn`: the user's callbacks."""
        if self.transform_sampler_output:  # type: ignore[attr-defined]
            value = self.build(self.transform_sampler_output(value))  # type: ignore[attr-defined]
        return value if self.transform is None else self.transform(value)  # type: ignore[attr-defined]

    def collate_fn(self, index: Any) -> Any:
        return packed_in_worker(super().collate_fn(positions_tensor(index)))  # type: ignore[misc]

    def _get_iterator(self) -> Iterator[Any]:
        iterator = DataLoader._get_iterator(self)  # type: ignore[arg-type]
        workers = self.num_workers > 0  # type: ignore[attr-defined]
        if self.filter_per_worker:  # type: ignore[attr-defined]
            return BatchIterator(iterator, unpack) if workers else iterator
        if workers:
            return BatchIterator(iterator, LoaderMethod(self, _filter_packed))
        return BatchIterator(iterator, self.filter_fn)  # type: ignore[attr-defined]


def _filter_packed(loader: Any, out: Any) -> Any:
    return loader.filter_fn(unpack(out))
