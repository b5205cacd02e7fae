"""Slow, plain-Python model of NeighborSampler, used as an oracle by the tests.

It is written for clarity: plain lists, dicts and loops. It assumes well-formed input
(a valid compressed-by-destination adjacency, ids in range, int64 arrays) and mimics the
few errors that arise while sampling itself.
"""

import numpy as np

from tests.helpers.mt19937 import MT19937


def edge_type_key(edge_type):
    src, rel, dst = edge_type
    return src + "__" + rel + "__" + dst


def to_int(value):
    """Integer conversion of a window bound: floats are refused, like the module does."""
    if isinstance(value, float):
        raise TypeError(f"Unable to cast Python instance of type {type(value)} to C++ type '?'")
    return int(value)


def int_list(values):
    return np.asarray(values).astype(np.int64).tolist()


def unique(names):
    """Names in first-occurrence order, each once."""
    return list(dict.fromkeys(names))


class ReferenceSampler:
    def __init__(self, node_types, edge_types, colptr, row, node_time, seed=123):
        self.node_types = list(node_types)
        self.edge_types = [tuple(edge_type) for edge_type in edge_types]
        self.temporal = len(node_time) > 0
        self.colptr = {}
        self.row = {}
        for edge_type in self.edge_types:
            key = edge_type_key(edge_type)
            self.colptr[key] = int_list(colptr[key])
            self.row[key] = int_list(row[key])
        self.node_time = {}
        for name in self.node_types:
            if name in node_time:
                self.node_time[name] = int_list(node_time[name])
        self.generator = MT19937(seed)

    # ----- one call -----------------------------------------------------------------

    def sample(self, num_neighbors, sampling_time_offsets, entity_table, seed_node, seed_time):
        if entity_table not in self.node_types:
            raise RuntimeError(f"Invalid entity table '{entity_table}'.")
        seed_node = int_list(seed_node)
        seed_time = int_list(seed_time)
        node_names = unique(self.node_types)
        edge_keys = [edge_type_key(edge_type) for edge_type in self.edge_types]

        # Result tables.
        self.hop_node_counts = {name: [0] for name in node_names}
        self.sampled_batches = {name: [] for name in node_names}
        self.sampled_nodes = {name: [] for name in node_names}
        self.hop_edge_counts = {key: [] for key in edge_keys}
        self.edge_rows = {key: [] for key in edge_keys}
        self.edge_cols = {key: [] for key in edge_keys}
        # Relabelling: per node type, the (batch, id) pairs in order of first sight and
        # the map from pair to local index.
        self.sampled_pairs = {name: [] for name in node_names}
        self.local_index = {name: {} for name in node_names}
        # Frontier of each node type: a range of positions in sampled_pairs.
        frontier = {name: (0, 0) for name in node_names}

        # Number of hops: the longest fan-out array or window table.
        num_hops = 0
        for key in edge_keys:
            if key in num_neighbors:
                num_hops = max(num_hops, len(np.asarray(num_neighbors[key])))
            else:
                num_hops = max(num_hops, np.asarray(sampling_time_offsets[key]).shape[0])

        # Seeds: seed i is local index i of the entity table.
        num_seeds = len(seed_node)
        for batch, node in enumerate(seed_node):
            self.assign_local_index(entity_table, batch, node)
        frontier[entity_table] = (0, num_seeds)
        self.hop_node_counts[entity_table][0] = num_seeds
        self.sampled_batches[entity_table].extend(range(num_seeds))
        self.sampled_nodes[entity_table].extend(seed_node)

        if len(seed_time) > 0:
            self.seed_times = seed_time
        elif entity_table in self.node_time:
            self.seed_times = [self.node_time[entity_table][node] for node in seed_node]
        else:
            self.seed_times = []

        for hop in range(num_hops):
            for edge_type, key in zip(self.edge_types, edge_keys, strict=True):
                self.run_edge_type(
                    hop, edge_type, key, frontier, num_neighbors, sampling_time_offsets
                )
            # The nodes first seen in this hop are the next frontier.
            for name in node_names:
                old_end = frontier[name][1]
                new_end = len(self.sampled_pairs[name])
                frontier[name] = (old_end, new_end)
                self.hop_node_counts[name].append(new_end - old_end)
                for batch, node in self.sampled_pairs[name][old_end:new_end]:
                    self.sampled_batches[name].append(batch)
                    self.sampled_nodes[name].append(node)

        def arrays(table, keys):
            return {key: np.array(table[key], dtype=np.int64) for key in keys}

        return (
            arrays(self.edge_rows, edge_keys),
            arrays(self.edge_cols, edge_keys),
            arrays(self.sampled_nodes, node_names),
            arrays(self.sampled_batches, node_names),
            arrays(self.hop_node_counts, node_names),
            arrays(self.hop_edge_counts, edge_keys),
        )

    # ----- one hop of one edge type --------------------------------------------------

    def run_edge_type(self, hop, edge_type, key, frontier, num_neighbors, sampling_time_offsets):
        src, _, dst = edge_type
        if dst not in frontier:
            raise IndexError("unordered_map::at")
        begin, end = frontier[dst]
        # A source type that is not a node type still gets local indices.
        self.sampled_pairs.setdefault(src, [])
        self.local_index.setdefault(src, {})
        self.hop_edge_counts[key].append(0)

        window = None
        k = 0
        if key in num_neighbors:
            fanouts = int_list(num_neighbors[key])
            # A hop beyond the end of the array takes nothing.
            if hop < len(fanouts):
                k = fanouts[hop]
        else:
            window_row = sampling_time_offsets[key][hop]
            lo = window_row[0]
            lo = None if lo is None else to_int(lo)
            hi = to_int(window_row[1])
            window = (lo, hi)

        # Times apply when the source type has node times and the seeds have times.
        with_times = self.temporal and src in self.node_time and len(self.seed_times) > 0
        colptr = self.colptr[key]

        for local in range(begin, end):
            batch, node = self.sampled_pairs[dst][local]
            first, last = colptr[node], colptr[node + 1]
            if first == last:
                continue
            if with_times and window is not None:
                t = self.seed_times[batch]
                lo, hi = window
                if lo is None:
                    lower = first
                else:
                    # Python integers: an end outside the int64 range lies below or
                    # above every time.
                    lower = self.upper_bound(key, src, first, last, t + lo)
                upper = self.upper_bound(key, src, lower, last, t + hi)
                self.check_order(key, src, lower, upper)
                if lower < upper:
                    self.pick_neighbors(key, src, batch, local, lower, upper, upper - lower)
            elif with_times:
                if k == 0:
                    continue
                t = self.seed_times[batch]
                upper = self.upper_bound(key, src, first, last, t)
                self.check_order(key, src, first, upper)
                # The k latest neighbours not later than t; all of them for negative k.
                lower = max(first, upper - k) if k > 0 else first
                if lower < upper:
                    self.pick_neighbors(key, src, batch, local, lower, upper, k)
            elif k != 0:
                # Without times a window takes nothing (k is 0 there).
                self.pick_neighbors(key, src, batch, local, first, last, k)

    # ----- neighbour selection -------------------------------------------------------

    def time_at(self, key, src, position):
        return self.node_time[src][self.row[key][position]]

    def upper_bound(self, key, src, first, last, x):
        """First position in [first, last) whose time is greater than x, by halving."""
        count = last - first
        while count > 0:
            half = count // 2
            mid = first + half
            if x < self.time_at(key, src, mid):
                count = half
            else:
                first = mid + 1
                count = count - half - 1
        return first

    def check_order(self, key, src, first, last):
        # Only the two ends of the searched range are compared.
        if last - first >= 2 and self.time_at(key, src, first) > self.time_at(key, src, last - 1):
            raise RuntimeError("Found invalid non-sorted temporal neighborhood")

    def pick_neighbors(self, key, src, batch, col, begin, end, k):
        n = end - begin
        if 0 <= k < n:
            # Floyd's method: k distinct offsets, recorded in pick order.
            picked = set()
            for j in range(n - k, n):
                r = self.generator.next_u32() % (j + 1)
                pick = j if r in picked else r
                picked.add(pick)
                self.record_neighbor(key, src, batch, col, begin + pick)
        else:
            for position in range(begin, end):
                self.record_neighbor(key, src, batch, col, position)

    def record_neighbor(self, key, src, batch, col, position):
        local, _ = self.assign_local_index(src, batch, self.row[key][position])
        self.hop_edge_counts[key][-1] += 1
        self.edge_rows[key].append(local)
        self.edge_cols[key].append(col)

    def assign_local_index(self, node_type, batch, node):
        """Local index of (batch, node) within node_type, first come first served."""
        index_of = self.local_index[node_type]
        pair = (batch, node)
        if pair in index_of:
            return index_of[pair], False
        index_of[pair] = len(self.sampled_pairs[node_type])
        self.sampled_pairs[node_type].append(pair)
        return index_of[pair], True
