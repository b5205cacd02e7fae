"""Prefetching in a background thread for loaders without workers.

While the training step runs, a thread draws and builds the next batch (native sampling and
the gathering of rows release the interpreter lock). The batches are those of the wrapped
iterator, in its order; an exception raised for a batch reaches the caller at that batch;
dropping the iterator (a ``break`` out of the loop) or :meth:`Prefetcher.close` stops the
thread after the batch it is building.

The thread only builds: ``finish``, when given, runs on the consuming thread, on each item in
order, as :meth:`Prefetcher.__next__` hands it out. Code the thread runs can ask
:func:`building_ahead` to leave to ``finish`` what must run on the consuming thread.
"""

from __future__ import annotations

import queue
import threading
from collections.abc import Callable, Iterator
from typing import Any

import torch

_ITEM, _ERROR, _END = range(3)

_thread_state = threading.local()


def building_ahead() -> bool:
    """Whether the calling thread is a prefetching thread."""
    return getattr(_thread_state, "ahead", False)


class _Producer:
    """The thread's side: it holds no reference to the Prefetcher, whose collection stops it."""

    def __init__(self, iterator: Iterator[Any], depth: int) -> None:
        # torch's thread count is per thread (OpenMP): the caller's, not the default.
        self.torch_threads = torch.get_num_threads()
        self.iterator = iterator
        self.queue: queue.Queue[tuple[int, Any]] = queue.Queue(depth)
        self.stop = threading.Event()

    def put(self, entry: tuple[int, Any]) -> bool:
        while not self.stop.is_set():
            try:
                self.queue.put(entry, timeout=0.05)
                return True
            except queue.Full:
                continue
        return False

    def run(self) -> None:
        _thread_state.ahead = True
        torch.set_num_threads(self.torch_threads)
        while not self.stop.is_set():
            try:
                entry = (_ITEM, next(self.iterator))
            except StopIteration:
                self.put((_END, None))
                return
            except BaseException as error:  # noqa: BLE001 - handed to the consumer
                entry = (_ERROR, error)
            if not self.put(entry):
                return


class Prefetcher(Iterator[Any]):
    """Iterates over ``iterator`` with up to ``depth`` items built ahead in a thread, each
    passed through ``finish`` (if given) on the consuming thread."""

    def __init__(
        self,
        iterator: Iterator[Any],
        depth: int = 1,
        finish: Callable[[Any], Any] | None = None,
    ) -> None:
        self._finish = finish
        self._length = iterator.__len__() if hasattr(iterator, "__len__") else None
        self._producer = _Producer(iterator, max(int(depth), 1))
        self._thread: threading.Thread | None = threading.Thread(
            target=self._producer.run, name="nexagra_prefetch", daemon=True
        )
        self._done = False
        self._thread.start()

    def __iter__(self) -> Prefetcher:
        return self

    def __len__(self) -> int:
        if self._length is None:
            raise TypeError("the wrapped iterator has no length")
        return self._length

    def __next__(self) -> Any:
        if self._done:
            raise StopIteration
        kind, value = self._producer.queue.get()
        if kind == _ITEM:
            return value if self._finish is None else self._finish(value)
        if kind == _ERROR:
            raise value
        self.close()
        raise StopIteration

    def close(self) -> None:
        """Stops the thread (after the item it is building) and drops what it built."""
        self._done = True
        producer, thread = self._producer, self._thread
        if thread is None:
            return
        producer.stop.set()
        thread.join()
        self._thread = None
        while not producer.queue.empty():
            producer.queue.get_nowait()
        producer.iterator = iter(())

    @property
    def running(self) -> bool:
        return self._thread is not None and self._thread.is_alive()

    def __del__(self) -> None:
        self.close()
