"""Instructions per sampled edge of NeighborSampler.sample, counted by valgrind's callgrind.

    python bench/callgrind_instructions.py [--calls K] [--only W1,W2] [--face class|parallel]
        [--scale S] [--edge-ids none|positions|array] [--json PATH] [--keep DIR]

Each workload (a reduced W1 or W2) runs in two child processes under callgrind with the same
set-up (imports, graph generation, construction, one warm-up call): one then makes K more
calls, the other none. The difference of their instruction totals is the cost of the K calls
(Python call overhead and result conversion included), divided by their sampled edges.
Counting covers the whole process, so nothing depends on toggling collection at a symbol.

--face parallel counts nexagra_parallel's one-thread call in the class's configuration
(per-seed batches, keyed draws; the options of bench/parallel_sampler.py) on the same
workload; --edge-ids positions has it return edge ids (the row positions), --edge-ids array
gathers them from an edge-id array aligned with `row` (a fixed permutation), as a loader's
graph gives. --scale S uses workloads.w1(S) / w2(S) with their full seed counts in place of the
reduced ones. With --keep the files also hold per-instruction counts (callgrind_annotate
--auto=yes FILE compares faces line by line).
"""

from __future__ import annotations

import argparse
import json
import os
import re
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
DEFAULT_JSON = ROOT / "bench" / "results" / "callgrind.json"
VALGRIND = "valgrind"

# Reduced workloads: a few hundred thousand graph edges, fewer seeds.
REDUCED = {
    "W1": {"scale": 1 / 200, "seed_scale": 1 / 8},
    "W2": {"scale": 1 / 100, "seed_scale": 1 / 8},
}


def child(name: str, calls: int, out: Path, face: str, scale: float | None, edge_ids: str) -> None:
    """Set-up, one warm-up call, then `calls` timed-free calls; writes the sampled edge count."""
    sys.path.insert(0, str(Path(__file__).resolve().parent))
    import workloads

    if scale is None:
        ctor, make_call = workloads.WORKLOADS[name].build(**REDUCED[name])
    else:
        ctor, make_call = (workloads.w1 if name == "W1" else workloads.w2)(scale)
    requests = [make_call(i) for i in range(1 + calls)]
    if face == "parallel":
        par = workloads.parallel_sampler(ctor, edge_id_array=edge_ids == "array")
        extra = {"edge_ids": True} if edge_ids != "none" else {}

        def sample(i: int, kw: dict):
            return par.sample(**workloads.parallel_request(kw, i), **extra)["row"]
    else:
        import nexagra

        klass = nexagra.NeighborSampler(**ctor)

        def sample(i: int, kw: dict):
            return klass.sample(**kw)[0]

    sample(0, requests[0])
    edges = 0
    for i, kw in enumerate(requests[1:], start=1):
        edges += sum(a.size for a in sample(i, kw).values())
    graph_edges = workloads.graph_size(ctor)[1]
    out.write_text(
        json.dumps(
            {
                "edges": edges,
                "seeds": int(requests[0]["seed_node"].size),
                "graph_edges": graph_edges,
            }
        )
    )


def total_instructions(path: Path) -> int:
    """The 'totals:' (or 'summary:') line of a callgrind output file: instructions executed."""
    text = path.read_text()
    m = re.search(r"^totals:\s+(\d+)", text, re.M) or re.search(r"^summary:\s+(\d+)", text, re.M)
    if not m:
        raise RuntimeError(f"no totals line in {path}")
    return int(m.group(1))


def run_child(name: str, calls: int, work: Path, args) -> dict:
    stem = f"{name}-{args.face}-{args.edge_ids}-{calls}"
    info = work / f"{stem}.json"
    cg = work / f"callgrind.out.{stem}"
    env = dict(os.environ, PYTHONHASHSEED="0", OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    cmd = [
        VALGRIND,
        "--tool=callgrind",
        f"--callgrind-out-file={cg}",
        *(["--dump-instr=yes"] if args.keep else []),
        sys.executable,
        str(Path(__file__).resolve()),
        "--child",
        name,
        "--calls",
        str(calls),
        "--child-out",
        str(info),
        "--face",
        args.face,
        *(["--scale", str(args.scale)] if args.scale is not None else []),
        "--edge-ids",
        args.edge_ids,
    ]
    proc = subprocess.run(cmd, env=env, capture_output=True, text=True)
    if proc.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)} failed:\n{proc.stderr[-3000:]}")
    return {"instructions": total_instructions(cg), "file": str(cg), **json.loads(info.read_text())}


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("--calls", type=int, default=5, help="measured calls per workload (default 5)")
    ap.add_argument("--only", default=",".join(REDUCED), help="W1, W2 or both (default)")
    ap.add_argument("--face", choices=("class", "parallel"), default="class")
    ap.add_argument("--scale", type=float, help="workloads.w1/w2 scale (default: reduced sizes)")
    ap.add_argument(
        "--edge-ids",
        choices=("none", "positions", "array"),
        default="none",
        help="--face parallel: return no edge ids (default), the row positions, or ids from an"
        " edge-id array",
    )
    ap.add_argument("--json", type=Path, default=DEFAULT_JSON, help=f"default {DEFAULT_JSON}")
    ap.add_argument("--keep", type=Path, help="keep the callgrind output files in this directory")
    ap.add_argument("--child", help=argparse.SUPPRESS)
    ap.add_argument("--child-out", type=Path, help=argparse.SUPPRESS)
    args = ap.parse_args(argv)

    if args.child:
        child(args.child, args.calls, args.child_out, args.face, args.scale, args.edge_ids)
        return 0
    names = [n.strip() for n in args.only.split(",") if n.strip()]
    if not names or any(n not in REDUCED for n in names):
        ap.error(f"--only takes names from {', '.join(REDUCED)}")
    if args.calls < 1:
        ap.error("--calls must be at least 1")
    if args.edge_ids != "none" and args.face != "parallel":
        ap.error("--edge-ids needs --face parallel")
    try:
        version = subprocess.run([VALGRIND, "--version"], capture_output=True, text=True).stdout
    except OSError:
        print("valgrind is not installed (apt-get install valgrind)", file=sys.stderr)
        return 1

    with tempfile.TemporaryDirectory() as tmp:
        work = args.keep or Path(tmp)
        work.mkdir(parents=True, exist_ok=True)
        jobs = [(n, k) for n in names for k in (args.calls, 0)]
        print(f"running {len(jobs)} children under callgrind ...", file=sys.stderr, flush=True)
        t0 = time.perf_counter()
        with ThreadPoolExecutor(max_workers=min(len(jobs), os.cpu_count() or 1)) as pool:
            done = dict(zip(jobs, pool.map(lambda j: run_child(*j, work, args), jobs), strict=True))
        elapsed = time.perf_counter() - t0

    results = {}
    for n in names:
        full, base = done[(n, args.calls)], done[(n, 0)]
        diff = full["instructions"] - base["instructions"]
        results[n] = {
            "instructions_per_sampled_edge": diff / full["edges"] if full["edges"] else None,
            "instructions_per_call": diff / args.calls,
            "sampled_edges_per_call": full["edges"] / args.calls,
            "calls": args.calls,
            "seeds_per_call": full["seeds"],
            "graph_edges": full["graph_edges"],
            "instructions_with_calls": full["instructions"],
            "instructions_without_calls": base["instructions"],
            "face": args.face,
            "edge_ids": args.edge_ids,
            **(REDUCED[n] if args.scale is None else {"scale": args.scale}),
        }

    print(f"{'workload':<9} {'instr/edge':>10} {'instr/call':>13} {'edges/call':>11} {'seeds':>6}")
    for n, r in results.items():
        print(
            f"{n:<9} {r['instructions_per_sampled_edge']:10.1f} {r['instructions_per_call']:13,.0f}"
            f" {r['sampled_edges_per_call']:11,.0f} {r['seeds_per_call']:6}"
        )
    sizes = ", ".join(f"{n} {r['graph_edges']:,}" for n, r in results.items())
    print(f"(callgrind, {elapsed:.0f} s; graph edges: {sizes})")
    sys.path.insert(0, str(Path(__file__).resolve().parent))
    from run_benchmarks import machine_info

    report = {"valgrind": version.strip(), "machine": machine_info(), "workloads": results}
    args.json.parent.mkdir(parents=True, exist_ok=True)
    args.json.write_text(json.dumps(report, indent=2) + "\n")
    print(f"results written to {args.json}")
    if args.keep:
        print(f"callgrind files kept in {args.keep} (callgrind_annotate FILE)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
