"""Per-seed neighbour sampling written directly over edge lists, for the PyG tests.

Deterministic modes only (latest-k, all, time windows): one seed at a time, hop by hop,
each edge type in graph order, each frontier node's candidates taken from the edge list
(sorted by source time, ties in edge order), so it shares no code or data layout with the
conversion or the sampler.
"""

from __future__ import annotations


def sample_seed(data, seed_type, seed_id, seed_time, fanouts, windows, time_attr):
    """Returns (hop of each reached (type, id), multiset of edges (type, src, dst, hop))."""
    edge_lists = {}
    for edge_type in data.edge_types:
        src, dst = data[edge_type].edge_index.tolist()
        edge_lists[edge_type] = list(zip(src, dst, strict=True))

    def time_of(node_type, node):
        store = data[node_type]
        if time_attr is None or time_attr not in store:
            return None
        return int(store[time_attr][node])

    num_hops = max(len(v) for v in [*fanouts.values(), *windows.values()])
    reached = {(seed_type, seed_id): 0}
    frontier = [(seed_type, seed_id)]
    edges = []
    for hop in range(num_hops):
        new = []
        for edge_type in data.edge_types:
            src_type, _, dst_type = edge_type
            for node_type, node in frontier:
                if node_type != dst_type:
                    continue
                candidates = [s for s, d in edge_lists[edge_type] if d == node]
                timed = seed_time is not None and time_of(src_type, 0) is not None
                if timed:
                    candidates.sort(key=lambda s, t=src_type: time_of(t, s))
                if edge_type in windows:
                    if not timed or hop >= len(windows[edge_type]):
                        continue
                    lower, upper = windows[edge_type][hop]
                    taken = [
                        s
                        for s in candidates
                        if (lower is None or time_of(src_type, s) > seed_time + lower)
                        and time_of(src_type, s) <= seed_time + upper
                    ]
                else:
                    k = fanouts[edge_type][hop] if hop < len(fanouts[edge_type]) else 0
                    if timed:
                        candidates = [s for s in candidates if time_of(src_type, s) <= seed_time]
                    if k == 0:
                        taken = []
                    elif k < 0 or k >= len(candidates):
                        taken = candidates
                    elif timed:
                        taken = candidates[len(candidates) - k :]
                    else:
                        raise ValueError("random fan-out is not modelled")
                for s in taken:
                    edges.append((edge_type, s, node, hop + 1))
                    if (src_type, s) not in reached:
                        reached[(src_type, s)] = hop + 1
                        new.append((src_type, s))
        frontier = new
    return reached, edges


# A model of every mode of nexagra_pyg.NeighborSampler, over the graph's own edge lists.
#
# Candidates of a frontier node are the edges into it, in order of (time, edge id), those
# later than the seed time left out; an edge's time is its own with edge-level times, else
# its source's. Each hop walks the edge types in graph order and, per edge type, the nodes
# the previous hop reached (the seeds first) in their order; a chooser says which candidate
# edges each node takes. `exact` makes the deterministic choices (all, none, the k latest,
# k covering every candidate); `Replay` takes the sampler's own picks and checks that they
# are a possible choice. Either way the model then builds the whole output, so local
# indices, batches, counts and edge order are compared exactly.

HOMOGENEOUS = ("_N", "_E", "_N")


class Model:
    """A Data or HeteroData as edge lists, with times and weights per edge."""

    def __init__(self, data, time_attr=None, weight_attr=None):
        self.hetero = hasattr(data, "node_types")
        if self.hetero:
            self.node_types = list(data.node_types)
            self.edge_types = [tuple(et) for et in data.edge_types]
            stores = {et: data[et] for et in self.edge_types}
            node_stores = {t: data[t] for t in self.node_types}
        else:
            self.node_types = ["_N"]
            self.edge_types = [HOMOGENEOUS]
            stores, node_stores = {HOMOGENEOUS: data}, {"_N": data}
        edge_level = time_attr is not None and any(time_attr in s for s in stores.values())
        if edge_level and not self.hetero:
            edge_level = not data.is_node_attr(time_attr)
        self.node_time = {}
        if time_attr is not None and not edge_level:
            for t, store in node_stores.items():
                if time_attr in store:
                    self.node_time[t] = [int(x) for x in store[time_attr].tolist()]
        self.src, self.dst, self.time, self.weight = {}, {}, {}, {}
        for et, store in stores.items():
            src, dst = store.edge_index.tolist()
            self.src[et], self.dst[et] = src, dst
            if edge_level:
                times = store[time_attr].tolist() if time_attr in store else None
            elif et[0] in self.node_time:
                times = [self.node_time[et[0]][s] for s in src]
            else:
                times = None
            self.time[et] = times
            has_weight = weight_attr is not None and weight_attr in store
            self.weight[et] = store[weight_attr].tolist() if has_weight else None

    def column(self, et, v):
        """The edges into v in the sampler's order: by time (when the edge type has times),
        ties by edge id."""
        edges = [e for e, d in enumerate(self.dst[et]) if d == v]
        times = self.time[et]
        return edges if times is None else sorted(edges, key=lambda e: (times[e], e))

    def candidates(self, et, v, t):
        times = self.time[et]
        return [e for e in self.column(et, v) if t is None or times is None or times[e] <= t]


class Entry:
    """One frontier node as a chooser sees it."""

    def __init__(self, hop, et, local, node, candidates, k, timed, model, options):
        self.hop, self.et, self.local, self.node = hop, et, local, node
        self.candidates, self.k, self.timed = candidates, k, timed
        self.last = options.get("temporal_strategy") == "last" and timed
        self.replace = bool(options.get("replace")) and not self.last
        weights = model.weight[et] if not self.last else None
        self.positive = None if weights is None else [e for e in candidates if weights[e] > 0]


def exact(entry):
    c = entry.candidates
    if entry.k < 0:
        return list(c)
    if entry.k == 0:
        return []
    if entry.last:
        return c[max(0, len(c) - entry.k) :]
    if entry.k >= len(c) and not entry.replace and entry.positive is None:
        return list(c)
    raise ValueError("not a deterministic choice")


class Replay:
    """The sampler's picks per (hop, edge type, local destination), checked one by one."""

    def __init__(self, out):
        self.picks = {}
        for et in out["row"]:
            at = 0
            for hop, count in enumerate(out["num_sampled_edges"][et]):
                for j in range(at, at + count):
                    key = (hop, et, out["col"][et][j])
                    self.picks.setdefault(key, []).append(out["edge"][et][j])
                at += count

    def __call__(self, entry):
        got = self.picks.get((entry.hop, entry.et, entry.local), [])
        c, k = entry.candidates, entry.k
        assert set(got) <= set(c), ("not a candidate", entry.node, got, c)
        if k < 0 or entry.last:
            assert got == exact(entry), (entry.node, got, c)
            return got
        pool = c if entry.positive is None else entry.positive
        assert set(got) <= set(pool), ("a zero weight was drawn", got)
        if entry.replace:
            assert len(got) == (k if pool else 0), (entry.node, got, k)
        else:
            assert len(set(got)) == len(got), ("drawn twice", got)
            assert len(got) == min(k, len(pool)), (entry.node, got, k)
        return got


def run(model, seeds, seed_times, num_neighbors, choose, *, disjoint, induced=False, **options):
    """The sampler's output as plain lists (dicts per type for a HeteroData as well).

    ``seeds``: node type -> ids (position i of every type is batch i when disjoint);
    ``seed_times`` likewise or None; ``num_neighbors``: edge type -> fan-outs per hop.
    """
    types = model.node_types
    node = {t: [] for t in types}
    batch = {t: [] for t in types}
    index = {t: {} for t in types}
    batch_time = {}
    repeated = set()
    for t, ids in seeds.items():
        for i, v in enumerate(ids):
            b = i if disjoint else 0
            if seed_times is not None:
                batch_time[b] = seed_times[t][i]
            # Every seed is listed, a repeated one too: it is sampled at its first place only.
            if (b, v) in index[t]:
                repeated.add((t, len(node[t])))
            index[t].setdefault((b, v), len(node[t]))
            node[t].append(v)
            batch[t].append(b)
    counts = {t: [len(node[t])] for t in types}
    edge_counts = {et: [] for et in model.edge_types}
    row = {et: [] for et in model.edge_types}
    col = {et: [] for et in model.edge_types}
    edge = {et: [] for et in model.edge_types}
    frontier = {t: (0, len(node[t])) for t in types}
    hops = max((len(v) for v in num_neighbors.values()), default=0)
    for hop in range(hops):
        for et in model.edge_types:
            src_type, _, dst_type = et
            before = len(row[et])
            fanouts = num_neighbors.get(et, [])
            k = fanouts[hop] if hop < len(fanouts) else 0
            begin, end = frontier[dst_type]
            for c in range(begin if k else end, end):
                if (dst_type, c) in repeated:
                    continue
                b, v = batch[dst_type][c], node[dst_type][c]
                t = batch_time.get(b)
                cands = model.candidates(et, v, t)
                timed = t is not None and model.time[et] is not None
                entry = Entry(hop, et, c, v, cands, k, timed, model, options)
                for e in choose(entry):
                    w = model.src[et][e]
                    if (b, w) not in index[src_type]:
                        index[src_type][b, w] = len(node[src_type])
                        node[src_type].append(w)
                        batch[src_type].append(b)
                    row[et].append(index[src_type][b, w])
                    col[et].append(c)
                    edge[et].append(e)
            edge_counts[et].append(len(row[et]) - before)
        for t in types:
            old_end = frontier[t][1]
            counts[t].append(len(node[t]) - old_end)
            frontier[t] = (old_end, len(node[t]))
    if induced:
        edge_counts = None
        for et in model.edge_types:
            src_type, _, dst_type = et
            row[et], col[et], edge[et] = [], [], []
            for c, v in enumerate(node[dst_type]):
                b = batch[dst_type][c]
                for e in model.column(et, v):
                    w = model.src[et][e]
                    if (b, w) in index[src_type]:
                        row[et].append(index[src_type][b, w])
                        col[et].append(c)
                        edge[et].append(e)
    return {
        "node": node,
        "row": row,
        "col": col,
        "edge": edge,
        "batch": batch if disjoint else None,
        "num_sampled_nodes": counts,
        "num_sampled_edges": edge_counts,
    }


def as_lists(out, model):
    """A SamplerOutput or HeteroSamplerOutput in the form of `run`'s result."""

    def per_type(value, keys, single):
        if value is None:
            return None
        if not model.hetero:
            value = {single: value}
        return {k: (v.tolist() if hasattr(v, "tolist") else list(v)) for k, v in value.items()}

    nt, et = "_N", HOMOGENEOUS
    return {
        "node": per_type(out.node, model.node_types, nt),
        "row": per_type(out.row, model.edge_types, et),
        "col": per_type(out.col, model.edge_types, et),
        "edge": per_type(out.edge, model.edge_types, et),
        "batch": per_type(out.batch, model.node_types, nt),
        "num_sampled_nodes": per_type(out.num_sampled_nodes, model.node_types, nt),
        "num_sampled_edges": per_type(out.num_sampled_edges, model.edge_types, et),
    }
