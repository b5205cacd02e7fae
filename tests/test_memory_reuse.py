"""Tables kept between calls, grown by a huge call and trimmed by the small calls after it,
never change a result: every call equals the reference model's, in call order."""

import json
import os
import subprocess
import sys

import numpy as np
import pytest

import nexagra
from tests.helpers.reference_sampler import ReferenceSampler

KEY = "node__to__node"
NODES = 2000


def graph(timed):
    rng = np.random.default_rng(7)
    degrees = rng.integers(0, 25, NODES)
    colptr = np.concatenate([[0], np.cumsum(degrees)]).astype(np.int64)
    row = rng.integers(0, NODES, int(colptr[-1])).astype(np.int64)
    node_time = {}
    if timed:
        times = rng.integers(0, 1000, NODES).astype(np.int64)
        for v in range(NODES):  # columns in time order
            column = row[colptr[v] : colptr[v + 1]]
            column[:] = column[np.argsort(times[column], kind="stable")]
        node_time = {"node": times}
    return dict(
        node_types=["node"],
        edge_types=[("node", "to", "node")],
        colptr={KEY: colptr},
        row={KEY: row},
        node_time=node_time,
        seed=5,
    )


def requests(timed):
    """Small calls, one huge call (6000 seeds, every neighbour), small calls, huge again."""
    rng = np.random.default_rng(11)

    def call(seeds, fan_out):
        seed_node = rng.integers(0, NODES, seeds).astype(np.int64)
        seed_time = rng.integers(0, 1000, seeds).astype(np.int64) if timed else seed_node[:0]
        return ({KEY: np.array(fan_out, dtype=np.int64)}, {}, "node", seed_node, seed_time)

    small = [call(4, [3, 2]) for _ in range(12)]
    return [small[0], call(6000, [-1, 2]), *small[1:11], call(6000, [5, 3]), small[11]]


@pytest.mark.parametrize("timed", [False, True], ids=["random", "latest-k"])
def test_trimmed_tables_give_the_reference_results(timed):
    ctor = graph(timed)
    sampler = nexagra.NeighborSampler(**ctor)
    reference = ReferenceSampler(**ctor)
    for request in requests(timed):
        got = sampler.sample(*request)
        want = reference.sample(*request)
        for got_dict, want_dict in zip(got, want, strict=True):
            assert got_dict.keys() == want_dict.keys()
            for key in got_dict:
                np.testing.assert_array_equal(got_dict[key], want_dict[key])


@pytest.mark.parametrize("timed", [False, True], ids=["random", "latest-k"])
def test_result_streams_growing_past_a_mebibyte_keep_their_values(timed):
    """Calls of a few hundred thousand records grow their streams several times within a
    call and again in a larger later call (moving the values each time); every value stays."""
    ctor = graph(timed)
    sampler = nexagra.NeighborSampler(**ctor)
    reference = ReferenceSampler(**ctor)
    rng = np.random.default_rng(3)
    for seeds in (12000, 12000, 20000):
        seed_node = rng.integers(0, NODES, seeds).astype(np.int64)
        seed_time = rng.integers(0, 1000, seeds).astype(np.int64) if timed else seed_node[:0]
        request = ({KEY: np.array([-1, 1], dtype=np.int64)}, {}, "node", seed_node, seed_time)
        got = sampler.sample(*request)
        want = reference.sample(*request)
        assert got[0][KEY].size > 2**17  # more than a mebibyte of int64 values
        for got_dict, want_dict in zip(got, want, strict=True):
            assert got_dict.keys() == want_dict.keys()
            for key in got_dict:
                np.testing.assert_array_equal(got_dict[key], want_dict[key])


HUB_CHILD = """
import ctypes, gc, json, sys
import numpy as np
import nexagra

hub_neighbors, kind = int(sys.argv[1]), sys.argv[2]
key = "n__to__n"
small = 1000
degrees = np.zeros(hub_neighbors + 1, dtype=np.int64)
degrees[0] = hub_neighbors
degrees[1 : small + 1] = 8
rng = np.random.default_rng(3)
row = np.concatenate([np.arange(1, hub_neighbors + 1), rng.integers(1, small + 1, 8 * small)])
ctor = dict(
    node_types=["n"],
    edge_types=[("n", "to", "n")],
    colptr={key: np.concatenate([[0], np.cumsum(degrees)]).astype(np.int64)},
    row={key: row.astype(np.int64)},
    node_time={},
)
empty = np.empty(0, dtype=np.int64)


def call(seeds, fan_out):
    return ({key: np.array(fan_out, dtype=np.int64)}, {}, "n", np.array(seeds, dtype=np.int64),
            empty)


def rss_mb():
    gc.collect()
    ctypes.CDLL("libc.so.6").malloc_trim(0)
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) for l in f if l.startswith("VmRSS:")) / 1024


sampler, fresh = nexagra.NeighborSampler(**ctor), nexagra.NeighborSampler(**ctor)
calls = [call([1 + (i * 37) % small], [8, 8]) for i in range(8)]
same = all(
    [a.tolist() for a in d1.values()] == [a.tolist() for a in d2.values()]
    for d1, d2 in zip(sampler.sample(*calls[0]), fresh.sample(*calls[0]))
)
base = rss_mb()
if kind == "one-hub":
    # One seed reaches every in-neighbour of the hub, then small one-seed calls.
    assert sampler.sample(*call([0], [-1]))[2]["n"].size == hub_neighbors + 1
    for kw in calls[1:]:
        for d1, d2 in zip(sampler.sample(*kw), fresh.sample(*kw)):
            same = same and [a.tolist() for a in d1.values()] == [a.tolist() for a in d2.values()]
else:
    # 32-seed calls in which seed i of call i is the hub.
    for i in range(24):
        seeds = 1 + (np.arange(32) * 13 + i) % small
        seeds[i] = 0
        sampler.sample(*call(seeds, [-1]))
print(json.dumps({"grew_mb": rss_mb() - base, "same": same}))
"""


@pytest.mark.parametrize("kind", ["one-hub", "rotating-hub"])
def test_relabelling_tables_shrink_after_a_hub(kind):
    """A relabelling table grown for a hub's seed gives its region back once its calls need
    little: after one call reaching 4 M nodes from one seed (a 32 MiB table) the small calls
    after it leave the process where it was, and calls in which a different seed reaches
    the hub each time keep about one hub's table, not one per seed (24 x 8 MiB before)."""
    hub = 4_000_000 if kind == "one-hub" else 1_000_000
    proc = subprocess.run(
        [sys.executable, "-c", HUB_CHILD, str(hub), kind],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert proc.returncode == 0, proc.stderr[-3000:]
    out = json.loads(proc.stdout.strip().splitlines()[-1])
    assert out["same"]
    if "libasan" not in os.environ.get("LD_PRELOAD", ""):  # ASan's heap keeps what is freed
        assert out["grew_mb"] < (8 if kind == "one-hub" else 40), out
