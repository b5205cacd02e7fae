"""Reference workloads for the sampler benchmarks, generated in code with a fixed seed.

Every workload function returns ``(ctor_kwargs, make_call)``: the keyword arguments of
``nexagra.NeighborSampler`` and a callable that returns the keyword arguments of the
``i``-th ``sample`` call (deterministic in ``i``). Graphs are cached (one at a time), so the
variants of one family share the arrays of their graph.

- W1: untimed random fan-out on one skewed homogeneous graph.
- W2: latest-k fan-out on a customers/products/transactions graph with times.
- W3: per-hop time windows on the W2 graph.
- Scaling variants: 4x fewer / 4x more seeds (W1, W2), and W1 on a quarter-size graph.

``scale`` shrinks the graphs (``--quick`` uses a tiny one); ``seed_scale`` shrinks the
number of seeds per call.
"""

from __future__ import annotations

import functools
from collections.abc import Callable
from dataclasses import dataclass

import numpy as np

SEED = 20260101
DAY = 86_400  # W2/W3 times are in seconds

# W1: one node type, one edge type, CSC by destination.
W1_NODES = 2_400_000
W1_EDGES = 60_000_000
W1_FANOUT = [15, 10, 5]
W1_SEEDS = 1024
W1_ALPHA = 1.5  # Pareto shape of the in-degree weights

# W2/W3: a relational graph with two foreign keys, both directions of each.
W2_CUSTOMERS = 1_000_000
W2_PRODUCTS = 100_000
W2_TRANSACTIONS = 10_000_000
W2_FANOUT = [64, 64, 64]
W2_SEEDS = 512
W2_START = 1_577_836_800  # 2020-01-01 00:00:00 UTC
W2_SPAN = 730 * DAY
W3_WINDOW = [[-365 * DAY, 0], [None, 0], [-180 * DAY, 0]]

TX_CUSTOMER = ("transaction", "made_by", "customer")
CUSTOMER_TX = ("customer", "made", "transaction")
TX_PRODUCT = ("transaction", "of", "product")
PRODUCT_TX = ("product", "sold_in", "transaction")
W2_EDGE_TYPES = [TX_CUSTOMER, CUSTOMER_TX, TX_PRODUCT, PRODUCT_TX]

Workload = tuple[dict, Callable[[int], dict]]


def edge_key(edge_type: tuple[str, str, str]) -> str:
    return "__".join(edge_type)


@dataclass(frozen=True)
class WorkloadDefinition:
    """What a workload is, for the report."""

    name: str
    family: str  # workloads of one family share a graph
    description: str
    build: Callable[..., Workload]


def _rng(*key: int) -> np.random.Generator:
    return np.random.default_rng([SEED, *key])


def _counts(rng: np.random.Generator, w: np.ndarray, total: int) -> np.ndarray:
    """Non-negative int64 counts summing to total, proportional to the weights w (consumed)."""
    w *= total / w.sum()
    counts = w.astype(np.int64)
    rest = total - int(counts.sum())  # < w.size: the dropped fractional parts
    if rest:
        counts[rng.choice(w.size, size=rest, replace=False)] += 1
    return counts


def _pareto(rng: np.random.Generator, n: int, alpha: float) -> np.ndarray:
    w = rng.pareto(alpha, n)
    w += 1.0
    return w


def _colptr(counts: np.ndarray) -> np.ndarray:
    colptr = np.zeros(counts.size + 1, dtype=np.int64)
    np.cumsum(counts, out=colptr[1:])
    return colptr


def _group_by(keys: np.ndarray, n: int) -> tuple[np.ndarray, np.ndarray]:
    """CSC of ids 0..len(keys)-1 grouped by key; ids stay increasing within a group."""
    m = keys.size
    order = keys * m  # a value sort of key * m + id is a stable group-by, and fast
    order += np.arange(m, dtype=np.int64)
    order.sort()
    order %= m
    return _colptr(np.bincount(keys, minlength=n).astype(np.int64, copy=False)), order


def _skewed_keys(rng, counts: np.ndarray) -> np.ndarray:
    """counts[k] copies of every key k, in random order."""
    keys = np.repeat(np.arange(counts.size, dtype=np.int64), counts)
    rng.shuffle(keys)
    return keys


def _first_time(colptr: np.ndarray, row: np.ndarray, times: np.ndarray) -> np.ndarray:
    """Time of the first entry of every column (columns sorted by time); -1 if empty."""
    nonempty = colptr[1:] > colptr[:-1]
    first = np.full(colptr.size - 1, -1, dtype=np.int64)
    first[nonempty] = times[row[colptr[:-1][nonempty]]]
    return first


def _times_before(rng, first: np.ndarray, lead: int, start: int, span: int) -> np.ndarray:
    """A time up to `lead` before each first activity; a random time if there is none."""
    out = first - rng.integers(0, lead, size=first.size, dtype=np.int64)
    idle = first < 0
    out[idle] = rng.integers(start - lead, start + span, size=int(idle.sum()), dtype=np.int64)
    return out


@functools.lru_cache(maxsize=1)
def w1_graph(scale: float = 1.0) -> dict:
    """Homogeneous graph, power-law in-degree, uniform sources, no node times."""
    n = max(int(W1_NODES * scale), 16)
    e = max(int(W1_EDGES * scale), 64)
    rng = _rng(1, n, e)
    colptr = _colptr(_counts(rng, _pareto(rng, n, W1_ALPHA), e))
    row = rng.integers(0, n, size=e, dtype=np.int64)
    key = edge_key(("node", "to", "node"))
    return {
        "node_types": ["node"],
        "edge_types": [("node", "to", "node")],
        "colptr": {key: colptr},
        "row": {key: row},
        "node_time": {},
        "seed": 123,
    }


@functools.lru_cache(maxsize=1)
def w2_graph(scale: float = 1.0) -> dict:
    """Customers, products and time-ordered transactions; every column sorted by source time."""
    nc = max(int(W2_CUSTOMERS * scale), 16)
    npr = max(int(W2_PRODUCTS * scale), 4)
    nt = max(int(W2_TRANSACTIONS * scale), 64)
    rng = _rng(2, nc, npr, nt)

    # Transaction ids are in time order, so any id-ordered column is time-ordered.
    tx_time = rng.integers(W2_START, W2_START + W2_SPAN, size=nt, dtype=np.int64)
    tx_time.sort()
    # Customer activity: log-normal; product popularity: Pareto (a few best sellers).
    tx_customer = _skewed_keys(rng, _counts(rng, rng.lognormal(0.0, 1.0, nc), nt))
    tx_product = _skewed_keys(rng, _counts(rng, _pareto(rng, npr, 2.0), nt))

    cust_colptr, cust_row = _group_by(tx_customer, nc)
    prod_colptr, prod_row = _group_by(tx_product, npr)
    one_each = np.arange(nt + 1, dtype=np.int64)  # each transaction has one customer/product

    # Sign-up / listing up to 60 days before the first transaction.
    customer_time = _times_before(
        rng, _first_time(cust_colptr, cust_row, tx_time), 60 * DAY, W2_START, W2_SPAN
    )
    product_time = _times_before(
        rng, _first_time(prod_colptr, prod_row, tx_time), 60 * DAY, W2_START, W2_SPAN
    )
    keys = [edge_key(et) for et in W2_EDGE_TYPES]
    return {
        "node_types": ["customer", "product", "transaction"],
        "edge_types": list(W2_EDGE_TYPES),
        "colptr": dict(zip(keys, [cust_colptr, one_each, prod_colptr, one_each], strict=True)),
        "row": dict(zip(keys, [cust_row, tx_customer, prod_row, tx_product], strict=True)),
        "node_time": {"customer": customer_time, "product": product_time, "transaction": tx_time},
        "seed": 123,
    }


def graph_size(ctor: dict) -> tuple[int, int]:
    """(number of destination nodes summed over edge types, number of edges)."""
    nodes = {}
    for et in ctor["edge_types"]:
        nodes[et[2]] = max(nodes.get(et[2], 0), ctor["colptr"][edge_key(et)].size - 1)
    return sum(nodes.values()), sum(r.size for r in ctor["row"].values())


def parallel_sampler(ctor: dict, edge_id_array: bool = False):
    """A nexagra_parallel.Sampler on the graph of the class's constructor arguments `ctor`;
    with `edge_id_array` its edge ids come from an array aligned with `row` (a fixed
    permutation of the positions, as a graph in edge_index order gives)."""
    import nexagra_parallel

    edge_id = None
    if edge_id_array:
        rng = np.random.default_rng(0)
        edge_id = {k: rng.permutation(r.size).astype(np.int64) for k, r in ctor["row"].items()}
    return nexagra_parallel.Sampler(
        ctor["node_types"],
        ctor["edge_types"],
        ctor["colptr"],
        ctor["row"],
        node_time=ctor["node_time"] or None,
        edge_id=edge_id,
    )


def parallel_request(call: dict, seed: int) -> dict:
    """nexagra_parallel's arguments for the class's call `call` in the class's configuration:
    a batch per seed, latest-k where there are times, keyed draws from `seed`."""
    kw = {
        "seeds": {call["entity_table"]: call["seed_node"]},
        "num_neighbors": {k: list(v) for k, v in call["num_neighbors"].items()},
        "strategy": "latest",
        "seed": seed,
    }
    if call["seed_time"].size:
        kw["batch_time"] = call["seed_time"]
    return kw


def _int64(values) -> np.ndarray:
    return np.asarray(values, dtype=np.int64)


def w1(scale: float = 1.0, seeds: int = W1_SEEDS, graph_scale: float = 1.0) -> Workload:
    ctor = w1_graph(scale * graph_scale)
    n = ctor["colptr"]["node__to__node"].size - 1
    fanout = {"node__to__node": _int64(W1_FANOUT)}
    empty = np.empty(0, dtype=np.int64)

    def make_call(i: int) -> dict:
        seed_node = _rng(11, seeds, i).integers(0, n, size=seeds, dtype=np.int64)
        return {
            "num_neighbors": fanout,
            "sampling_time_offsets": {},
            "entity_table": "node",
            "seed_node": seed_node,
            "seed_time": empty,
        }

    return ctor, make_call


def _w2_seeds(ctor: dict, seeds: int, i: int) -> tuple[np.ndarray, np.ndarray]:
    """Random customers at random times within the second half of the data's range."""
    nc = ctor["node_time"]["customer"].size
    rng = _rng(21, seeds, i)
    seed_node = rng.integers(0, nc, size=seeds, dtype=np.int64)
    seed_time = rng.integers(W2_START + W2_SPAN // 2, W2_START + W2_SPAN, size=seeds)
    return seed_node, seed_time.astype(np.int64)


def w2(scale: float = 1.0, seeds: int = W2_SEEDS) -> Workload:
    ctor = w2_graph(scale)
    fanout = {edge_key(et): _int64(W2_FANOUT) for et in W2_EDGE_TYPES}

    def make_call(i: int) -> dict:
        seed_node, seed_time = _w2_seeds(ctor, seeds, i)
        return {
            "num_neighbors": fanout,
            "sampling_time_offsets": {},
            "entity_table": "customer",
            "seed_node": seed_node,
            "seed_time": seed_time,
        }

    return ctor, make_call


def w3(scale: float = 1.0, seeds: int = W2_SEEDS) -> Workload:
    ctor = w2_graph(scale)
    # A (hops, 2) object array: the lower offset of hop 2 is None (no lower bound).
    window = np.array(W3_WINDOW, dtype=object)
    offsets = {edge_key(et): window for et in W2_EDGE_TYPES}

    def make_call(i: int) -> dict:
        seed_node, seed_time = _w2_seeds(ctor, seeds, i)
        return {
            "num_neighbors": {},
            "sampling_time_offsets": offsets,
            "entity_table": "customer",
            "seed_node": seed_node,
            "seed_time": seed_time,
        }

    return ctor, make_call


def _days(window) -> str:
    def day(x):
        return "None" if x is None else f"{x // DAY}d" if x else "0"

    return "[" + ", ".join(f"({day(lo)}, {day(hi)})" for lo, hi in window) + "]"


# Ordered so that the workloads of one graph run one after another (one graph cached).
WORKLOADS: dict[str, WorkloadDefinition] = {
    s.name: s
    for s in [
        WorkloadDefinition(
            "W1",
            "W1",
            f"untimed random fan-out {W1_FANOUT}, power-law in-degree",
            lambda scale, seed_scale: w1(scale, max(int(W1_SEEDS * seed_scale), 1)),
        ),
        WorkloadDefinition(
            "W1-seeds/4",
            "W1",
            "W1 with 4x fewer seeds",
            lambda scale, seed_scale: w1(scale, max(int(W1_SEEDS * seed_scale) // 4, 1)),
        ),
        WorkloadDefinition(
            "W1-seeds*4",
            "W1",
            "W1 with 4x more seeds",
            lambda scale, seed_scale: w1(scale, max(int(W1_SEEDS * seed_scale) * 4, 1)),
        ),
        WorkloadDefinition(
            "W1-graph/4",
            "W1q",
            "W1 on a quarter-size graph, same fan-out and seeds",
            lambda scale, seed_scale: w1(
                scale, max(int(W1_SEEDS * seed_scale), 1), graph_scale=0.25
            ),
        ),
        WorkloadDefinition(
            "W2",
            "W2",
            f"latest-k fan-out {W2_FANOUT} with times, customer seeds",
            lambda scale, seed_scale: w2(scale, max(int(W2_SEEDS * seed_scale), 1)),
        ),
        WorkloadDefinition(
            "W2-seeds/4",
            "W2",
            "W2 with 4x fewer seeds",
            lambda scale, seed_scale: w2(scale, max(int(W2_SEEDS * seed_scale) // 4, 1)),
        ),
        WorkloadDefinition(
            "W2-seeds*4",
            "W2",
            "W2 with 4x more seeds",
            lambda scale, seed_scale: w2(scale, max(int(W2_SEEDS * seed_scale) * 4, 1)),
        ),
        WorkloadDefinition(
            "W3",
            "W2",
            f"time windows {_days(W3_WINDOW)} on the W2 graph",
            lambda scale, seed_scale: w3(scale, max(int(W2_SEEDS * seed_scale), 1)),
        ),
    ]
}


def tiny_graph() -> dict:
    """A 50-edge graph, for comparing construction cost with the large graphs."""
    rng = _rng(3)
    colptr = _colptr(np.bincount(rng.integers(0, 10, size=50), minlength=10).astype(np.int64))
    row = rng.integers(0, 10, size=50, dtype=np.int64)
    return {
        "node_types": ["node"],
        "edge_types": [("node", "to", "node")],
        "colptr": {"node__to__node": colptr},
        "row": {"node__to__node": row},
        "node_time": {},
        "seed": 123,
    }
