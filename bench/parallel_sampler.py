"""nexagra_parallel against the nexagra class, and against itself on more threads.

    python bench/parallel_sampler.py [--calls N] [--threads 1,2,4,8,16] [--only W1,W2] [--json PATH]

On the W1 and W2 workloads (bench/workloads.py), side by side in one run:

- class configuration, one thread: the class's call and the parallel sampler's call with the
  same options (per-seed batches; W1 random fan-out with keyed draws, W2 latest-k on node
  times) alternate; the ratio is the class's time over the parallel sampler's.
- threads: one call on 1, 2, 4, 8, 16 threads (disjoint), and in shared mode (W1); the
  speed-up is the one-thread time over the time on n threads. Results are byte-identical for
  every thread count (checked).
- W2 temporal uniform against latest-k, per sampled edge; W1 with edge ids against without
  (the two kinds of call alternate).
- floors: two bare loops against the one-thread W1 call, per sampled edge (the three
  alternate). Both fetch every read ahead and do nothing else (no bookkeeping, no checks).
  - graph reads only (nexagra_parallel._floor_loop): per frontier entry the colptr pair, the
    keyed draws and the row reads of its picks; every pick is the next hop's frontier,
    repeats included; no relabelling, no result written.
  - the call's own work (nexagra_parallel._full_floor_loop): per hop the call's frontier
    (the nodes the call first sampled in the hop before, from its result), the colptr and
    row reads, the call's keyed draws, a relabelling probe per picked neighbour into a table
    per batch of the sampler's size and layout (a slot load and a compare against the
    sampled node ids, a slot store for a new node), and the result written once (row, col,
    node, batch). It writes exactly the call's result (checked); its time is that of the
    loop alone, the tables and result arrays being made and touched before it starts. Its
    parts are shown too: the same loop without the result writes, without the probes, and
    with the class's draws (one MT19937 stream) in place of the keyed draws.

Times are the median of --calls calls each (after a warm-up call).
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import sys
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent


def timed(fn):
    start = time.perf_counter()
    out = fn()
    return time.perf_counter() - start, out


def edges_of(result) -> int:
    return int(sum(v.size for v in result["row"].values()))


def same(a, b) -> bool:
    for name in ("row", "col", "node", "batch"):
        if (a[name] is None) != (b[name] is None):
            return False
        if a[name] is None:
            continue
        for key in a[name]:
            if not np.array_equal(a[name][key], b[name][key]):
                return False
    return True


def run_workload(name: str, args, threads: list[int]) -> dict:
    import workloads

    import nexagra

    build = workloads.w1 if name == "W1" else workloads.w2
    ctor, make_call = build(args.scale)
    klass = nexagra.NeighborSampler(**ctor)

    sampler = workloads.parallel_sampler(ctor)
    calls = [make_call(i) for i in range(args.calls + 1)]

    def parallel_args(call, seed, **extra):
        return {**workloads.parallel_request(call, seed), **extra}

    out: dict = {}
    # Class configuration on one thread, alternating.
    class_times, par_times, edges = [], [], []
    for i, call in enumerate(calls):
        # Neither side always goes first: the order alternates call by call.
        run_class = lambda call=call: klass.sample(**call)  # noqa: E731
        run_par = lambda call=call, i=i: sampler.sample(**parallel_args(call, seed=i))  # noqa: E731
        if i % 2:
            t_par, r_par = timed(run_par)
            t_class, r_class = timed(run_class)
        else:
            t_class, r_class = timed(run_class)
            t_par, r_par = timed(run_par)
        if i == 0:
            continue
        class_times.append(t_class)
        par_times.append(t_par)
        edges.append(edges_of(r_par))
    c, p = statistics.median(class_times), statistics.median(par_times)
    out["class_ms"] = c * 1e3
    out["parallel_1_thread_ms"] = p * 1e3
    out["class_over_parallel"] = c / p
    out["edges_per_call"] = statistics.mean(edges)
    print(
        f"{name}: class {c * 1e3:.1f} ms, parallel 1 thread {p * 1e3:.1f} ms"
        f" -> ratio {c / p:.3f} ({statistics.mean(edges):.0f} edges/call)"
    )

    def scaling(label, **extra):
        base = None
        rows = {}
        reference = None
        for t in threads:
            times = []
            for i, call in enumerate(calls):
                dt, r = timed(
                    lambda call=call, i=i, t=t: sampler.sample(
                        **parallel_args(call, seed=i, num_threads=t, **extra)
                    )
                )
                if i == 0:
                    if reference is None:
                        reference = r
                    elif not same(r, reference):
                        raise SystemExit(f"{label}: {t} threads gave another result")
                    continue
                times.append(dt)
            m = statistics.median(times)
            base = base or m
            rows[t] = {"ms": m * 1e3, "speedup": base / m}
            print(f"  {label:9s} {t:2d} threads: {m * 1e3:8.2f} ms  speed-up {base / m:5.2f}x")
        return rows

    out["disjoint"] = scaling("disjoint")
    if name == "W1":
        out["shared"] = scaling("shared", disjoint=False)

    def per_edge(*variants, id_arrays=()):
        # The variants' calls alternate, so that they share the machine's state;
        # each has a sampler of its own, whose buffers stay sized for its calls
        # (variant v's with an edge-id array when id_arrays[v]).
        samplers = [sampler] + [
            workloads.parallel_sampler(ctor, edge_id_array=v < len(id_arrays) and id_arrays[v])
            for v in range(1, len(variants))
        ]
        times = [[] for _ in variants]
        n = [[] for _ in variants]
        for i, call in enumerate(calls):
            for v, extra in enumerate(variants):
                dt, r = timed(
                    lambda call=call, i=i, extra=extra, s=samplers[v]: s.sample(
                        **parallel_args(call, seed=i, **extra)
                    )
                )
                if i:
                    times[v].append(dt)
                    n[v].append(edges_of(r))
        return [
            (statistics.median(t) / statistics.mean(e), statistics.median(t))
            for t, e in zip(times, n, strict=False)
        ]

    if name == "W2":
        (latest, _), (uniform, _) = per_edge({}, {"strategy": "uniform"})
        out["temporal_uniform_over_latest_per_edge"] = uniform / latest
        print(f"  temporal uniform / latest-k per edge: {uniform / latest:.3f}")
    else:
        ids = {"edge_ids": True}
        (_, plain), (_, with_ids), (_, with_array) = per_edge(
            {}, ids, ids, id_arrays=(False, False, True)
        )
        out["edge_ids_over_plain"] = with_ids / plain
        out["edge_id_array_over_plain"] = with_array / plain
        print(f"  edge ids / without: {with_ids / plain:.3f}")
        print(f"  edge ids from an edge-id array / without: {with_array / plain:.3f}")
        floors(out, ctor, calls, sampler, parallel_args)
    return out


def floors(out: dict, ctor: dict, calls: list, sampler, parallel_args) -> None:
    """W1's two floors against its one-thread call, per sampled edge (alternating)."""
    import nexagra_parallel

    key = "node__to__node"
    colptr, row = ctor["colptr"][key], ctor["row"][key]
    fan_outs = [15, 10, 5]
    # The frontiers of the full floor: each call's own result, made beforehand, so that no
    # call's reads warm the caches for its floor.
    frontiers = []
    for i, call in enumerate(calls):
        r = sampler.sample(**parallel_args(call, seed=i))
        frontiers.append((r["node"]["node"], r["batch"]["node"], r["num_sampled_nodes"]["node"]))
    bare_times, bare_edges, full_times, call_times, call_edges = [], [], [], [], []
    part_times: dict[str, list[float]] = {"no_result": [], "no_relabel": [], "stream_draws": []}
    for i, call in enumerate(calls):
        dt_bare, n_bare = timed(
            lambda call=call, i=i: nexagra_parallel._floor_loop(
                colptr, row, call["seed_node"], fan_outs, i
            )
        )
        node, batch, counts = frontiers[i]
        full_s, edge_index, full_node, full_batch = nexagra_parallel._full_floor_loop(
            colptr, row, node, batch, list(counts), fan_outs, i
        )
        parts_s = {
            part: nexagra_parallel._full_floor_loop(
                colptr, row, node, batch, list(counts), fan_outs, i, parts=part
            )[0]
            for part in part_times
        }
        dt_call, r = timed(lambda call=call, i=i: sampler.sample(**parallel_args(call, seed=i)))
        if not (
            np.array_equal(edge_index[0], r["row"][key])
            and np.array_equal(edge_index[1], r["col"][key])
            and np.array_equal(full_node, r["node"]["node"])
            and np.array_equal(full_batch, r["batch"]["node"])
        ):
            raise SystemExit("the full floor loop did not write the call's result")
        if i:
            bare_times.append(dt_bare / n_bare)
            bare_edges.append(n_bare)
            full_times.append(full_s / edge_index.shape[1])
            for part, seconds in parts_s.items():
                part_times[part].append(seconds / edge_index.shape[1])
            call_times.append(dt_call / edges_of(r))
            call_edges.append(edges_of(r))
    bare = statistics.median(bare_times)
    full = statistics.median(full_times)
    mine = statistics.median(call_times)
    out["floor_ns_per_edge"] = bare * 1e9
    out["parallel_over_floor"] = mine / bare
    out["full_floor_ns_per_edge"] = full * 1e9
    out["parallel_over_full_floor"] = mine / full
    out["parallel_ns_per_edge"] = mine * 1e9
    parts = {part: statistics.median(t) for part, t in part_times.items()}
    out["full_floor_parts_ns_per_edge"] = {part: t * 1e9 for part, t in parts.items()}
    print(f"  one-thread call: {mine * 1e9:.2f} ns/edge ({statistics.mean(call_edges):.0f} edges)")
    print(
        f"  floor, graph reads only (colptr, row, keyed draws; frontier with repeats, no"
        f" relabelling, no result): {bare * 1e9:.2f} ns/edge"
        f" ({statistics.mean(bare_edges):.0f} edges) -> call / floor {mine / bare:.2f}"
    )
    print(
        f"  floor, the call's own work (its frontier, colptr, row, keyed draws, relabelling"
        f" probes, result writes): {full * 1e9:.2f} ns/edge -> call / floor {mine / full:.2f}"
    )
    print(
        f"    its parts: without the result writes {parts['no_result'] * 1e9:.2f} ns/edge,"
        f" without the relabelling probes {parts['no_relabel'] * 1e9:.2f} ns/edge,"
        f" with one MT19937 stream (the class's draws) for the keyed draws"
        f" {parts['stream_draws'] * 1e9:.2f} ns/edge"
    )


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--calls", type=int, default=7)
    parser.add_argument("--threads", default="1,2,4,8,16")
    parser.add_argument("--only", default="W1,W2")
    parser.add_argument("--scale", type=float, default=1.0, help="graph scale (tests: small)")
    parser.add_argument("--json", default=str(HERE / "results" / "parallel.json"))
    args = parser.parse_args()
    sys.path.insert(0, str(HERE))

    threads = [int(t) for t in args.threads.split(",")]
    report = {"cores": os.cpu_count(), "calls": args.calls, "workloads": {}}
    print(f"cores: {os.cpu_count()}, median of {args.calls} calls")
    for name in args.only.split(","):
        report["workloads"][name] = run_workload(name, args, threads)
    Path(args.json).parent.mkdir(parents=True, exist_ok=True)
    Path(args.json).write_text(json.dumps(report, indent=2))
    print(f"results written to {args.json}")


if __name__ == "__main__":
    main()
