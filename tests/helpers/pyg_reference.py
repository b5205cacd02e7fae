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
