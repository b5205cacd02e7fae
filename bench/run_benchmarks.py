"""Runs the reference workloads against nexagra.NeighborSampler and reports throughput and memory.

    python bench/run_benchmarks.py [--quick] [--only W1,W2*] [--calls N] [--json PATH] [--plot PATH]
    (from a checkout: bash scripts/bench.sh [ARGS], which builds the module into .venv first)

Per workload: the graph is generated (untimed), the sampler's construction is timed, then
--rounds rounds run, each on a new sampler built from the same arguments: a few warm-up calls,
then N timed calls, each with its own deterministic seeds. See bench/README.md.
"""

from __future__ import annotations

import argparse
import ctypes
import ctypes.util
import fnmatch
import gc
import hashlib
import importlib.util
import json
import os
import platform
import resource
import statistics
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))

import workloads  # noqa: E402
from plot_benchmarks import write_plot  # noqa: E402
from progress import Progress  # noqa: E402

import nexagra  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
DEFAULT_JSON = ROOT / "bench" / "results" / "benchmarks.json"
QUICK_SCALE = 1 / 400  # graph size factor of --quick
QUICK_SEED_SCALE = 1 / 8
WARMUP_CALLS = 2
MEMORY_CALLS = 2  # steady-state calls measured for memory, after the timed ones


try:
    _LIBC = ctypes.CDLL(ctypes.util.find_library("c"))
    _LIBC.malloc_trim.argtypes = [ctypes.c_size_t]  # glibc only
except (OSError, AttributeError, TypeError):
    _LIBC = None

# --- memory -----------------------------------------------------------------------------------


def _status_kb(field: str, pid: str = "self") -> int:
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


_POLLER = r"""
import select, sys
pid = sys.argv[1]
def rss():
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
peak = None
while True:
    ready, _, _ = select.select([sys.stdin], [], [], 0.0005 if peak is not None else None)
    if ready:
        cmd = sys.stdin.readline().strip()
        if cmd == "start":
            peak = rss()
            print("ok", flush=True)
        elif cmd == "stop":
            print(max(peak, rss()), flush=True)
            peak = None
        else:
            break
    elif peak is not None:
        peak = max(peak, rss())
"""


class CallMemory:
    """Peak RSS during one call, in kB.

    Preferred: reset the kernel's high-water mark (write "5" to /proc/self/clear_refs) before
    the call and read VmHWM after it. Fallback: a helper process polls VmRSS every 0.5 ms.
    """

    def __init__(self):
        self.peak_seen_kb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        self._poller = None
        try:
            self._reset_hwm()
            self.method = "VmHWM after resetting it via /proc/self/clear_refs"
        except OSError:
            self.method = "VmRSS polled every 0.5 ms by a helper process"
            self._poller = subprocess.Popen(
                [sys.executable, "-c", _POLLER, str(os.getpid())],
                stdin=subprocess.PIPE,
                stdout=subprocess.PIPE,
                text=True,
            )

    def _reset_hwm(self) -> None:
        # A reset lowers the process's high-water mark, so keep the highest one seen first.
        self.peak_seen_kb = max(self.peak_seen_kb, _status_kb("VmHWM"))
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")

    def begin(self) -> int:
        if self._poller is None:
            self._reset_hwm()
        else:
            self._poller.stdin.write("start\n")
            self._poller.stdin.flush()
            self._poller.stdout.readline()  # polling has begun
        return _status_kb("VmRSS")

    def end(self) -> int:
        if self._poller is None:
            peak = _status_kb("VmHWM")
        else:
            self._poller.stdin.write("stop\n")
            self._poller.stdin.flush()
            peak = int(self._poller.stdout.readline())
        self.peak_seen_kb = max(self.peak_seen_kb, peak)
        return peak

    def peak_rss_kb(self) -> int:
        usage = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        return max(self.peak_seen_kb, usage, _status_kb("VmHWM"))

    def close(self) -> None:
        if self._poller is not None:
            self._poller.stdin.write("quit\n")
            self._poller.stdin.flush()
            self._poller.wait()


def release_free_memory() -> None:
    """Returns the allocator's free memory to the system, so that RSS deltas show a call's use."""
    gc.collect()
    if _LIBC is not None:
        _LIBC.malloc_trim(0)


def measure_call_memory(sampler, kw: dict, memory: CallMemory) -> tuple[int, int]:
    """(peak RSS above the RSS before the call in kB, bytes of the returned arrays)."""
    release_free_memory()
    before = memory.begin()
    result = sampler.sample(**kw)
    extra = memory.end() - before
    return extra, _output_stats(result)[2]


# --- measuring --------------------------------------------------------------------------------


def _output_stats(result) -> tuple[int, int, int]:
    """(sampled edges, sampled nodes, bytes of all returned arrays) of one sample() result."""
    edges = sum(a.size for a in result[0].values())
    nodes = sum(a.size for a in result[2].values())
    nbytes = sum(a.nbytes for d in result for a in d.values())
    return edges, nodes, nbytes


def construction_seconds(ctor: dict, repeats: int) -> dict:
    times, built = [], []
    for _ in range(repeats):
        t0 = time.perf_counter_ns()
        sampler = nexagra.NeighborSampler(**ctor)
        times.append((time.perf_counter_ns() - t0) / 1e9)
        built.append(sampler)  # destroyed after timing, not inside it
    return {"min": min(times), "median": statistics.median(times), "repeats": repeats}


def run_workload(workload, scale, seed_scale, calls, rounds, memory: CallMemory) -> dict:
    t0 = time.perf_counter()
    ctor, make_call = workload.build(scale, seed_scale)
    generation = time.perf_counter() - t0
    num_nodes, num_edges = workloads.graph_size(ctor)
    arrays = {id(a): a for k in ("colptr", "row", "node_time") for a in ctor[k].values()}
    graph_bytes = sum(a.nbytes for a in arrays.values())  # an array shared by keys counts once
    construct = construction_seconds(ctor, repeats=5)
    requests = [make_call(i) for i in range(WARMUP_CALLS + calls)]
    seeds = requests[0]["seed_node"].size
    timed = requests[WARMUP_CALLS:]
    release_free_memory()
    rss_graph_kb = _status_kb("VmRSS")

    # Every round runs on a new sampler built from the same arguments and makes the same
    # calls, warm-up included, so every round takes the same random draws and samples the
    # same edges: the figures describe one fixed call sequence, whichever round was the
    # fastest. The timing comes from the fastest round, the least disturbed by other load.
    round_stats = []
    first_extra_kb = None
    with Progress(workload.name, calls * rounds) as bar:
        for _ in range(rounds):
            sampler = None  # the last round's buffers are freed before the next sampler's
            sampler = nexagra.NeighborSampler(**ctor)
            if first_extra_kb is None:  # the first call of a sampler that never ran
                first_extra_kb, _ = measure_call_memory(sampler, requests[0], memory)
            else:
                sampler.sample(**requests[0])
            for kw in requests[1:WARMUP_CALLS]:
                sampler.sample(**kw)
            durations, edges, nodes, out_bytes = [], [], [], []
            gc.collect()
            gc.disable()
            try:
                for kw in timed:
                    t = time.perf_counter_ns()
                    result = sampler.sample(**kw)
                    durations.append(time.perf_counter_ns() - t)
                    e, n, b = _output_stats(result)
                    edges.append(e)
                    nodes.append(n)
                    out_bytes.append(b)
                    del result
                    bar.update()
            finally:
                gc.enable()
            round_stats.append(
                (sum(durations) / max(sum(edges), 1), durations, edges, nodes, out_bytes)
            )
    _, durations, edges, nodes, out_bytes = min(round_stats, key=lambda r: r[0])
    round_ns = [r[0] for r in round_stats]
    round_edges = [sum(r[2]) for r in round_stats]
    all_calls = [d / 1e9 for r in round_stats for d in r[1]]

    # Memory of steady-state calls, measured apart so that timing is not disturbed.
    mem = [measure_call_memory(sampler, kw, memory) for kw in timed[:MEMORY_CALLS]]
    extra_kb, mem_out = max(mem)
    release_free_memory()
    retained_kb = _status_kb("VmRSS") - rss_graph_kb

    total_s = sum(durations) / 1e9
    total_edges = sum(edges)
    return {
        "description": workload.description,
        "family": workload.family,
        "graph_nodes": num_nodes,
        "graph_edges": num_edges,
        "graph_bytes": graph_bytes,
        "generation_seconds": generation,
        "construction_seconds": construct["median"],
        "construction_seconds_min": construct["min"],
        "seeds_per_call": seeds,
        "calls": calls,
        "warmup_calls": WARMUP_CALLS,
        "sampled_edges_per_call": total_edges / calls,
        "sampled_nodes_per_call": sum(nodes) / calls,
        "sampled_edges_per_second": total_edges / total_s if total_s else None,
        "ns_per_sampled_edge": total_s * 1e9 / total_edges if total_edges else None,
        "calls_per_second": calls / total_s if total_s else None,
        "seconds_per_call": total_s / calls,
        "seconds_per_call_median": statistics.median(all_calls),
        "rounds": rounds,
        "ns_per_sampled_edge_rounds": round_ns,
        "sampled_edges_rounds": round_edges,
        "round_spread": (max(round_ns) - min(round_ns)) / min(round_ns) if min(round_ns) else 0.0,
        "seconds_per_call_min": min(all_calls),
        "seconds_per_call_max": max(all_calls),
        "output_bytes_per_call": sum(out_bytes) / calls,
        "peak_extra_bytes_per_call": extra_kb * 1024,
        "peak_extra_over_output": extra_kb * 1024 / mem_out if mem_out else None,
        "peak_extra_bytes_first_call": first_extra_kb * 1024,
        "retained_bytes_between_calls": retained_kb * 1024,
        "rss_with_graph_bytes": rss_graph_kb * 1024,
        "peak_rss_bytes": memory.peak_rss_kb() * 1024,
    }


def module_identity() -> dict:
    """Which nexagra build was measured: its file and a hash of it."""
    found = importlib.util.find_spec("nexagra")
    if found is None or not found.origin:
        return {}
    digest = hashlib.sha256(Path(found.origin).read_bytes()).hexdigest()
    return {"nexagra_file": found.origin, "nexagra_sha256": digest[:16]}


def machine_info() -> dict:
    info = {
        "nproc": len(os.sched_getaffinity(0)),
        "cpu_count": os.cpu_count(),
        "platform": platform.platform(),
        "python": platform.python_version(),
        "numpy": np.__version__,
    }
    info.update(module_identity())
    try:
        with open("/proc/cpuinfo") as f:
            info["cpu"] = next(
                ln.split(":", 1)[1].strip() for ln in f if ln.startswith("model name")
            )
    except (OSError, StopIteration):
        pass
    try:
        info["lscpu"] = subprocess.run(
            ["lscpu"], capture_output=True, text=True, check=True
        ).stdout.splitlines()[:20]
    except (OSError, subprocess.CalledProcessError):
        pass
    try:
        git = ["git", "-C", str(ROOT)]
        head = subprocess.run(git + ["rev-parse", "HEAD"], capture_output=True, text=True)
        dirty = subprocess.run(
            git + ["status", "--porcelain", "src"], capture_output=True, text=True
        )
        if head.returncode == 0:
            info["git_commit"] = head.stdout.strip()
            info["git_src_modified"] = bool(dirty.stdout.strip())
    except OSError:
        pass
    return info


# --- reporting --------------------------------------------------------------------------------


def _mb(n: float) -> str:
    return f"{n / 2**20:7.1f}"


def print_table(results: dict, tiny: float) -> None:
    head = (
        f"{'workload':<12} {'Medges/s':>8} {'ns/edge':>8} {'calls/s':>8} {'edges/call':>11} "
        f"{'ms/call':>8} {'med ms':>8} {'spread':>6} {'out MB':>7} {'xtra MB':>7} {'1st MB':>7}"
        f" {'kept MB':>7} {'build ms':>8}"
    )
    print(head)
    print("-" * len(head))
    for name, r in results.items():
        print(
            f"{name:<12} {r['sampled_edges_per_second'] / 1e6:8.2f} {r['ns_per_sampled_edge']:8.1f}"
            f" {r['calls_per_second']:8.2f} {r['sampled_edges_per_call']:11.0f}"
            f" {r['seconds_per_call'] * 1e3:8.2f} {r['seconds_per_call_median'] * 1e3:8.2f}"
            f" {r['round_spread'] * 100:5.1f}%"
            f" {_mb(r['output_bytes_per_call'])} {_mb(r['peak_extra_bytes_per_call'])}"
            f" {_mb(r['peak_extra_bytes_first_call'])} {_mb(r['retained_bytes_between_calls'])}"
            f" {r['construction_seconds'] * 1e3:8.3f}"
        )
    print(f"construction of a 50-edge graph: {tiny * 1e3:.3f} ms (median)")
    for name, r in results.items():
        print(
            f"{name:<12} graph {r['graph_nodes']:,} nodes, {r['graph_edges']:,} edges"
            f" ({_mb(r['graph_bytes']).strip()} MB); {r['seeds_per_call']} seeds/call;"
            f" peak RSS {_mb(r['peak_rss_bytes']).strip()} MB; {r['description']}"
        )


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("--quick", action="store_true", help="tiny graphs and fewer seeds (smoke test)")
    ap.add_argument(
        "--only",
        default="",
        help="comma-separated workload names or patterns, e.g. W1,W2* (default: all of "
        + ", ".join(workloads.WORKLOADS)
        + ")",
    )
    ap.add_argument("--calls", type=int, default=10, help="timed calls per round (default 10)")
    ap.add_argument(
        "--rounds", type=int, default=3, help="rounds of the same calls; the fastest is reported"
    )
    ap.add_argument("--cpu", type=int, help="pin the process to this CPU")
    ap.add_argument("--json", type=Path, default=DEFAULT_JSON, help=f"default {DEFAULT_JSON}")
    ap.add_argument(
        "--plot", type=Path, help="write a PNG of the results (bench/plot_benchmarks.py)"
    )
    ap.add_argument(
        "--ab",
        type=Path,
        help="A/B results to draw in the plot (default bench/results/ab.json if it exists)",
    )
    args = ap.parse_args(argv)
    if args.calls < 1 or args.rounds < 1:
        ap.error("--calls and --rounds must be at least 1")
    if args.ab and not args.plot:
        ap.error("--ab is drawn into the plot: give --plot PATH too")
    if args.cpu is not None:
        os.sched_setaffinity(0, {args.cpu})

    names = list(workloads.WORKLOADS)
    if args.only:
        pats = [p.strip() for p in args.only.split(",") if p.strip()]
        unknown = [p for p in pats if not fnmatch.filter(names, p)]
        if unknown:
            ap.error(f"no workload matches {', '.join(unknown)}; known: {', '.join(names)}")
        names = [n for n in names if any(fnmatch.fnmatchcase(n, p) for p in pats)]
    scale, seed_scale = (QUICK_SCALE, QUICK_SEED_SCALE) if args.quick else (1.0, 1.0)

    memory = CallMemory()
    tiny = construction_seconds(workloads.tiny_graph(), repeats=200)["median"]
    results = {}
    try:
        for name in names:
            results[name] = run_workload(
                workloads.WORKLOADS[name], scale, seed_scale, args.calls, args.rounds, memory
            )
    finally:
        memory.close()

    print()
    print_table(results, tiny)
    print(f"memory per call: {memory.method}")
    report = {
        "machine": machine_info(),
        "settings": {
            "quick": args.quick,
            "graph_scale": scale,
            "seed_scale": seed_scale,
            "calls": args.calls,
            "rounds": args.rounds,
            "cpu": args.cpu,
            "warmup_calls": WARMUP_CALLS,
        },
        "memory_method": memory.method,
        "tiny_graph_construction_seconds": tiny,
        "workloads": results,
    }
    args.json.parent.mkdir(parents=True, exist_ok=True)
    args.json.write_text(json.dumps(report, indent=2) + "\n")
    print(f"results written to {args.json}")
    if args.plot:
        print(write_plot(report, args.plot, args.ab))
    return 0


if __name__ == "__main__":
    sys.exit(main())
