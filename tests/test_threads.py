"""Threads sharing one sampler: a call from another thread waits for the running one.

Python code runs inside every call (dict lookups, the cyclic garbage collector while the
result is built), and a finalizer that sleeps lets other threads in. Their calls must wait
and then run, never be refused; the results are those of the same calls made one after
another in the order in which they got the sampler.
"""

import subprocess
import sys
import threading
import time
from pathlib import Path

import numpy as np
import pytest

from nexagra import NeighborSampler

FORWARD = "node__to__node"
BACKWARD = "node__from__node"
NODES = 64
ALREADY_RUNNING = (
    "NeighborSampler.sample is already running on this sampler; calls on one sampler "
    "must not overlap."
)


def arr(values):
    return np.array(values, dtype=np.int64)


def graph():
    """Every node has 8 in-neighbours along each edge type: random fan-outs draw."""
    degree = 8
    colptr = arr(range(0, NODES * degree + 1, degree))
    targets = np.arange(NODES * degree, dtype=np.int64)
    return dict(
        node_types=["node"],
        edge_types=[("node", "to", "node"), ("node", "from", "node")],
        colptr={FORWARD: colptr, BACKWARD: colptr},
        row={FORWARD: (targets * 7 + 3) % NODES, BACKWARD: (targets * 13 + 5) % NODES},
        node_time={},
        seed=99,
    )


def request(call_id, fan_outs=dict):
    seeds = arr([call_id % NODES, (call_id * 5 + 1) % NODES, (call_id * 11 + 2) % NODES])
    return dict(
        num_neighbors=fan_outs({FORWARD: arr([3, 2]), BACKWARD: arr([2, 1])}),
        sampling_time_offsets={},
        entity_table="node",
        seed_node=seeds,
        seed_time=arr([]),
    )


def as_lists(result):
    return [[(key, value.tolist()) for key, value in d.items()] for d in result]


class Contention:
    """Shared state of one run: the order in which calls got the sampler, and how often a
    finalizer slept inside a running call (letting the other threads try theirs)."""

    def __init__(self):
        self.order = []
        self.inside = threading.local()
        self.finalizers_inside_calls = 0


class Sleeper:
    """Cyclic garbage whose finalizer sleeps: the collector runs it wherever it strikes."""

    def __init__(self, contention):
        self.contention = contention
        self.cycle = self

    def __del__(self):
        if getattr(self.contention.inside, "value", False):
            self.contention.finalizers_inside_calls += 1
        time.sleep(0.0002)


class RecordingFanOuts(dict):
    """num_neighbors that notes its call at the first read inside the call (and yields the
    interpreter lock there), and leaves cyclic garbage behind on every read."""

    def __init__(self, entries, call_id, contention):
        super().__init__(entries)
        self.call_id = call_id
        self.contention = contention
        self.noted = False

    def __getitem__(self, key):
        if not self.noted:
            self.noted = True
            self.contention.order.append(self.call_id)
            self.contention.inside.value = True
            time.sleep(0)  # lets the other threads run, as the collector's finalizers do
        Sleeper(self.contention)
        return super().__getitem__(key)


@pytest.mark.parametrize("threads", [2, 4])
def test_threads_wait_for_each_other(threads):
    calls_per_thread = 150
    sampler = NeighborSampler(**graph())
    contention = Contention()
    results, refused, failures = {}, [], []

    def worker(first_id):
        for call_id in range(first_id, first_id + calls_per_thread):
            fan_outs = lambda entries, call_id=call_id: RecordingFanOuts(  # noqa: E731
                entries, call_id, contention
            )
            try:
                results[call_id] = as_lists(sampler.sample(**request(call_id, fan_outs)))
            except RuntimeError as error:
                (refused if error.args == (ALREADY_RUNNING,) else failures).append(error)
            finally:
                contention.inside.value = False
            Sleeper(contention)

    workers = [
        threading.Thread(target=worker, args=(t * calls_per_thread,), daemon=True)
        for t in range(threads)
    ]
    for thread in workers:
        thread.start()
    for thread in workers:
        thread.join(timeout=120)
    assert not any(thread.is_alive() for thread in workers)

    assert refused == [] and failures == []
    total = threads * calls_per_thread
    assert sorted(contention.order) == list(range(total))
    # The collector did run finalizers inside calls, so other threads had to wait.
    assert contention.finalizers_inside_calls > 0
    # The same calls one after another, in the order in which they got the sampler.
    replay = NeighborSampler(**graph())
    for call_id in contention.order:
        assert as_lists(replay.sample(**request(call_id))) == results[call_id]


def test_waiting_thread_lets_the_running_call_finish():
    """The running call blocks in a callback until the waiting thread has started."""
    sampler = NeighborSampler(**graph())
    started, results = threading.Event(), {}

    class Blocking(dict):
        def __getitem__(self, key):
            if not started.is_set():
                second.start()
                started.set()
                time.sleep(0.2)  # the second call reaches the sampler and waits
            return super().__getitem__(key)

    def run(name, call_id, fan_outs=dict):
        results[name] = as_lists(sampler.sample(**request(call_id, fan_outs)))

    second = threading.Thread(target=run, args=("second", 2), daemon=True)
    first = threading.Thread(target=run, args=("first", 1, Blocking), daemon=True)
    first.start()
    first.join(timeout=60)
    second.join(timeout=60)
    assert not first.is_alive() and not second.is_alive()
    replay = NeighborSampler(**graph())
    assert results["first"] == as_lists(replay.sample(**request(1)))
    assert results["second"] == as_lists(replay.sample(**request(2)))


WAIT_CYCLE = (
    "NeighborSampler.sample is running on this sampler in another thread, which waits for "
    "a call this thread is making; calls on one sampler must not overlap."
)


def test_wait_that_closes_a_cycle_is_refused():
    """Thread A, inside a call on X, calls Y, which thread B runs; B's call then calls X.
    Waiting would hang both threads for ever: B's call on X is refused instead, B's call
    on Y goes on, and A's call on Y then runs."""
    x, y = NeighborSampler(**graph()), NeighborSampler(**dict(graph(), seed=7))
    b_inside, outcome = threading.Event(), {}

    class CallsY(dict):
        called = False

        def __getitem__(self, key):
            if not self.called:
                self.called = True
                assert b_inside.wait(timeout=30)
                outcome["a on y"] = as_lists(y.sample(**request(3)))
            return super().__getitem__(key)

    class CallsX(dict):
        called = False

        def __getitem__(self, key):
            if not self.called:
                self.called = True
                b_inside.set()
                time.sleep(0.3)  # A reaches Y and waits
                try:
                    x.sample(**request(4))
                except RuntimeError as error:
                    outcome["b on x"] = error
            return super().__getitem__(key)

    def run(name, sampler, call_id, fan_outs):
        outcome[name] = as_lists(sampler.sample(**request(call_id, fan_outs)))

    a = threading.Thread(target=run, args=("a on x", x, 1, CallsY), daemon=True)
    b = threading.Thread(target=run, args=("b on y", y, 2, CallsX), daemon=True)
    a.start()
    b.start()
    a.join(timeout=60)
    b.join(timeout=60)
    assert not a.is_alive() and not b.is_alive()
    assert type(outcome["b on x"]) is RuntimeError and outcome["b on x"].args == (WAIT_CYCLE,)
    replay_x, replay_y = NeighborSampler(**graph()), NeighborSampler(**dict(graph(), seed=7))
    assert outcome["a on x"] == as_lists(replay_x.sample(**request(1)))
    assert outcome["b on y"] == as_lists(replay_y.sample(**request(2)))
    assert outcome["a on y"] == as_lists(replay_y.sample(**request(3)))


FORK_CHILD = """
import os, sys, threading, time
sys.path.insert(0, sys.argv[1])
from tests.test_threads import NeighborSampler, as_lists, graph, request

sampler = NeighborSampler(**graph())
inside, release = threading.Event(), threading.Event()


class Blocking(dict):
    def __getitem__(self, key):
        inside.set()
        release.wait()  # with the interpreter lock released
        return super().__getitem__(key)


def long_call():
    sampler.sample(**request(1, Blocking))


runner = threading.Thread(target=long_call, daemon=True)
runner.start()
assert inside.wait(timeout=30)
pid = os.fork()
if pid == 0:
    # The thread inside the call does not exist here; the child's calls run, also from a
    # thread of its own, and return what a new sampler returns (the left call drew nothing).
    try:
        replay = NeighborSampler(**graph())
        got = [as_lists(sampler.sample(**request(2)))]
        worker = threading.Thread(target=lambda: got.append(as_lists(sampler.sample(**request(3)))))
        worker.start()
        worker.join()
        ok = got == [as_lists(replay.sample(**request(2))), as_lists(replay.sample(**request(3)))]
        os._exit(0 if ok else 3)
    except BaseException as error:
        print("child:", repr(error), flush=True)
        os._exit(4)
deadline = time.monotonic() + 20
while (done := os.waitpid(pid, os.WNOHANG))[0] == 0 and time.monotonic() < deadline:
    time.sleep(0.01)
if done[0] == 0:
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    print("child hung", flush=True)
    status = "hung"
else:
    status = os.waitstatus_to_exitcode(done[1])
release.set()
runner.join(timeout=30)
# The parent's call went on; its sampler is as usable as ever.
replay = NeighborSampler(**graph())
replay.sample(**request(1))
print(status, as_lists(sampler.sample(**request(2))) == as_lists(replay.sample(**request(2))))
"""


def test_fork_while_another_thread_is_inside_a_call():
    """os.fork() from one thread while another is inside a call (blocked in a callback):
    the child has no such thread, and its calls must run rather than wait for ever."""
    root = str(Path(__file__).resolve().parent.parent)
    proc = subprocess.run(
        [sys.executable, "-c", FORK_CHILD, root], capture_output=True, text=True, timeout=120
    )
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert proc.stdout.split()[-2:] == ["0", "True"], proc.stdout + proc.stderr[-3000:]
