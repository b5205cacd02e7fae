"""nexagra_parallel.Sampler against the plain-Python model in tests/helpers/parallel_reference."""

import hashlib
import json
import os
import subprocess
import sys
import threading
import time

import nexagra_parallel
import numpy as np
import pytest

from tests.helpers import parallel_reference as ref

SIZES = {"a": 40, "b": 30, "c": 12}
EDGE_TYPES = [("a", "x", "b"), ("b", "y", "a"), ("c", "z", "b"), ("b", "w", "c"), ("a", "s", "a")]


def make_graph(
    seed=0, max_degree=9, edge_times=False, weights=False, ids=False, zero_weights=0.0, scale=1
):
    rng = np.random.default_rng(seed)
    sizes = {node_type: count * scale for node_type, count in SIZES.items()}
    g = ref.Graph(list(sizes), EDGE_TYPES, {}, {})
    for node_type, count in sizes.items():
        g.node_time[node_type] = rng.integers(0, 100, count).astype(np.int64)
    for src, rel, dst in EDGE_TYPES:
        key = f"{src}__{rel}__{dst}"
        degree = rng.integers(0, max_degree, sizes[dst])
        colptr = np.concatenate([[0], np.cumsum(degree)]).astype(np.int64)
        row = rng.integers(0, sizes[src], int(colptr[-1])).astype(np.int64)
        if edge_times:
            times = rng.integers(0, 100, row.size).astype(np.int64)
            for v in range(sizes[dst]):
                times[colptr[v] : colptr[v + 1]].sort()
            g.edge_time[key] = times
        else:
            # Columns ordered by the source's node time.
            for v in range(sizes[dst]):
                part = row[colptr[v] : colptr[v + 1]]
                part[:] = part[np.argsort(g.node_time[src][part], kind="stable")]
        if weights:
            w = rng.random(row.size) + 0.1
            w[rng.random(row.size) < zero_weights] = 0.0
            g.edge_weight[key] = w
        if ids:
            g.edge_id[key] = rng.permutation(row.size).astype(np.int64) + 1000
        g.colptr[key] = colptr
        g.row[key] = row
    return g


def sampler_of(g, node_times=True):
    return nexagra_parallel.Sampler(
        g.node_types,
        g.edge_types,
        g.colptr,
        g.row,
        node_time=g.node_time if node_times else None,
        edge_time=g.edge_time or None,
        edge_weight=g.edge_weight or None,
        edge_id=g.edge_id or None,
    )


SEEDS = {
    "a": np.array([3, 7, 7, 11, 0, 39], dtype=np.int64),
    "b": np.array([5, 5, 29, 1], dtype=np.int64),
}


def assert_same(got, want):
    assert list(got) == list(want)
    for name in want:
        if want[name] is None:
            assert got[name] is None, name
            continue
        assert list(got[name]) == list(want[name]), name
        for key in want[name]:
            np.testing.assert_array_equal(got[name][key], want[name][key], err_msg=f"{name} {key}")
            assert got[name][key].dtype == np.int64


BATCH_TIME = np.array([50, 60, 70, 40, 90, 20, 55, 65, 75, 85], dtype=np.int64)
DETERMINISTIC = {
    "all, no times": dict(num_neighbors=[-1, -1]),
    "k at least the degree": dict(num_neighbors=[20, 9, 30]),
    "none in a hop": dict(num_neighbors={"a__x__b": [-1, 0, -1], "b__y__a": [0, -1, 5 * 9]}),
    "latest, node times": dict(num_neighbors=[2, 3, 1], strategy="latest", batch_time=BATCH_TIME),
    "latest, all": dict(num_neighbors=[-1, -1], strategy="latest", batch_time=BATCH_TIME),
    "windows": dict(
        num_neighbors={},
        time_windows={k: [(-30, 0), (None, 10)] for k in ref.Graph([], EDGE_TYPES, {}, {}).keys()},
        batch_time=BATCH_TIME,
    ),
    "shared, all": dict(num_neighbors=[-1, -1], disjoint=False),
    "shared batches": dict(
        num_neighbors=[-1, 2],
        strategy="latest",
        seed_batch={"a": np.array([0, 1, 1, 2, 3, 0]), "b": np.array([1, 1, 2, 3])},
        batch_time=np.array([50, 60, 70, 80], dtype=np.int64),
    ),
}


@pytest.mark.parametrize("case", DETERMINISTIC, ids=list(DETERMINISTIC))
@pytest.mark.parametrize("edge_times", [False, True], ids=["node time", "edge time"])
def test_deterministic_modes_match_the_model_exactly(case, edge_times):
    g = make_graph(1, edge_times=edge_times, ids=True)
    args = dict(DETERMINISTIC[case])
    nn = args.pop("num_neighbors")
    want = ref.run(g, SEEDS, nn, ref.exact_choice, **args)
    for threads in (1, 3):
        got = sampler_of(g).sample(SEEDS, nn, edge_ids=True, num_threads=threads, seed=3, **args)
        assert_same(got, want)


RANDOM = {
    "uniform": dict(num_neighbors=[3, 2, 2]),
    "uniform, large k": dict(num_neighbors=[70], max_degree=120),
    "uniform with replacement": dict(num_neighbors=[3, 4], strategy="uniform_with_replacement"),
    "temporal uniform": dict(num_neighbors=[2, 2, 2], batch_time=BATCH_TIME),
    "temporal uniform, edge times": dict(num_neighbors=[2, 3], batch_time=BATCH_TIME, edge=True),
    "weighted": dict(num_neighbors=[2, 3], strategy="weighted", zero=0.3),
    "weighted with replacement": dict(
        num_neighbors=[2, 3], strategy="weighted_with_replacement", zero=0.3
    ),
    "weighted, temporal": dict(num_neighbors=[2, 2], strategy="weighted", batch_time=BATCH_TIME),
    "per edge type and hop": dict(
        num_neighbors=[2, 3],
        strategy={"a__x__b": ["weighted", "uniform"], "b__y__a": "uniform_with_replacement"},
    ),
    "shared": dict(num_neighbors=[3, 2, 2], disjoint=False),
    "shared, weighted": dict(num_neighbors=[3, 2], disjoint=False, strategy="weighted"),
    "shared batches": dict(
        num_neighbors=[3, 2],
        seed_batch={"a": np.array([0, 1, 1, 2, 3, 0]), "b": np.array([1, 1, 2, 3])},
    ),
}


@pytest.mark.parametrize("case", RANDOM, ids=list(RANDOM))
def test_random_modes_make_possible_choices_and_the_model_rebuilds_them(case):
    args = dict(RANDOM[case])
    g = make_graph(
        2,
        max_degree=args.pop("max_degree", 9),
        edge_times=args.pop("edge", False),
        weights=True,
        zero_weights=args.pop("zero", 0.0),
    )
    nn = args.pop("num_neighbors")
    s = sampler_of(g)
    got = s.sample(SEEDS, nn, edge_ids=True, seed=11, **args)
    replay = ref.Replay(got, g)
    want = ref.run(g, SEEDS, nn, replay, **args)
    assert_same(got, want)
    assert replay.entries, "nothing was sampled"
    # Another seed gives another sample, the same seed the same.
    assert_same(s.sample(SEEDS, nn, edge_ids=True, seed=11, **args), got)
    other = s.sample(SEEDS, nn, edge_ids=True, seed=12, **args)
    assert any(not np.array_equal(other["edge_id"][k], got["edge_id"][k]) for k in got["edge_id"])


def test_no_temporal_leak_in_any_hop():
    g = make_graph(3, edge_times=False)
    times = np.array([30, 45, 60, 75, 90, 15, 50, 65, 80, 95], dtype=np.int64)
    got = sampler_of(g).sample(SEEDS, [4, 4, 4], batch_time=times, edge_ids=True, seed=1)
    for key, ids in got["edge_id"].items():
        src = key.split("__")[0]
        rows = got["row"][key]
        batch = got["batch"][src][rows]
        assert np.all(g.node_time[src][g.row[key][ids]] <= times[batch])


@pytest.mark.parametrize(
    "threads, disjoint",
    [(1, True), (3, True), (8, True), (3, False)],
    ids=["1t", "3t", "8t", "shared 3t"],
)
def test_edge_ids_from_an_array_are_the_array_at_the_row_positions(threads, disjoint):
    # Enough records per shard that the gather's look-ahead loop runs, not only its tail.
    g = make_graph(4, max_degree=30, scale=40, ids=True)
    seeds = {"a": np.arange(0, 1600, 8, dtype=np.int64), "b": np.arange(0, 1200, 8, dtype=np.int64)}
    args = dict(edge_ids=True, num_threads=threads, disjoint=disjoint, seed=5)
    with_array = sampler_of(g).sample(seeds, [6, 4], **args)
    ids_by_key = g.edge_id
    g.edge_id = {}  # the same graph without the array: its ids are the row positions
    positions = sampler_of(g).sample(seeds, [6, 4], **args)
    assert min(v.size for v in positions["edge_id"].values()) > 500
    for key, ids in with_array["edge_id"].items():
        np.testing.assert_array_equal(ids, ids_by_key[key][positions["edge_id"][key]], err_msg=key)
        np.testing.assert_array_equal(with_array["row"][key], positions["row"][key])


SEEDS_LARGE = {"a": np.arange(40, dtype=np.int64), "b": np.arange(30, dtype=np.int64)}
INVARIANCE = {
    "uniform": dict(),
    "temporal uniform": dict(batch_time=np.arange(70, dtype=np.int64) + 30),
    "latest": dict(batch_time=np.arange(70, dtype=np.int64) + 30, strategy="latest"),
    "weighted": dict(strategy="weighted"),
    "with replacement": dict(strategy="weighted_with_replacement"),
    "shared": dict(disjoint=False),
    # Shared calls split each hop's frontier over the threads and relabel on all of them:
    # hops of many records, every selection mode, one batch given as batches.
    "shared, long hops": dict(disjoint=False, num_neighbors=[15, 15, 15], scale=300),
    "shared, all neighbours": dict(disjoint=False, num_neighbors=[-1, -1], scale=40),
    "shared, weighted": dict(disjoint=False, strategy="weighted", scale=40),
    "shared, with replacement": dict(
        disjoint=False, strategy="uniform_with_replacement", num_neighbors=[9, 9], scale=40
    ),
    "shared, induced": dict(disjoint=False, subgraph="induced", scale=40),
    "one batch, latest": dict(
        seed_batch={"a": np.zeros(40, dtype=np.int64), "b": np.zeros(30, dtype=np.int64)},
        batch_time=np.array([60], dtype=np.int64),
        strategy="latest",
        scale=40,
    ),
    "shared batches": dict(
        seed_batch={"a": np.arange(40) % 9, "b": np.arange(30) % 5},
    ),
    # Most of the work in batch 0: the shards' cuts by work fall inside it.
    "one heavy batch": dict(
        seed_batch={
            "a": np.where(np.arange(40) < 30, 0, np.arange(40) - 29),
            "b": np.arange(30) % 3,
        },
    ),
    "induced": dict(subgraph="induced"),
    # Early seed times: many shards record nothing in some hops, others little.
    "early times, sparse hops": dict(
        strategy="latest", batch_time=np.arange(70, dtype=np.int64) % 9, num_neighbors=[3, 9, 2]
    ),
    # The merge's walk over the segments of every hop grows with the hops: each shard walks
    # its own part of it (11 hops: 3209 steps), or the merge walks all shards at once (12).
    "deep walk, shards walk it": dict(
        num_neighbors=[2] * 11, strategy="latest", batch_time=np.arange(70, dtype=np.int64) + 30
    ),
    "deeper walk, merged at once": dict(num_neighbors=[2] * 12),
}


@pytest.mark.parametrize("case", INVARIANCE, ids=list(INVARIANCE))
def test_every_thread_count_gives_the_same_bytes(case):
    args = dict(INVARIANCE[case])
    g = make_graph(4, max_degree=15, weights=True, ids=True, scale=args.pop("scale", 1))
    s = sampler_of(g)
    nn = args.pop("num_neighbors", [5, 4, 3])
    results = [
        s.sample(SEEDS_LARGE, nn, edge_ids=True, seed=2**63 + 5, num_threads=t, **args)
        # Down again after 8: rounds that want fewer of the pool's threads than it has.
        for t in (1, 2, 3, 8, 2, 5)
    ]
    for other in results[1:]:
        assert_same(other, results[0])


# Calls of other sizes, thread counts and modes on one sampler: a worker or table kept for one
# kind of call serves another, or goes after a run of calls that do not need it.
SWITCH_CALLS = {
    "small": dict(seeds=SEEDS, num_threads=1),
    "small 8t": dict(seeds=SEEDS, num_threads=8),
    "large 1t": dict(seeds="large", num_threads=1),
    "large 8t": dict(seeds="large", num_threads=8),
    "large 3t, ids": dict(seeds="large", num_threads=3, edge_ids=True, strategy="weighted"),
    "shared 8t": dict(seeds="large", num_threads=8, disjoint=False),
    "shared 1t": dict(seeds="large", num_threads=1, disjoint=False),
    "latest 8t": dict(seeds="large", num_threads=8, strategy="latest", batch_time="large"),
}
SWITCHES = {
    "thread counts": ["large 1t", "large 8t"] * 3,
    "batch sizes": ["small 8t", "large 8t"] * 3,
    "modes": ["large 8t", "shared 8t", "large 3t, ids", "shared 1t", "latest 8t"] * 2,
    "back to small and up again": ["large 8t", "shared 8t", "large 1t"]
    + ["small"] * 12
    + ["shared 8t", "large 8t", "large 1t", "latest 8t"],
}


@pytest.mark.parametrize("order", SWITCHES, ids=list(SWITCHES))
def test_switching_calls_give_what_a_fresh_sampler_gives(order):
    g = make_graph(12, max_degree=15, weights=True, ids=True, scale=10)
    large = {"a": np.arange(400, dtype=np.int64), "b": np.arange(300, dtype=np.int64)}
    times = np.arange(700, dtype=np.int64) % 100

    def args(name):
        call = dict(SWITCH_CALLS[name])
        if call["seeds"] == "large":
            call["seeds"] = large
        if call.get("batch_time") == "large":
            call["batch_time"] = times
        return dict(num_neighbors=[5, 4, 3], seed=17, **call)

    want = {name: sampler_of(g).sample(**args(name)) for name in set(SWITCHES[order])}
    s = sampler_of(g)
    for name in SWITCHES[order]:
        assert_same(s.sample(**args(name)), want[name])


MEMORY_CHILD = """
import ctypes, gc, json, sys
import numpy as np
import nexagra_parallel

n, key = 400_000, "n__to__n"
rng = np.random.default_rng(5)
colptr = np.arange(0, 8 * n + 1, 8, dtype=np.int64)
s = nexagra_parallel.Sampler(
    ["n"], [("n", "to", "n")], {key: colptr}, {key: rng.integers(0, n, 8 * n).astype(np.int64)}
)


def call(seeds, threads, disjoint=True):
    s.sample({"n": rng.integers(0, n, seeds).astype(np.int64)}, [8, 6], num_threads=threads,
             disjoint=disjoint)


FIELDS = "arena ordblks smblks hblks hblkhd usmblks fsmblks uordblks fordblks keepcost"


class Info(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in FIELDS.split()]


libc = ctypes.CDLL("libc.so.6")
if not hasattr(libc, "mallinfo2"):  # glibc before 2.33
    print(json.dumps({"skip": "no mallinfo2"}))
    sys.exit(0)
mallinfo2 = libc.mallinfo2
mallinfo2.restype = Info


def held_mb():
    # The memory the process's objects hold, not what the allocator keeps free for them.
    gc.collect()
    info = mallinfo2()
    return (info.uordblks + info.hblkhd) / 2**20


for threads in (1, 8, 1, 8):
    call(64, threads)
base = held_mb()
for kind in sys.argv[1].split(","):
    threads, disjoint = int(kind.rstrip("s")), not kind.endswith("s")
    call(40_000, threads, disjoint)
grown = held_mb()
# A run of small calls, as a loader's after an evaluation's.
for i in range(40):
    call(64, (1, 8)[i % 2])
print(json.dumps({"grown_mb": grown - base, "kept_mb": held_mb() - base}))
"""


@pytest.mark.parametrize(
    "large", ["1", "8", "8s", "1,8,1,8", "8,8s,1"], ids=["1t", "8t", "shared 8t", "1t/8t", "mixed"]
)
def test_memory_of_large_calls_goes_after_small_ones(large):
    """What calls of 40 000 seeds (2 M records) grew is freed once the calls after them are
    small again, whichever workers and tables they grew: disjoint calls on one thread or on
    many, and shared calls, whose relabelling tables the disjoint calls after them never use."""
    proc = subprocess.run(
        [sys.executable, "-c", MEMORY_CHILD, large], capture_output=True, text=True, timeout=120
    )
    assert proc.returncode == 0, proc.stderr[-3000:]
    out = json.loads(proc.stdout.strip().splitlines()[-1])
    if "skip" in out:
        pytest.skip(out["skip"])
    if "libasan" not in os.environ.get("LD_PRELOAD", ""):  # ASan has a heap of its own
        assert out["grown_mb"] > 40, out  # the large calls held that much
        assert out["kept_mb"] < 4, out


def test_concurrent_calls_from_python_threads():
    g = make_graph(5, max_degree=15, weights=True)
    s = sampler_of(g)
    want = {seed: s.sample(SEEDS_LARGE, [6, 5, 4], seed=seed, num_threads=2) for seed in range(8)}
    got = {}
    errors = []

    def work(seed):
        try:
            for _ in range(5):
                got[seed] = s.sample(SEEDS_LARGE, [6, 5, 4], seed=seed, num_threads=2)
        except Exception as error:  # pragma: no cover - reported below
            errors.append(error)

    threads = [threading.Thread(target=work, args=(seed,)) for seed in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not errors
    for seed in want:
        assert_same(got[seed], want[seed])


def test_induced_subgraph_holds_every_edge_among_the_sampled_nodes():
    g = make_graph(6, ids=True)
    s = sampler_of(g)
    for disjoint in (True, False):
        got = s.sample(SEEDS, [2, 2], subgraph="induced", edge_ids=True, disjoint=disjoint, seed=4)
        for src, rel, dst in EDGE_TYPES:
            key = f"{src}__{rel}__{dst}"
            nodes_s, nodes_d = got["node"][src], got["node"][dst]
            bs = got["batch"][src] if disjoint else np.zeros(nodes_s.size, dtype=np.int64)
            bd = got["batch"][dst] if disjoint else np.zeros(nodes_d.size, dtype=np.int64)
            local_s = {
                (int(b), int(n)): i for i, (b, n) in enumerate(zip(bs, nodes_s, strict=False))
            }
            want = []
            for c, (b, v) in enumerate(zip(bd, nodes_d, strict=False)):
                for p in range(g.colptr[key][v], g.colptr[key][v + 1]):
                    r = local_s.get((int(b), int(g.row[key][p])))
                    if r is not None:
                        want.append((r, c, int(g.edge_id[key][p])))
            have = list(
                zip(
                    got["row"][key].tolist(),
                    got["col"][key].tolist(),
                    got["edge_id"][key].tolist(),
                    strict=False,
                )
            )
            assert have == want, key


def homogeneous(degree, weights=None):
    colptr = np.array([0, degree], dtype=np.int64)
    row = np.zeros(degree, dtype=np.int64)  # parallel edges: the positions tell them apart
    kwargs = {}
    if weights is not None:
        kwargs["edge_weight"] = {"n__e__n": np.asarray(weights, dtype=np.float64)}
    return nexagra_parallel.Sampler(
        ["n"], [("n", "e", "n")], {"n__e__n": colptr}, {"n__e__n": row}, **kwargs
    )


def pick_counts(sampler, degree, k, batches, **kwargs):
    """How often each row position is taken when `batches` copies of node 0 pick k."""
    got = sampler.sample(
        {"n": np.zeros(batches, dtype=np.int64)}, [k], edge_ids=True, seed=99, **kwargs
    )
    return np.bincount(got["edge_id"]["n__e__n"], minlength=degree), got


def chi_square_ok(observed, expected):
    # Far beyond the 0.9999 quantile for these degrees of freedom would mean a biased draw;
    # the seed is fixed, so the test is deterministic.
    stat = float(((observed - expected) ** 2 / expected).sum())
    dof = len(observed) - 1
    return stat < dof + 6 * np.sqrt(2 * dof) + 10, stat


@pytest.mark.parametrize(
    "strategy, k", [("uniform", 3), ("uniform", 1), ("uniform_with_replacement", 4)]
)
def test_uniform_picks_are_uniform(strategy, k):
    degree, batches = 10, 20000
    counts, got = pick_counts(homogeneous(degree), degree, k, batches, strategy=strategy)
    assert counts.sum() == batches * k
    ok, stat = chi_square_ok(counts, np.full(degree, batches * k / degree))
    assert ok, stat
    if strategy == "uniform":
        # No position twice for one entry.
        for c in range(0, 300):
            picks = got["edge_id"]["n__e__n"][got["col"]["n__e__n"] == c]
            assert len(set(picks.tolist())) == k


# A seed's picks are kept from version to version: these digests of the row positions
# that 50 entries of node 0 pick were taken from an earlier build. The cases cover the
# column forms the draws take: short columns under a byte per position (odd and even k,
# one and two blocks of draws), longer ones under a list or a table of picks.
PINNED_PICKS = {
    "k 15 of 40": (40, 15, "54e8a8a15626e296"),
    "k 10 of 40": (40, 10, "af35416ffd2efd81"),
    "k 9 of 10": (10, 9, "dc81e53b3bd3f155"),
    "k 64 of 3000": (3000, 64, "0d037dbccb6818e6"),
    "k 65 of 4096": (4096, 65, "543f52c1280a289b"),
    "k 100 of 4096": (4096, 100, "2e946d847dac7f37"),
    "k 15 of 5000": (5000, 15, "cacd027300c2489a"),
    "k 40 of 100000": (100000, 40, "511efb768645f064"),
}


@pytest.mark.parametrize("case", PINNED_PICKS, ids=list(PINNED_PICKS))
def test_a_seed_picks_what_it_picked_before(case):
    degree, k, digest = PINNED_PICKS[case]
    for threads in (1, 2):
        got = homogeneous(degree).sample(
            {"n": np.zeros(50, dtype=np.int64)}, [k], edge_ids=True, seed=7, num_threads=threads
        )
        positions = got["edge_id"]["n__e__n"].astype("<i8")
        assert hashlib.sha256(positions.tobytes()).hexdigest()[:16] == digest


def test_a_single_pick_from_an_odd_degree_is_uniform():
    degree, batches = 7, 30000
    counts, _ = pick_counts(homogeneous(degree), degree, 1, batches)
    ok, stat = chi_square_ok(counts, np.full(degree, batches / degree))
    assert ok, stat


def test_weighted_picks_follow_the_weights():
    weights = np.array([1.0, 2.0, 3.0, 4.0, 0.0])
    batches = 20000
    s = homogeneous(5, weights)
    for strategy in ("weighted", "weighted_with_replacement"):
        counts, _ = pick_counts(s, 5, 1, batches, strategy=strategy)
        assert counts[4] == 0
        ok, stat = chi_square_ok(counts[:4], batches * weights[:4] / weights.sum())
        assert ok, (strategy, stat)
    # Two without replacement: the inclusion probabilities of successive weighted draws.
    counts, _ = pick_counts(s, 5, 2, batches, strategy="weighted")
    w = weights[:4]
    p = np.zeros(4)
    for i in range(4):
        for j in range(4):
            if i != j:
                pij = w[i] / w.sum() * w[j] / (w.sum() - w[i])
                p[i] += pij
                p[j] += pij
    ok, stat = chi_square_ok(counts[:4], batches * p / p.sum() * 2)
    assert ok, stat


def test_temporal_uniform_is_uniform_among_the_earlier_neighbours():
    degree = 12
    colptr = np.array([0, degree], dtype=np.int64)
    row = np.zeros(degree, dtype=np.int64)
    edge_time = np.arange(degree, dtype=np.int64) * 10  # 0, 10, ..., 110
    s = nexagra_parallel.Sampler(
        ["n"],
        [("n", "e", "n")],
        {"n__e__n": colptr},
        {"n__e__n": row},
        edge_time={"n__e__n": edge_time},
    )
    batches = 20000
    got = s.sample(
        {"n": np.zeros(batches, dtype=np.int64)},
        [2],
        batch_time=np.full(batches, 55, dtype=np.int64),
        edge_ids=True,
        seed=5,
    )
    counts = np.bincount(got["edge_id"]["n__e__n"], minlength=degree)
    assert counts[6:].sum() == 0
    ok, stat = chi_square_ok(counts[:6], np.full(6, batches * 2 / 6))
    assert ok, stat


def test_importable_without_torch():
    code = "import sys, nexagra_parallel; assert 'torch' not in sys.modules; print('ok')"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.stdout.strip() == "ok", out.stderr


def bad_graph(**change):
    g = make_graph(7, edge_times=True, weights=True)
    arrays = dict(colptr=g.colptr, row=g.row, edge_time=g.edge_time, edge_weight=g.edge_weight)
    for name, (key, value) in change.items():
        arrays[name] = {**arrays[name], key: value}
    return g, arrays


@pytest.mark.parametrize(
    "name, value, message",
    [
        ("edge_weight", np.array([1.0, -1.0]), "'edge_weight' of 'a__x__b'"),
        ("edge_weight", np.array([np.nan]), "at position 0 is nan"),
        ("edge_weight", np.array([np.inf]), "finite"),
        ("edge_time", np.array([1, 2], dtype=np.int64), "'edge_time' of 'a__x__b' holds 2"),
    ],
)
def test_bad_edge_arrays_are_refused_at_construction(name, value, message):
    g, arrays = bad_graph()
    arrays[name] = {**arrays[name], "a__x__b": np.resize(value, arrays["row"]["a__x__b"].size)}
    if name == "edge_time":
        arrays[name]["a__x__b"] = value
    with pytest.raises(ValueError, match=message.replace("(", r"\(")):
        nexagra_parallel.Sampler(g.node_types, g.edge_types, **arrays)


def test_bad_requests_raise_and_leave_the_sampler_working():
    g = make_graph(8, edge_times=True)
    s = sampler_of(g)
    good = s.sample(SEEDS, [2, 2], seed=1, num_threads=2)
    attacks = [
        (dict(seeds={"a": np.array([40], dtype=np.int64)}), "outside 'colptr'"),
        (dict(seeds={"a": np.array([-1], dtype=np.int64)}), "not negative"),
        (dict(seeds={"q": np.array([1], dtype=np.int64)}), "Invalid type 'q'"),
        (
            dict(seed_batch={"a": np.array([0, 1, 2, 3, 4, 99]), "b": np.zeros(4, dtype=np.int64)}),
            "outside the batches",
        ),
        (dict(seed_batch={"a": np.zeros(6, dtype=np.int64)}), "'seed_batch' has no entry for 'b'"),
        (dict(batch_time=np.zeros(3, dtype=np.int64)), "'batch_time' holds 3"),
        (dict(strategy="weighted_x"), "'strategy'"),
        (dict(strategy={"a__x__b": "weighted"}), "no 'edge_weight'"),
        (dict(time_windows={"a__x__b": [(None, 0)]}), "needs 'batch_time'"),
        (dict(num_threads=0), "'num_threads'"),
        (dict(time_windows={"a__x__b": [5]}, batch_time=np.zeros(10, dtype=np.int64)), "pairs"),
        (
            dict(
                seed_batch={"a": np.zeros(6, dtype=np.int64), "b": np.zeros(4, dtype=np.int64)},
                seed_time={"a": np.arange(6), "b": np.zeros(4, dtype=np.int64)},
            ),
            "two different times",
        ),
        (dict(num_neighbors={"a__x__b": ["2"]}), "list of integers"),
        (dict(disjoint=False, batch_time=np.zeros(10, dtype=np.int64)), "disjoint=True"),
        (dict(seed_time={"a": np.array([1, 2, 3, 4, 5, 6]), "b": np.array([1, 2, 3, 4])}), None),
    ]
    for change, message in attacks:
        args = dict(seeds=SEEDS, num_neighbors=[2, 2], seed=1, num_threads=2)
        args.update(change)
        if message is None:
            s.sample(**args)  # per-seed times, one seed per batch: fine
            continue
        with pytest.raises(ValueError, match=message):
            s.sample(**args)
    assert_same(s.sample(SEEDS, [2, 2], seed=1, num_threads=2), good)


def test_unordered_edge_times_and_bad_colptr_raise():
    g = make_graph(9, edge_times=True)
    key = "a__x__b"
    v = int(np.argmax(np.diff(g.colptr[key])))
    g.edge_time[key][g.colptr[key][v]] = 10**6  # first later than last
    s = sampler_of(g)
    seeds = {"b": np.array([v], dtype=np.int64)}
    with pytest.raises(
        ValueError, match="non-sorted temporal neighborhood: 'edge_time' of 'a__x__b'"
    ):
        s.sample(
            seeds, {key: [-1]}, batch_time=np.array([10**7], dtype=np.int64), strategy="latest"
        )
    # Two bad columns far apart (chunks of a shared call on threads): the first is named.
    g = make_graph(9, scale=10)
    g.colptr[key][5] = 10**9
    g.colptr[key][250] = -1
    s = sampler_of(g)
    # Disjoint on 8 threads: the shard of node 249 may fail before that of node 4 runs. With
    # times, the work estimate before the shards are cut searches the columns too.
    timed = dict(batch_time=np.arange(300, dtype=np.int64), strategy="latest")
    for disjoint, threads, times in (
        (True, 3, {}),
        (True, 8, {}),
        (True, 8, timed),
        (False, 1, {}),
        (False, 3, {}),
    ):
        with pytest.raises(ValueError, match="gives node 4 the invalid range"):
            s.sample(
                {"b": np.arange(300, dtype=np.int64)},
                {key: [2]},
                disjoint=disjoint,
                num_threads=threads,
                **times,
            )


def test_result_layout():
    g = make_graph(10)
    got = sampler_of(g).sample(SEEDS, [2, 1], seed=3)
    assert set(got) == {
        "row",
        "col",
        "edge_id",
        "node",
        "batch",
        "seed_index",
        "num_sampled_nodes",
        "num_sampled_edges",
    }
    assert got["edge_id"] is None
    # Equal seeds of one batch share a local index; every seed is its own batch by default.
    np.testing.assert_array_equal(got["seed_index"]["a"], [0, 1, 2, 3, 4, 5])
    for name, counts in got["num_sampled_nodes"].items():
        assert counts.sum() == got["node"][name].size and counts.size == 3
    for key, counts in got["num_sampled_edges"].items():
        assert counts.sum() == got["row"][key].size and counts.size == 2
    shared = sampler_of(g).sample(SEEDS, [2, 1], seed=3, disjoint=False)
    assert shared["batch"] is None
    np.testing.assert_array_equal(shared["seed_index"]["a"], [0, 1, 1, 2, 3, 4])
    for name, ids in shared["node"].items():
        assert len(set(ids.tolist())) == ids.size, name


INTERRUPT_CHILD = """
import signal, sys, threading, time
import numpy as np
import nexagra_parallel

# Python's handler even when this process was started with SIGINT ignored (a background job)
signal.signal(signal.SIGINT, signal.default_int_handler)
# 200 edge types on one array pair, time windows that take nothing: every seed searches its
# column 200 times, and no memory grows.
n, types = 1_000_000, 200
rng = np.random.default_rng(0)
colptr = np.arange(0, 4 * n + 1, 4, dtype=np.int64)
row = rng.integers(0, n, 4 * n).astype(np.int64)
edge_types = [("n", f"r{i}", "n") for i in range(types)]
keys = ["__".join(e) for e in edge_types]
s = nexagra_parallel.Sampler(
    ["n"], edge_types, {k: colptr for k in keys}, {k: row for k in keys},
    node_time={"n": np.arange(n, dtype=np.int64)},
)
threads = int(sys.argv[1])
args = dict(
    seeds={"n": rng.permutation(n)},
    seed_batch={"n": np.zeros(n, dtype=np.int64)},
    batch_time=np.zeros(1, dtype=np.int64),
    num_threads=threads,
)
def call(count):
    s.sample(num_neighbors={}, time_windows={k: [(None, -1)] for k in keys[:count]}, **args)
call(10)
start = time.perf_counter()
call(10)
tenth = time.perf_counter() - start  # the whole call takes about 20 times this
threading.Timer(tenth, lambda: signal.raise_signal(signal.SIGINT)).start()
start = time.perf_counter()
try:
    call(types)
    print("finished")
except KeyboardInterrupt:
    elapsed = time.perf_counter() - start
    call(1)  # still usable
    print("interrupted" if elapsed < 10 * tenth else f"late {elapsed} {tenth}")
"""


@pytest.mark.parametrize("threads", [1, 3])
def test_ctrl_c_stops_a_long_call(threads):
    out = subprocess.run(
        [sys.executable, "-c", INTERRUPT_CHILD, str(threads)],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert out.stdout.strip() == "interrupted", out.stdout + out.stderr


FORK_CHILD = """
import os, pickle, sys
import numpy as np
import nexagra_parallel

rng = np.random.default_rng(0)
colptr = np.arange(0, 2001 * 6, 6, dtype=np.int64)[:2001]
row = rng.integers(0, 2000, int(colptr[-1])).astype(np.int64)
s = nexagra_parallel.Sampler(["n"], [("n", "e", "n")], {"n__e__n": colptr}, {"n__e__n": row})
seeds = {"n": np.arange(200, dtype=np.int64)}
want = s.sample(seeds, [4, 3], seed=1, num_threads=4)  # the parent's threads start here
pid = os.fork()
if pid == 0:
    got = s.sample(seeds, [4, 3], seed=1, num_threads=4)
    same = all(np.array_equal(got[k]["n__e__n"], want[k]["n__e__n"]) for k in ("row", "col"))
    # Freeing it here must not wait for the parent's threads (a loader worker's garbage
    # collection does this).
    del s
    os._exit(0 if same else 3)
_, status = os.waitpid(pid, 0)
print("child", os.waitstatus_to_exitcode(status))
"""


def test_threads_work_in_a_forked_child_and_it_frees_the_sampler():
    out = subprocess.run(
        [sys.executable, "-c", FORK_CHILD], capture_output=True, text=True, timeout=60
    )
    assert out.stdout.strip() == "child 0", out.stdout + out.stderr


def test_the_interpreter_lock_is_free_while_sampling():
    n, types = 200_000, 40
    rng = np.random.default_rng(1)
    colptr = np.arange(0, 4 * n + 1, 4, dtype=np.int64)
    row = rng.integers(0, n, 4 * n).astype(np.int64)
    edge_types = [("n", f"r{i}", "n") for i in range(types)]
    keys = ["__".join(e) for e in edge_types]
    s = nexagra_parallel.Sampler(
        ["n"],
        edge_types,
        {k: colptr for k in keys},
        {k: row for k in keys},
        node_time={"n": np.arange(n, dtype=np.int64)},
    )
    args = dict(
        seeds={"n": rng.permutation(n)},
        seed_batch={"n": np.zeros(n, dtype=np.int64)},
        batch_time=np.zeros(1, dtype=np.int64),
        num_neighbors={},
        time_windows={k: [(None, -1)] for k in keys},
    )

    def count_while(work):
        done = threading.Event()
        counted = [0]

        def count():
            while not done.is_set():
                counted[0] += 1

        thread = threading.Thread(target=count)
        thread.start()
        start = time.perf_counter()
        work()
        elapsed = time.perf_counter() - start
        done.set()
        thread.join()
        return counted[0] / elapsed

    s.sample(**args)
    sampling = count_while(lambda: s.sample(**args))
    sleeping = count_while(lambda: time.sleep(0.3))
    # Python code in another thread runs at about its own speed while a call samples.
    assert sampling > 0.1 * sleeping, (sampling, sleeping)
