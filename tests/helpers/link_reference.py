"""What a link batch must hold, worked out from the seed edges and the graph's edge lists.

Independent of nexagra_pyg: the expected seeds of a batch follow from the seed edges and the
negatives the batch reports, the expected subgraphs from per-seed sampling over edge lists
(tests.helpers.pyg_reference), and every index is checked through ``n_id`` against global ids.
"""

from __future__ import annotations

import math
from collections import Counter
from dataclasses import dataclass

import torch
from torch_geometric.data import Data, HeteroData

from tests.helpers.pyg_reference import sample_seed

NODE = "node"  # the node type a Data graph gets here
EDGE = (NODE, "to", NODE)


def as_hetero(data: Data | HeteroData) -> HeteroData:
    """A Data graph as a HeteroData of one node and one edge type (shared attributes)."""
    if isinstance(data, HeteroData):
        return data
    out = HeteroData()
    for key, value in data.items():
        if key == "edge_index":
            out[EDGE].edge_index = value
        elif data.is_node_attr(key):
            out[NODE][key] = value
        elif data.is_edge_attr(key):
            out[EDGE][key] = value
    out[NODE].num_nodes = data.num_nodes
    return out


def store(batch, node_type: str):
    return batch if isinstance(batch, Data) else batch[node_type]


@dataclass
class LinkSeeds:
    """The seed edges of one batch and what its negatives were asked to be."""

    src: torch.Tensor
    dst: torch.Tensor
    time: torch.Tensor | None
    label: torch.Tensor | None
    mode: str | None  # None, "binary" or "triplet"
    amount: float = 1
    src_type: str = NODE
    dst_type: str = NODE

    @property
    def num_pos(self) -> int:
        return self.src.numel()

    @property
    def num_neg(self) -> int:
        return 0 if self.mode is None else math.ceil(self.num_pos * self.amount)


def link_ends(batch, seeds: LinkSeeds, edge_type) -> dict[str, torch.Tensor]:
    """The batch's link indices as global node ids, after checking their shapes and the
    positives: {"src", "dst"} (binary/none, positives first) or {"src", "dst_pos",
    "dst_neg"} (triplet, dst_neg of shape (num_pos, amount))."""
    num_pos, num_neg = seeds.num_pos, seeds.num_neg
    src_ids = store(batch, seeds.src_type).n_id
    dst_ids = store(batch, seeds.dst_type).n_id
    if seeds.mode == "triplet":
        src_index = store(batch, seeds.src_type).src_index
        dst_pos_index = store(batch, seeds.dst_type).dst_pos_index
        dst_neg_index = store(batch, seeds.dst_type).dst_neg_index
        amount = int(seeds.amount)
        assert src_index.shape == (num_pos,)
        assert dst_pos_index.shape == (num_pos,)
        assert dst_neg_index.shape == ((num_pos, amount) if amount > 1 else (num_pos,))
        assert torch.equal(src_ids[src_index], seeds.src)
        assert torch.equal(dst_ids[dst_pos_index], seeds.dst)
        return {
            "src": src_ids[src_index],
            "dst_pos": dst_ids[dst_pos_index],
            "dst_neg": dst_ids[dst_neg_index].view(num_pos, amount),
        }
    label_store = batch if isinstance(batch, Data) else batch[edge_type]
    index = label_store.edge_label_index
    assert index.shape == (2, num_pos + num_neg)
    src, dst = src_ids[index[0]], dst_ids[index[1]]
    assert torch.equal(src[:num_pos], seeds.src)
    assert torch.equal(dst[:num_pos], seeds.dst)
    return {"src": src, "dst": dst}


def negatives_of(ends: dict[str, torch.Tensor], seeds: LinkSeeds):
    """[(node type, negative ids, index of the positive edge each stands against)]."""
    num_pos = seeds.num_pos
    if seeds.mode == "triplet":
        neg = ends["dst_neg"]
        against = torch.arange(num_pos).view(-1, 1).expand_as(neg)
        return [(seeds.dst_type, neg.reshape(-1), against.reshape(-1))]
    if seeds.mode is None:
        return []
    # Negative j of a binary batch stands against edge j % num_pos.
    against = torch.arange(seeds.num_neg) % num_pos
    return [
        (seeds.src_type, ends["src"][num_pos:], against),
        (seeds.dst_type, ends["dst"][num_pos:], against),
    ]


def check_labels(batch, seeds: LinkSeeds, edge_type) -> None:
    """edge_label / edge_label_time (binary and none) or seed_time (triplet) as PyG sets
    them: positives have ``seeds.label`` (the caller shifts labels starting at 0 by one
    when negatives are drawn), negatives 0, floats 1/0 without labels; times repeat per
    negative."""
    num_pos, num_neg = seeds.num_pos, seeds.num_neg
    if seeds.mode == "triplet":
        for node_type in {seeds.src_type, seeds.dst_type}:
            seed_time = store(batch, node_type).get("seed_time")
            if seeds.time is None:
                assert seed_time is None
            else:
                assert torch.equal(seed_time, seeds.time)
        return
    label_store = batch if isinstance(batch, Data) else batch[edge_type]
    label = label_store.get("edge_label")
    if seeds.mode is None:
        assert (label is None) == (seeds.label is None)
        if label is not None:
            assert torch.equal(label, seeds.label)
    else:
        if seeds.label is None:
            assert label.dtype == torch.float
            positive = torch.ones(num_pos)
        else:
            positive = seeds.label
            assert label.dtype == seeds.label.dtype
        expected = torch.cat([positive, torch.zeros(num_neg, dtype=positive.dtype)])
        assert torch.equal(label, expected)
    label_time = label_store.get("edge_label_time")
    if seeds.time is None:
        assert label_time is None
    else:
        assert torch.equal(label_time, seeds.time[torch.arange(num_pos + num_neg) % num_pos])


def seed_list(ends: dict[str, torch.Tensor], seeds: LinkSeeds):
    """The seeds of a disjoint batch in the order the sampler takes them: [(node type, id,
    time, subgraph)]. Each seed is its own subgraph, numbered by its position among the
    seeds of its node type, so that with two end types the ends of an edge share one; the
    batch reports each subgraph's number modulo num_pos."""
    num_pos = seeds.num_pos
    time = seeds.time
    if seeds.mode == "triplet":
        src = ends["src"]
        dst = torch.cat([ends["dst_pos"], ends["dst_neg"].t().reshape(-1)])
    else:
        src, dst = ends["src"], ends["dst"]

    def timed(ids: torch.Tensor, node_type: str, first: int):
        # Each end list repeats the edge times.
        out = []
        for k, node in enumerate(ids.tolist()):
            t = None if time is None else int(time[k % num_pos])
            out.append((node_type, node, t, first + k))
        return out

    if seeds.src_type != seeds.dst_type:
        return timed(src, seeds.src_type, 0) + timed(dst, seeds.dst_type, 0)
    return timed(src, seeds.src_type, 0) + timed(dst, seeds.src_type, src.numel())


def expected_subgraphs(data, seeds_taken, fanouts, time_attr, num_pos: int) -> Counter:
    """Counter of (node type, node id, subgraph number modulo num_pos) over the subgraphs
    of a disjoint batch: each subgraph holds a node once."""
    graph = as_hetero(data)
    fanouts = {EDGE: fanouts} if not isinstance(fanouts, dict) else fanouts
    subgraphs: dict[int, set] = {}
    for node_type, node, time, number in seeds_taken:
        reached, _ = sample_seed(graph, node_type, node, time, fanouts, {}, time_attr)
        subgraphs.setdefault(number, set()).update(reached)
    out: Counter = Counter()
    for number, nodes in subgraphs.items():
        out.update((node_type, node, number % num_pos) for node_type, node in nodes)
    return out


def expected_shared_nodes(data, seeds_taken, fanouts) -> set:
    """Set of (node type, node id) a shared batch reaches from its distinct seeds."""
    graph = as_hetero(data)
    fanouts = {EDGE: fanouts} if not isinstance(fanouts, dict) else fanouts
    out: set = set()
    for node_type, node in {(nt, n) for nt, n, _, _ in seeds_taken}:
        reached, _ = sample_seed(graph, node_type, node, None, fanouts, {}, None)
        out.update(reached)
    return out


def batch_nodes(batch, node_types, with_batch: bool):
    """The batch's nodes as a Counter of (type, id, subgraph) or a set of (type, id)."""
    if with_batch:
        out: Counter = Counter()
        for node_type in node_types:
            node_store = store(batch, node_type)
            out.update(
                zip(
                    [node_type] * node_store.n_id.numel(),
                    node_store.n_id.tolist(),
                    node_store.batch.tolist(),
                    strict=True,
                )
            )
        return out
    return {(nt, n) for nt in node_types for n in store(batch, nt).n_id.tolist()}
