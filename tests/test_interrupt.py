"""Ctrl-C during a long call: KeyboardInterrupt arrives at once, the call leaves no trace.

The call runs in a child process (a stray SIGINT must not reach pytest) that takes seconds
uninterrupted: a million cheap hops along 16 edge types, or one hop over a frontier of
400,000 entries along 200 edge types; or a call that waits for such a call running in
another thread. A dense graph, few entries with thousands of records each and a result of
some 300 MB, takes a second or two; so does one frontier entry that records 24 million
neighbours. The parent sends SIGINT half a second (the dense and long-entry cases: 0.15 s)
into the call and compares the child's clock at the KeyboardInterrupt with its own at the
signal (CLOCK_MONOTONIC is system-wide). The bound asserted is generous for a shared
machine (0.5 s; for the long entry, whose uninterrupted rest takes only some tenths of a
second, the goal of 0.1 s; three times these under AddressSanitizer), and the measured
delay is printed (pytest -s)."""

import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from tests.helpers.sanitizer import asan_loaded

CHILD = textwrap.dedent(
    """
    import signal
    import sys
    import threading
    import time

    import numpy as np

    from nexagra import NeighborSampler

    # A shell that starts the tests in the background makes them ignore SIGINT, and
    # Python keeps an ignored SIGINT ignored: turn it into KeyboardInterrupt here.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    kind = sys.argv[1]
    rng = np.random.default_rng(5)


    def as_lists(result):
        return [[(key, value.tolist()) for key, value in d.items()] for d in result]


    if kind in ("hops", "waiting"):
        # A small graph, 16 edge types and a million hops; every hop reads the fan-out
        # dict once per edge type.
        colptr = np.arange(0, 8 * 64 + 1, 8, dtype=np.int64)
        row = rng.integers(0, 64, 8 * 64).astype(np.int64)
        keys = [f"n__to{i}__n" for i in range(16)]
        ctor = dict(
            node_types=["n"],
            edge_types=[("n", f"to{i}", "n") for i in range(16)],
            colptr=dict.fromkeys(keys, colptr),
            row=dict.fromkeys(keys, row),
            node_time={},
        )
        long_call = dict(
            num_neighbors=dict.fromkeys(keys, np.zeros(1_000_000, dtype=np.int64)),
            sampling_time_offsets={},
            entity_table="n",
            seed_node=np.arange(8, dtype=np.int64),
            seed_time=np.zeros(0, dtype=np.int64),
        )
        # Random picks: the interrupted call drew nothing, so this matches a fresh sampler.
        normal_call = dict(long_call, num_neighbors=dict.fromkeys(keys, np.array([3, 2])))
    elif kind == "dense":
        # Every one of 2,500 nodes has the same 2,500 in-neighbours: hop 1 records them
        # all for each of six seeds, few frontier entries with many records each.
        m = 2500
        colptr = np.concatenate([[0, m], m + np.arange(1, m + 1) * m]).astype(np.int64)
        row = np.concatenate([np.arange(1, m + 1), np.tile(np.arange(1, m + 1), m)])
        ctor = dict(
            node_types=["n"],
            edge_types=[("n", "to", "n")],
            colptr={"n__to__n": colptr},
            row={"n__to__n": row.astype(np.int64)},
            node_time={},
        )
        long_call = dict(
            num_neighbors={"n__to__n": np.array([-1, -1])},
            sampling_time_offsets={},
            entity_table="n",
            seed_node=np.zeros(6, dtype=np.int64),
            seed_time=np.zeros(0, dtype=np.int64),
        )
        normal_call = dict(long_call, num_neighbors={"n__to__n": np.array([3, 2])})
    elif kind == "long-entry":
        # One frontier entry: the seed's column holds 24 million distinct neighbours, all
        # taken (about a second uninterrupted).
        m = 24_000_000
        ctor = dict(
            node_types=["n"],
            edge_types=[("n", "to", "n")],
            colptr={"n__to__n": np.array([0, m], dtype=np.int64)},
            row={"n__to__n": rng.permutation(m).astype(np.int64) + 1},
            node_time={},
        )
        long_call = dict(
            num_neighbors={"n__to__n": np.array([-1])},
            sampling_time_offsets={},
            entity_table="n",
            seed_node=np.zeros(1, dtype=np.int64),
            seed_time=np.zeros(0, dtype=np.int64),
        )
        normal_call = dict(long_call, num_neighbors={"n__to__n": np.array([3])})
    else:
        # Hop 0 takes the 400,000 in-neighbours of one seed; hop 1 searches the time
        # column of each of them along 200 edge types, finding nothing.
        m, degree, keys = 400_000, 8, 200
        order = rng.permutation(m).astype(np.int64)
        times_a = np.empty(m, dtype=np.int64)
        times_a[order] = np.arange(m)
        back = np.sort(rng.integers(0, m, (m, degree)), axis=1).astype(np.int64).ravel()
        back_colptr = np.arange(0, m * degree + 1, degree, dtype=np.int64)
        to_colptr = np.full(m + 1, m, dtype=np.int64)
        to_colptr[0] = 0
        back_keys = [f"b__back{i}__a" for i in range(keys)]
        ctor = dict(
            node_types=["a", "b"],
            edge_types=[("a", "to", "b")] + [("b", f"back{i}", "a") for i in range(keys)],
            colptr={"a__to__b": to_colptr, **dict.fromkeys(back_keys, back_colptr)},
            row={"a__to__b": order, **dict.fromkeys(back_keys, back)},
            node_time={"a": times_a, "b": np.arange(m, dtype=np.int64)},
        )
        nothing = [[None, 0], [None, -(2 * 10**9)]]
        long_call = dict(
            num_neighbors={},
            sampling_time_offsets={"a__to__b": [[None, 0], [None, 0]]}
            | dict.fromkeys(back_keys, nothing),
            entity_table="b",
            seed_node=np.array([0], dtype=np.int64),
            seed_time=np.array([10**9], dtype=np.int64),
        )
        normal_call = dict(
            long_call,
            sampling_time_offsets=dict.fromkeys(["a__to__b"] + back_keys, [[None, 0]]),
            entity_table="a",
            seed_node=np.array([5, 7, 5], dtype=np.int64),
            seed_time=np.array([10**9, 100, 3], dtype=np.int64),
        )

    sampler = NeighborSampler(**ctor)
    runner = None
    if kind == "waiting":
        # Another thread runs the long call (its fan-out dict runs Python code, so the
        # threads take turns); this one waits for it in its own call.
        class Slow(dict):
            def __getitem__(self, key):
                return super().__getitem__(key)

        fan_outs = dict.fromkeys(keys, np.zeros(600_000, dtype=np.int64))
        first = dict(long_call, num_neighbors=Slow(fan_outs))
        runner = threading.Thread(target=lambda: sampler.sample(**first))
        runner.start()
        time.sleep(0.2)
        long_call = normal_call
    # Built before the parent is told to send SIGINT: a signal must find the child in
    # the call, not on its way there.
    fresh = NeighborSampler(**ctor)
    start = time.monotonic()
    print("calling", start, flush=True)
    try:
        sampler.sample(**long_call)
        print("finished", time.monotonic() - start, flush=True)
        if runner is not None:
            fresh.sample(**long_call)
    except KeyboardInterrupt:
        print("interrupted", time.monotonic(), flush=True)
    if runner is not None:
        runner.join()
    same = as_lists(sampler.sample(**normal_call)) == as_lists(fresh.sample(**normal_call))
    print("usable" if same else "differs", flush=True)
    """
)


def run_child(kind, interrupt_after):
    """Runs the child; returns its output lines and the time the signal was sent."""
    child = subprocess.Popen(
        [sys.executable, "-c", CHILD, kind],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        first = child.stdout.readline().split()
        assert first and first[0] == "calling", child.stderr.read()
        sent = None
        if interrupt_after is not None:
            time.sleep(interrupt_after)
            sent = time.monotonic()
            os.kill(child.pid, signal.SIGINT)
        out, err = child.communicate(timeout=120)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 0, err[-3000:]
    return [first] + [line.split() for line in out.splitlines()], sent


@pytest.mark.parametrize(
    "kind, interrupt_after, bound",
    [
        ("hops", 0.5, 0.5),
        ("wide", 0.5, 0.5),
        ("waiting", 0.5, 0.5),
        ("dense", 0.15, 0.5),
        ("long-entry", 0.15, 0.25),
    ],
)
def test_sigint_interrupts_a_long_call(kind, interrupt_after, bound):
    if asan_loaded():
        bound *= 3  # the instrumented build fills and copies several times slower
    lines, sent = run_child(kind, interrupt_after)
    assert lines[1][0] == "interrupted", lines  # the call did not finish first
    latency = float(lines[1][1]) - sent
    assert latency < bound, f"KeyboardInterrupt {latency:.3f} s after SIGINT"
    assert lines[2] == ["usable"]
    print(f"{kind}: KeyboardInterrupt {latency * 1e3:.1f} ms after SIGINT")
