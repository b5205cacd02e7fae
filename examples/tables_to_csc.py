"""From tables to sampler input, with numpy only.

A table becomes a node type: row i of the table is node i. A foreign key column becomes
two edge types, one per direction. Each edge type is stored compressed by destination
(colptr, row) with every destination's sources sorted by time, which is what temporal
sampling requires.

Columns from pandas or Arrow work the same: pass ``df["col"].to_numpy()``.
"""

from __future__ import annotations

import numpy as np
import numpy.typing as npt

import nexagra

Int64Array = npt.NDArray[np.int64]


def to_csc(
    src: npt.ArrayLike,
    dst: npt.ArrayLike,
    num_dst: int,
    src_time: npt.ArrayLike | None = None,
) -> tuple[Int64Array, Int64Array]:
    """Edge list -> (colptr, row) compressed by destination.

    Edge j runs from source node src[j] to destination node dst[j]. The sources of each
    destination come out sorted by src_time (one time per edge: the time of its source
    node), ties and the untimed case keeping the input order. colptr has num_dst + 1
    entries; the sources of destination v are row[colptr[v]:colptr[v + 1]].
    """
    src_ids = np.asarray(src, dtype=np.int64)
    dst_ids = np.asarray(dst, dtype=np.int64)
    if src_ids.shape != dst_ids.shape or src_ids.ndim != 1:
        raise ValueError("src and dst must be 1-D arrays of the same length")
    if dst_ids.size and (dst_ids.min() < 0 or dst_ids.max() >= num_dst):
        raise ValueError("dst holds ids outside [0, num_dst)")
    if src_time is None:
        order = np.argsort(dst_ids, kind="stable")
    else:
        times = np.asarray(src_time, dtype=np.int64)
        if times.shape != src_ids.shape:
            raise ValueError("src_time must have one entry per edge")
        # lexsort sorts by the last key first and is stable.
        order = np.lexsort((times, dst_ids))
    colptr = np.zeros(num_dst + 1, dtype=np.int64)
    np.cumsum(np.bincount(dst_ids, minlength=num_dst), out=colptr[1:])
    row = np.ascontiguousarray(src_ids[order])
    return colptr, row


def key_to_index(keys: npt.ArrayLike, values: npt.ArrayLike) -> Int64Array:
    """Position of each value in the primary key column keys (unique): a key -> node id map."""
    key_col = np.asarray(keys)
    wanted = np.asarray(values)
    if len(key_col) == 0:
        if len(wanted):
            raise KeyError("a foreign key value is missing from the key column")
        return np.zeros(0, dtype=np.int64)
    by_key = np.argsort(key_col, kind="stable")
    pos = np.searchsorted(key_col, wanted, sorter=by_key).clip(0, len(key_col) - 1)
    found: Int64Array = by_key[pos].astype(np.int64)
    if not np.array_equal(key_col[found], wanted):
        raise KeyError("a foreign key value is missing from the key column")
    return found


def edge_key(src_type: str, rel: str, dst_type: str) -> str:
    return f"{src_type}__{rel}__{dst_type}"


def foreign_key_edges(
    child: str,
    parent: str,
    rel: str,
    child_ids: Int64Array,
    parent_ids: Int64Array,
    num_nodes: dict[str, int],
    node_time: dict[str, Int64Array],
) -> dict[tuple[str, str, str], tuple[Int64Array, Int64Array]]:
    """Both directions of a foreign key child -> parent, each as (colptr, row).

    (child, rel, parent) lets sampling go from a parent to its children (for example from
    a customer to the customer's orders); (parent, "rev_" + rel, child) goes from a child
    to its parent. Sources are sorted by their node time when their type has times.
    """

    def times(node_type: str, ids: Int64Array) -> Int64Array | None:
        return node_time[node_type][ids] if node_type in node_time else None

    forward = to_csc(child_ids, parent_ids, num_nodes[parent], times(child, child_ids))
    backward = to_csc(parent_ids, child_ids, num_nodes[child], times(parent, parent_ids))
    return {(child, rel, parent): forward, (parent, "rev_" + rel, child): backward}


def example_tables() -> dict[str, dict[str, Int64Array]]:
    """A tiny shop: customers, products and orders (times in days)."""
    return {
        "customers": {
            "customer_id": np.array([501, 502, 503], dtype=np.int64),
            "signup_day": np.array([0, 3, 5], dtype=np.int64),
        },
        "products": {
            "sku": np.array([9001, 9002], dtype=np.int64),
            "listed_day": np.array([1, 2], dtype=np.int64),
        },
        "orders": {
            "order_id": np.arange(6, dtype=np.int64),
            "customer_id": np.array([502, 501, 502, 503, 501, 502], dtype=np.int64),
            "sku": np.array([9001, 9002, 9002, 9001, 9001, 9002], dtype=np.int64),
            "day": np.array([9, 4, 6, 8, 7, 10], dtype=np.int64),
        },
    }


def build_graph(
    tables: dict[str, dict[str, Int64Array]],
) -> tuple[
    list[str],
    list[tuple[str, str, str]],
    dict[str, Int64Array],
    dict[str, Int64Array],
    dict[str, Int64Array],
]:
    """The shop tables -> (node_types, edge_types, colptr, row, node_time)."""
    customers, products, orders = tables["customers"], tables["products"], tables["orders"]
    node_types = ["customers", "products", "orders"]
    num_nodes = {name: len(next(iter(tables[name].values()))) for name in node_types}
    node_time = {
        "customers": customers["signup_day"],
        "products": products["listed_day"],
        "orders": orders["day"],
    }
    order_ids = key_to_index(orders["order_id"], orders["order_id"])
    edges: dict[tuple[str, str, str], tuple[Int64Array, Int64Array]] = {}
    edges.update(
        foreign_key_edges(
            "orders",
            "customers",
            "placed_by",
            order_ids,
            key_to_index(customers["customer_id"], orders["customer_id"]),
            num_nodes,
            node_time,
        )
    )
    edges.update(
        foreign_key_edges(
            "orders",
            "products",
            "contains",
            order_ids,
            key_to_index(products["sku"], orders["sku"]),
            num_nodes,
            node_time,
        )
    )
    edge_types = list(edges)
    colptr = {edge_key(*et): arrays[0] for et, arrays in edges.items()}
    row = {edge_key(*et): arrays[1] for et, arrays in edges.items()}
    return node_types, edge_types, colptr, row, node_time


def main() -> None:
    node_types, edge_types, colptr, row, node_time = build_graph(example_tables())
    for et in edge_types:
        key = edge_key(*et)
        print(f"{key}: colptr={colptr[key].tolist()} row={row[key].tolist()}")
    sampler = nexagra.NeighborSampler(node_types, edge_types, colptr, row, node_time)
    # From customer 502 (node 1) as of day 9: the two latest orders, then their products.
    fanout = np.array([2, 1], dtype=np.int64)
    rows, cols, nodes, batches, node_counts, edge_counts = sampler.sample(
        {edge_key(*et): fanout for et in edge_types},
        {},
        "customers",
        np.array([1], dtype=np.int64),
        np.array([9], dtype=np.int64),
    )
    print("sampled orders:", nodes["orders"].tolist(), "products:", nodes["products"].tolist())


if __name__ == "__main__":
    main()
