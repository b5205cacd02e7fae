"""From a sample result to what a training loop needs.

``sample`` returns six dicts. For a graph neural network one usually wants, per edge type,
an ``edge_index`` of shape (2, E) into per-type node lists (one disjoint graph holding
every seed's subgraph), the global ids of the nodes to look up features, and the seed of
every node to pool per seed. ``to_batch`` builds that; ``split_by_seed`` cuts it into
one small graph per seed, with indices local to the seed.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np
import numpy.typing as npt

import nexagra

Int64Array = npt.NDArray[np.int64]
EdgeType = tuple[str, str, str]
SampleResult = tuple[
    dict[str, Int64Array],
    dict[str, Int64Array],
    dict[str, Int64Array],
    dict[str, Int64Array],
    dict[str, Int64Array],
    dict[str, Int64Array],
]


def edge_key(edge_type: EdgeType) -> str:
    return "__".join(edge_type)


@dataclass
class Batch:
    """All seeds' subgraphs as one graph with per-type node numbering."""

    num_seeds: int
    node_ids: dict[str, Int64Array]  # node type -> global id of each sampled node
    node_seed: dict[str, Int64Array]  # node type -> seed position of each sampled node
    edge_index: dict[str, Int64Array]  # edge type key -> (2, E): source, destination indices
    edge_ends: dict[str, Int64Array]  # edge type key -> (2, E): source, destination global ids


@dataclass
class SeedGraph:
    """One seed's subgraph; the seed itself is node 0 of the seed's node type."""

    node_ids: dict[str, Int64Array]
    edge_index: dict[str, Int64Array]


def to_batch(result: SampleResult, edge_types: list[EdgeType], num_seeds: int) -> Batch:
    rows, cols, nodes, batches, _, _ = result
    edge_index: dict[str, Int64Array] = {}
    edge_ends: dict[str, Int64Array] = {}
    for src_type, rel, dst_type in edge_types:
        key = edge_key((src_type, rel, dst_type))
        edge_index[key] = np.stack([rows[key], cols[key]])
        edge_ends[key] = np.stack([nodes[src_type][rows[key]], nodes[dst_type][cols[key]]])
    return Batch(num_seeds, dict(nodes), dict(batches), edge_index, edge_ends)


def _seed_order(seed_of: Int64Array, num_seeds: int) -> tuple[Int64Array, Int64Array, Int64Array]:
    """Stable order by seed, the size of each seed's group, and each item's rank in it."""
    order = np.argsort(seed_of, kind="stable")
    sizes = np.bincount(seed_of, minlength=num_seeds)
    starts = np.cumsum(sizes) - sizes
    rank = np.empty_like(seed_of)
    rank[order] = np.arange(len(seed_of)) - starts[seed_of[order]]
    return order, sizes, rank


def split_by_seed(batch: Batch, edge_types: list[EdgeType]) -> list[SeedGraph]:
    graphs = [SeedGraph({}, {}) for _ in range(batch.num_seeds)]
    seed_rank: dict[str, Int64Array] = {}
    for node_type, seed_of in batch.node_seed.items():
        order, sizes, seed_rank[node_type] = _seed_order(seed_of, batch.num_seeds)
        parts = np.split(batch.node_ids[node_type][order], np.cumsum(sizes)[:-1])
        for graph, part in zip(graphs, parts, strict=True):
            graph.node_ids[node_type] = part
    for src_type, rel, dst_type in edge_types:
        key = edge_key((src_type, rel, dst_type))
        src, dst = batch.edge_index[key]
        # Both ends of an edge belong to the same seed.
        edge_seed = batch.node_seed[src_type][src]
        order, sizes, _ = _seed_order(edge_seed, batch.num_seeds)
        local = np.stack([seed_rank[src_type][src], seed_rank[dst_type][dst]])[:, order]
        for graph, part in zip(graphs, np.split(local, np.cumsum(sizes)[:-1], axis=1), strict=True):
            graph.edge_index[key] = part
    return graphs


def example_graph() -> (
    tuple[
        list[str],
        list[EdgeType],
        dict[str, Int64Array],
        dict[str, Int64Array],
        dict[str, Int64Array],
    ]
):
    """Three users, three items; users rate items, with the reverse relation too."""
    node_types = ["user", "item"]
    edge_types = [("user", "rates", "item"), ("item", "rated_by", "user")]
    node_time = {
        "user": np.array([1, 2, 3], dtype=np.int64),
        "item": np.array([1, 1, 2], dtype=np.int64),
    }
    # item 0 <- users 0, 1; item 1 <- users 1, 2; item 2 <- user 2 (sorted by user time).
    colptr = {
        "user__rates__item": np.array([0, 2, 4, 5], dtype=np.int64),
        "item__rated_by__user": np.array([0, 1, 3, 5], dtype=np.int64),
    }
    row = {
        "user__rates__item": np.array([0, 1, 1, 2, 2], dtype=np.int64),
        "item__rated_by__user": np.array([0, 0, 1, 1, 2], dtype=np.int64),
    }
    return node_types, edge_types, colptr, row, node_time


def main() -> None:
    node_types, edge_types, colptr, row, node_time = example_graph()
    sampler = nexagra.NeighborSampler(node_types, edge_types, colptr, row, node_time)
    seeds = np.array([0, 2], dtype=np.int64)
    fanout = np.array([2, 2], dtype=np.int64)
    result = sampler.sample(
        {edge_key(et): fanout for et in edge_types},
        {},
        "user",
        seeds,
        np.array([3, 3], dtype=np.int64),
    )
    batch = to_batch(result, edge_types, len(seeds))
    for key, index in batch.edge_index.items():
        print(f"{key}: edge_index={index.tolist()} global ids={batch.edge_ends[key].tolist()}")
    for seed, graph in zip(seeds, split_by_seed(batch, edge_types), strict=True):
        nodes = {name: ids.tolist() for name, ids in graph.node_ids.items()}
        edges = {key: index.tolist() for key, index in graph.edge_index.items()}
        print(f"seed user {seed}: nodes={nodes} edges={edges}")


if __name__ == "__main__":
    main()
