"""nexagra demo: sample subgraphs around customers of a small synthetic shop.

The graph has three node types (customer, product, transaction) and both directions of
the two foreign keys of a transaction, with timestamps in days. The demo runs one
`sample` call in each selection mode and prints what it found per node type, edge type
and hop, then samples every customer in batches and reports the throughput.

Run with `python examples/demo.py` (or `scripts/demo.sh` on a fresh machine).
"""

import argparse
import sys
import time

import numpy as np

from nexagra import NeighborSampler

NODE_TYPES = ["customer", "product", "transaction"]
EDGE_TYPES = [
    ("transaction", "made_by", "customer"),  # a customer's transactions
    ("customer", "made", "transaction"),  # a transaction's customer
    ("transaction", "buys", "product"),  # a product's transactions
    ("product", "bought_in", "transaction"),  # a transaction's product
]
KEYS = ["__".join(edge_type) for edge_type in EDGE_TYPES]


def by_destination(sources, targets, num_targets, source_time):
    """colptr and row of edges sources[i] -> targets[i], each column ordered by source time."""
    order = np.lexsort((source_time[sources], targets))
    counts = np.bincount(targets, minlength=num_targets)
    colptr = np.concatenate(([0], np.cumsum(counts))).astype(np.int64)
    return colptr, sources[order].astype(np.int64)


def make_graph(num_customers, num_products, num_transactions, seed=0):
    rng = np.random.default_rng(seed)
    # Customers sign up and products are listed during the first 200 days; a
    # transaction happens after both its customer's sign-up and its product's listing.
    customer_time = rng.integers(0, 200, num_customers)
    product_time = rng.integers(0, 200, num_products)
    customer = rng.integers(0, num_customers, num_transactions)
    # A few popular products get most of the sales.
    popularity = rng.pareto(1.5, num_products) + 1.0
    product = rng.choice(num_products, num_transactions, p=popularity / popularity.sum())
    start = np.maximum(customer_time[customer], product_time[product])
    transaction_time = start + rng.integers(0, 365, num_transactions)
    transaction = np.arange(num_transactions)

    times = {
        "customer": customer_time.astype(np.int64),
        "product": product_time.astype(np.int64),
        "transaction": transaction_time.astype(np.int64),
    }
    counts = {"customer": num_customers, "product": num_products}
    counts["transaction"] = num_transactions
    ends = {
        KEYS[0]: (transaction, customer),
        KEYS[1]: (customer, transaction),
        KEYS[2]: (transaction, product),
        KEYS[3]: (product, transaction),
    }
    colptr, row = {}, {}
    for (src, _, dst), key in zip(EDGE_TYPES, KEYS, strict=True):
        sources, targets = ends[key]
        colptr[key], row[key] = by_destination(sources, targets, counts[dst], times[src])
    return colptr, row, times


def print_summary(title, result):
    """Prints what one call sampled, per node type, edge type and hop.

    The node counts count sampled nodes, that is (seed, node id) pairs: a node reached from
    two seeds is in both seeds' subgraphs and counts twice. After the total, "distinct node
    ids" counts every node id once, however many subgraphs hold it, and "reached from N
    seeds" counts the seeds whose subgraph holds at least one node of the type.
    Hops are numbered 1, 2, ... as in the result: entry h of hop_node_counts and entry
    h - 1 of hop_edge_counts count hop h, which takes entry h - 1 of every fan-out array
    (row h - 1 of every window table); entry 0 of hop_node_counts counts the seeds.
    """
    rows, _, nodes, batches, hop_node_counts, hop_edge_counts = result
    hops = len(next(iter(hop_node_counts.values()))) - 1
    columns = "".join(f"{f'hop {hop}':>8}" for hop in range(1, hops + 1))
    print(f"== {title} ==")
    print(f"  {'nodes per node type':<34}{'seeds':>8}{columns}{'total':>8}")
    for name in nodes:
        counts = "".join(f"{int(count):>8}" for count in hop_node_counts[name])
        seeds_covered = len(np.unique(batches[name]))
        print(
            f"    {name:<32}{counts}{len(nodes[name]):>8}"
            f"  ({len(np.unique(nodes[name]))} distinct node ids, reached from"
            f" {seeds_covered} seeds)"
        )
    print(f"  {'edges per edge type':<34}{'':>8}{columns}{'total':>8}")
    for key in rows:
        counts = "".join(f"{int(count):>8}" for count in hop_edge_counts[key])
        print(f"    {key:<32}{'':>8}{counts}{len(rows[key]):>8}")
    for hop in range(1, hops + 1):
        reached = ", ".join(f"{name} {counts[hop]}" for name, counts in hop_node_counts.items())
        edges = sum(int(counts[hop - 1]) for counts in hop_edge_counts.values())
        print(f"  hop {hop}: {edges:>6} edges; new nodes: {reached}")
    print()


def progress(done, total, width=40):
    """A progress bar redrawn in place, on a terminal only: redirected output gets none."""
    if not sys.stderr.isatty():
        return
    filled = width * done // total
    sys.stderr.write(f"\r  [{'#' * filled}{'.' * (width - filled)}] {done}/{total} batches")
    if done == total:
        sys.stderr.write("\n")
    sys.stderr.flush()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--customers", type=int, default=20000)
    parser.add_argument("--products", type=int, default=2000)
    parser.add_argument("--transactions", type=int, default=200000)
    parser.add_argument("--batch-size", type=int, default=256)
    args = parser.parse_args()

    colptr, row, times = make_graph(args.customers, args.products, args.transactions)
    print(
        f"graph: {args.customers} customers, {args.products} products, "
        f"{args.transactions} transactions, {len(EDGE_TYPES)} edge types"
    )
    print()

    seeds = np.array([0, 1, 2, 3], dtype=np.int64)
    seed_time = np.array([250, 300, 350, 400], dtype=np.int64)
    no_time = np.array([], dtype=np.int64)

    # Random fan-out: a sampler built without times picks neighbours at random.
    untimed = NeighborSampler(NODE_TYPES, EDGE_TYPES, colptr, row, {}, seed=7)
    fan_out = {key: np.array([5, 3, 2], dtype=np.int64) for key in KEYS}
    result = untimed.sample(fan_out, {}, "customer", seeds, no_time)
    print_summary("random fan-out (no times), 3 hops of [5, 3, 2]", result)

    # Latest-k: with times, each seed takes its k latest neighbours not after its time.
    timed = NeighborSampler(NODE_TYPES, EDGE_TYPES, colptr, row, times, seed=7)
    result = timed.sample(fan_out, {}, "customer", seeds, seed_time)
    print_summary("latest-k fan-out at the seed times, 3 hops of [5, 3, 2]", result)

    # Time windows relative to the seed time: a customer's transactions of the last 90
    # days, their products, then the sales of those products in the week before.
    windows = {
        KEYS[0]: [[-90, 0], [-90, 0], [-90, 0]],
        KEYS[1]: [[None, 0], [None, 0], [None, 0]],
        KEYS[2]: [[-7, 0], [-7, 0], [-7, 0]],
        KEYS[3]: [[None, 0], [None, 0], [None, 0]],
    }
    result = timed.sample({}, windows, "customer", seeds, seed_time)
    print_summary("time windows (t-90, t], (-inf, t] and (t-7, t], 3 hops", result)

    # Every customer once, in batches, each at the time of its sign-up plus a year.
    print(f"== all customers in batches of {args.batch_size} (latest-k [10, 5, 5]) ==")
    sys.stdout.flush()
    fan_out = {key: np.array([10, 5, 5], dtype=np.int64) for key in KEYS}
    all_customers = np.arange(args.customers, dtype=np.int64)
    starts = range(0, args.customers, args.batch_size)
    total_edges = total_nodes = 0
    began = time.perf_counter()
    for done, start in enumerate(starts, 1):
        batch = all_customers[start : start + args.batch_size]
        result = timed.sample(fan_out, {}, "customer", batch, times["customer"][batch] + 365)
        total_edges += sum(len(edges) for edges in result[0].values())
        total_nodes += sum(len(ids) for ids in result[2].values())
        progress(done, len(starts))
    elapsed = time.perf_counter() - began
    print(f"  {len(starts)} batches, {total_nodes} sampled nodes, {total_edges} sampled edges")
    print(f"  throughput: {total_edges / elapsed:,.0f} sampled edges per second ({elapsed:.3f} s)")


if __name__ == "__main__":
    main()
