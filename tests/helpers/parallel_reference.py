"""A plain-Python model of nexagra_parallel.Sampler.sample, written from its documented
behaviour, for small graphs.

The model walks hops, edge types and frontier entries in the documented order and relabels
per batch (disjoint) or once per call (shared). What it takes from each frontier entry comes
from a chooser: `exact_choice` for the deterministic modes (all, none, the k latest, windows,
k at least the candidates), or `replayed_choice`, which takes the sampler's own picks for the
entry from its result and checks that they are a possible choice (candidates only, the right
count, no repeats without replacement). Either way the model then rebuilds the whole result,
so local indices, batches, counts and edge order are checked exactly.
"""

from __future__ import annotations

from collections import defaultdict
from dataclasses import dataclass, field

import numpy as np


def key_of(edge_type):
    return edge_type if isinstance(edge_type, str) else "__".join(edge_type)


@dataclass
class Graph:
    node_types: list
    edge_types: list  # (src, rel, dst)
    colptr: dict
    row: dict
    node_time: dict = field(default_factory=dict)
    edge_time: dict = field(default_factory=dict)
    edge_weight: dict = field(default_factory=dict)
    edge_id: dict = field(default_factory=dict)

    def keys(self):
        return [key_of(e) for e in self.edge_types]

    def column(self, key, v):
        c = self.colptr[key]
        return list(range(int(c[v]), int(c[v + 1])))

    def time_of(self, key, src, p):
        """The time compared at row position p, or None when the edge type has none."""
        if key in self.edge_time:
            return int(self.edge_time[key][p])
        if src in self.node_time:
            return int(self.node_time[src][int(self.row[key][p])])
        return None


@dataclass
class Entry:
    """One frontier entry as the chooser sees it."""

    hop: int
    key: str
    batch: int
    node: int
    local: int  # local index of the entry in its (destination) type
    candidates: list  # row positions the choice may take, in column order
    k: int
    strategy: str
    windowed: bool


def candidates(graph, key, src, v, t, window):
    """Row positions of the candidates of destination v for batch time t (None: no times)."""
    column = graph.column(key, v)
    timed = key in graph.edge_time or src in graph.node_time
    if t is None or not timed:
        return None if window is not None else column
    if window is not None:
        lower, upper = window
        return [
            p
            for p in column
            if (lower is None or graph.time_of(key, src, p) > t + lower)
            and graph.time_of(key, src, p) <= t + upper
        ]
    return [p for p in column if graph.time_of(key, src, p) <= t]


def exact_choice(entry: Entry):
    """The deterministic modes: all, none, a window, the k latest, k covering all."""
    c = entry.candidates
    if entry.windowed or entry.k < 0:
        return list(c)
    if entry.k == 0:
        return []
    if entry.strategy == "latest" and entry_has_times(entry):
        return list(c[max(0, len(c) - entry.k) :])
    if entry.k >= len(c) and entry.strategy in ("uniform", "latest"):
        return list(c)
    raise ValueError("not a deterministic choice")


def entry_has_times(entry):
    return getattr(entry, "_timed", False)


def run(
    graph: Graph,
    seeds,
    num_neighbors,
    choose,
    *,
    seed_batch=None,
    batch_time=None,
    time_windows=None,
    disjoint=True,
    strategy="uniform",
):
    """The model's result dict (same keys and layout as the sampler's)."""
    keys = graph.keys()
    time_windows = {key_of(k): v for k, v in (time_windows or {}).items()}
    if isinstance(num_neighbors, dict):
        fan = {key_of(k): list(v) for k, v in num_neighbors.items()}
    else:
        fan = {k: list(num_neighbors) for k in keys if k not in time_windows}
    hops = max([len(v) for v in fan.values()] + [len(v) for v in time_windows.values()] + [0])

    def strategy_of(key, hop):
        s = strategy.get(key, "uniform") if isinstance(strategy, dict) else strategy
        if not isinstance(s, str):
            s = s[hop]
        if isinstance(strategy, str) and s.startswith("weighted") and key not in graph.edge_weight:
            s = "uniform"
        return s

    # Seeds: per type ordered by batch (stable), each (batch, node) once.
    nodes = {t: [] for t in graph.node_types}
    batches = {t: [] for t in graph.node_types}
    index = {t: {} for t in graph.node_types}  # (batch, node) -> local
    seed_index = {}
    counter = 0
    given_batches = {}
    for t, ids in seeds.items():
        ids = [int(x) for x in ids]
        if not disjoint:
            given_batches[t] = [0] * len(ids)
        elif seed_batch is not None:
            given_batches[t] = [int(b) for b in seed_batch[t]]
        else:
            given_batches[t] = list(range(counter, counter + len(ids)))
            counter += len(ids)
    for t, ids in seeds.items():
        ids = [int(x) for x in ids]
        order = sorted(range(len(ids)), key=lambda i: given_batches[t][i])
        out = [0] * len(ids)
        for i in order:
            pair = (given_batches[t][i], ids[i])
            if pair not in index[t]:
                index[t][pair] = len(nodes[t])
                nodes[t].append(ids[i])
                batches[t].append(pair[0])
            out[i] = index[t][pair]
        seed_index[t] = out
    node_counts = {t: [len(nodes[t])] for t in graph.node_types}
    edge_counts = {k: [] for k in keys}
    rows = {k: [] for k in keys}
    cols = {k: [] for k in keys}
    positions = {k: [] for k in keys}
    frontier = {t: (0, len(nodes[t])) for t in graph.node_types}
    for hop in range(hops):
        for src, rel, dst in graph.edge_types:
            key = key_of((src, rel, dst))
            before = len(rows[key])
            window = None
            k = 0
            if key in time_windows:
                if hop < len(time_windows[key]):
                    window = tuple(time_windows[key][hop])
            elif key in fan and hop < len(fan[key]):
                k = fan[key][hop]
            begin, end = frontier[dst]
            for c in range(begin, end):
                b, v = batches[dst][c], nodes[dst][c]
                t = None if batch_time is None else int(batch_time[b])
                if key in time_windows and window is None:
                    continue
                if window is None and k == 0:
                    continue
                cand = candidates(graph, key, src, v, t, window)
                if cand is None:
                    continue
                entry = Entry(hop, key, b, v, c, cand, k, strategy_of(key, hop), window is not None)
                entry._timed = t is not None and (key in graph.edge_time or src in graph.node_time)
                for p in choose(entry):
                    w = int(graph.row[key][p])
                    pair = (b if disjoint else 0, w)
                    if pair not in index[src]:
                        index[src][pair] = len(nodes[src])
                        nodes[src].append(w)
                        batches[src].append(b)
                    rows[key].append(index[src][pair])
                    cols[key].append(c)
                    positions[key].append(p)
            edge_counts[key].append(len(rows[key]) - before)
        for t in graph.node_types:
            old_end = frontier[t][1]
            node_counts[t].append(len(nodes[t]) - old_end)
            frontier[t] = (old_end, len(nodes[t]))

    def arrays(d):
        return {k: np.asarray(v, dtype=np.int64) for k, v in d.items()}

    ids = {}
    for key in keys:
        p = np.asarray(positions[key], dtype=np.int64)
        ids[key] = np.asarray(graph.edge_id[key])[p] if key in graph.edge_id else p
    return {
        "row": arrays(rows),
        "col": arrays(cols),
        "edge_id": ids,
        "node": arrays(nodes),
        "batch": arrays(batches) if disjoint else None,
        "seed_index": arrays(seed_index),
        "num_sampled_nodes": arrays(node_counts),
        "num_sampled_edges": arrays(edge_counts),
    }


class Replay:
    """A chooser that takes the sampler's picks for each entry and checks them.

    `result` must come from a call with edge_ids=True on a graph without 'edge_id' (so the
    ids are row positions).
    """

    def __init__(self, result, graph):
        self.weights = graph.edge_weight
        self.picks = defaultdict(list)  # (hop, key, local) -> positions
        for key, counts in result["num_sampled_edges"].items():
            at = 0
            for hop, count in enumerate(counts):
                for j in range(at, at + int(count)):
                    local = int(result["col"][key][j])
                    self.picks[(hop, key, local)].append(int(result["edge_id"][key][j]))
                at += int(count)
        self.entries = []

    def __call__(self, entry: Entry):
        got = self.picks.get((entry.hop, entry.key, entry.local), [])
        self.entries.append((entry, got))
        c = entry.candidates
        assert set(got) <= set(c), (entry, got)
        replace = entry.strategy.endswith("with_replacement")
        if entry.windowed or entry.k < 0:
            assert got == list(c), (entry, got)
        elif replace:
            if entry.strategy.startswith("weighted"):
                weights = self.weights.get(entry.key)
                positive = [p for p in c if weights is None or weights[p] > 0]
                assert len(got) == (entry.k if positive else 0), (entry, got)
            else:
                assert len(got) == (entry.k if c else 0), (entry, got)
        else:
            assert len(set(got)) == len(got), (entry, got)
            if entry.strategy.startswith("weighted"):
                weights = self.weights.get(entry.key)
                positive = [p for p in c if weights is None or weights[p] > 0]
                assert len(got) == min(entry.k, len(positive)), (entry, got)
            else:
                assert len(got) == min(entry.k, len(c)), (entry, got)
            if entry.strategy == "latest" and entry_has_times(entry):
                assert got == list(c[max(0, len(c) - entry.k) :]), (entry, got)
        return got
