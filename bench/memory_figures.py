"""Memory figures of the sampler: what it keeps between calls, what a first call peaks at,
what a call with many seeds leaves behind, and whether steady-state calls allocate.

    python bench/memory_figures.py [--only huge,hub,first,seeds,steady] [--json PATH]

Every scenario runs in a fresh child process, so that resident set sizes (RSS) are not
mixed up between scenarios:

- huge: one sampler makes 5 small calls (W2 requests), one huge call (an open time window
  on every edge type, 3 hops, 4096 seeds) and 20 more small calls; a second sampler makes
  only the 26 small calls. Kept memory is RSS after the calls minus RSS after
  construction, as the process has it and after the allocator's free memory went back to
  the system (malloc_trim).
- hub: relabelling tables after a hub. One call whose one seed reaches a hub's 20 M
  in-neighbours (fan-out -1), then 200 one-seed calls of a few nodes each: the time of
  each of the first calls and the median of the rest, and the kept memory, against a new
  sampler making only the small calls. Then 64-seed calls in which seed i of call i is a
  2 M-neighbour hub (the other 63 seeds small), on one sampler and on a new sampler per
  call: time per call and the growth of the process.
- first: peak RSS of the first call of a new sampler above the RSS before it, and the
  bytes of the arrays it returns, on W1 and W2 (kernel high-water mark reset through
  /proc/self/clear_refs, as in run_benchmarks.py).
- seeds: a call with 10 M seeds and no hops (1 and 4 node types) and with 2 M seeds and 40
  node types: the bytes returned and the memory kept after the call.
- steady: operator new calls made inside the extension per call, counted by a small
  replacement of the global operator new that the script compiles (g++) and preloads into
  the child: a first call, then equal-sized calls (the same W2 request again and again).
"""

from __future__ import annotations

import argparse
import ctypes
import gc
import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
DEFAULT_JSON = ROOT / "bench" / "results" / "memory.json"
SCENARIOS = ("huge", "hub", "first", "seeds", "steady")
HUB_NEIGHBORS = 20_000_000  # in-neighbours of the hub of the one-seed scenario
ROTATING_HUB_NEIGHBORS = 2_000_000  # and of the hub of the 64-seed calls
HUGE_SEEDS = 4096  # the huge call: open windows from this many seeds
STEADY_SCALE = float(os.environ.get("NEXAGRA_STEADY_SCALE", 1 / 20))

COUNTING_NEW = r"""
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {
unsigned long long calls = 0, bytes = 0, large = 0;
}

extern "C" void nexagra_bench_allocations(unsigned long long* out) {
  out[0] = calls;
  out[1] = bytes;
  out[2] = large;
}

void* operator new(std::size_t size) {
  ++calls;
  bytes += size;
  if (size >= 4096) ++large;
  if (void* p = std::malloc(size > 0 ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
"""


def rss_mb() -> float:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    raise RuntimeError("no VmRSS")


def trim() -> None:
    gc.collect()
    try:
        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except (OSError, AttributeError):
        pass


def out_bytes(result) -> int:
    return sum(a.nbytes for d in result for a in d.values())


def edges(result) -> int:
    return sum(a.size for a in result[0].values())


# --- scenarios (each in its own child process) --------------------------------------------------


def scenario_huge(with_huge: bool) -> dict:
    import numpy as np
    import workloads

    import nexagra

    ctor, make_call = workloads.w2()
    sampler = nexagra.NeighborSampler(**ctor)
    small = [make_call(i) for i in range(26)]
    trim()
    base = rss_mb()
    for kw in small[:5]:
        sampler.sample(**kw)
    huge_edges = 0
    if with_huge:
        window = np.array([[None, 0]] * 3, dtype=object)
        kw = dict(small[0])
        kw["num_neighbors"] = {}
        kw["sampling_time_offsets"] = {workloads.edge_key(et): window for et in ctor["edge_types"]}
        kw["seed_node"], kw["seed_time"] = workloads._w2_seeds(ctor, HUGE_SEEDS, 99)
        result = sampler.sample(**kw)
        huge_edges = edges(result)
        del result
        after_huge = rss_mb() - base
    for kw in small[5:]:
        sampler.sample(**kw)
    gc.collect()
    kept = rss_mb() - base
    trim()
    kept_trimmed = rss_mb() - base
    return {
        "huge_call_edges": huge_edges,
        "kept_mb_after_huge_call": after_huge if with_huge else None,
        "kept_mb": kept,
        "kept_mb_after_malloc_trim": kept_trimmed,
    }


def hub_graph(hub_neighbors: int) -> dict:
    """Node 0 has `hub_neighbors` distinct in-neighbours (ids 1 ...); nodes 1 to 1000 have 8
    random ones each among 1 to 1000; the rest have none."""
    import numpy as np

    rng = np.random.default_rng(17)
    small = 1000
    degrees = np.zeros(hub_neighbors + 1, dtype=np.int64)
    degrees[0] = hub_neighbors
    degrees[1 : small + 1] = 8
    colptr = np.concatenate([[0], np.cumsum(degrees)]).astype(np.int64)
    row = np.concatenate(
        [np.arange(1, hub_neighbors + 1), rng.integers(1, small + 1, 8 * small)]
    ).astype(np.int64)
    key = "n__to__n"
    return dict(
        node_types=["n"],
        edge_types=[("n", "to", "n")],
        colptr={key: colptr},
        row={key: row},
        node_time={},
    )


def timed_call(sampler, kw) -> float:
    import time

    start = time.perf_counter()
    result = sampler.sample(**kw)
    elapsed = time.perf_counter() - start
    del result
    return elapsed


def scenario_hub_one_seed(with_hub: bool) -> dict:
    import numpy as np

    import nexagra

    ctor = hub_graph(HUB_NEIGHBORS)
    key = "n__to__n"
    empty = np.empty(0, dtype=np.int64)
    small = [
        dict(
            num_neighbors={key: np.array([8, 8], dtype=np.int64)},
            sampling_time_offsets={},
            entity_table="n",
            seed_node=np.array([1 + (i * 37) % 1000], dtype=np.int64),
            seed_time=empty,
        )
        for i in range(200)
    ]
    sampler = nexagra.NeighborSampler(**ctor)
    sampler.sample(**small[0])
    trim()
    base = rss_mb()
    hub_nodes = 0
    if with_hub:
        hub = dict(small[0], num_neighbors={key: np.array([-1], dtype=np.int64)})
        hub["seed_node"] = np.array([0], dtype=np.int64)
        result = sampler.sample(**hub)
        hub_nodes = int(result[2]["n"].size)
        del result
        gc.collect()
    times = [timed_call(sampler, kw) for kw in small]
    gc.collect()
    kept = rss_mb() - base
    trim()
    return {
        "hub_call_nodes": hub_nodes,
        "first_calls_ms": [t * 1e3 for t in times[:6]],
        "median_ms_calls_10_to_200": float(np.median(times[10:])) * 1e3,
        "kept_mb": kept,
        "kept_mb_after_malloc_trim": rss_mb() - base,
    }


def scenario_hub_rotating(fresh_samplers: bool) -> dict:
    import numpy as np

    import nexagra

    ctor = hub_graph(ROTATING_HUB_NEIGHBORS)
    key = "n__to__n"
    empty = np.empty(0, dtype=np.int64)
    calls = []
    for i in range(64):
        seeds = 1 + (np.arange(64, dtype=np.int64) * 13 + i) % 1000
        seeds[i] = 0  # the hub
        calls.append(
            dict(
                num_neighbors={key: np.array([-1], dtype=np.int64)},
                sampling_time_offsets={},
                entity_table="n",
                seed_node=seeds,
                seed_time=empty,
            )
        )
    sampler = nexagra.NeighborSampler(**ctor)
    trim()
    base = rss_mb()
    times = []
    for kw in calls:
        if fresh_samplers:
            sampler = nexagra.NeighborSampler(**ctor)
        times.append(timed_call(sampler, kw))
    gc.collect()
    trim()
    return {
        "median_ms": float(np.median(times)) * 1e3,
        "growth_mb_after_malloc_trim": rss_mb() - base,
    }


def scenario_first(name: str) -> dict:
    import run_benchmarks
    import workloads

    import nexagra

    ctor, make_call = workloads.WORKLOADS[name].build(1.0, 1.0)
    sampler = nexagra.NeighborSampler(**ctor)
    kw = make_call(0)
    memory = run_benchmarks.CallMemory()
    try:
        extra_kb, returned = run_benchmarks.measure_call_memory(sampler, kw, memory)
    finally:
        memory.close()
    return {
        "method": memory.method,
        "peak_extra_mb": extra_kb / 1024,
        "returned_mb": returned / 2**20,
        "peak_over_returned": extra_kb * 1024 / returned,
    }


def scenario_seeds(seeds: int, types: int) -> dict:
    import numpy as np

    import nexagra

    names = [f"t{i}" for i in range(types)]
    edge_types = [(names[i], "to", names[(i + 1) % types]) for i in range(types)]
    keys = ["__".join(et) for et in edge_types]
    colptr = np.zeros(11, dtype=np.int64)
    row = np.empty(0, dtype=np.int64)
    sampler = nexagra.NeighborSampler(
        names, edge_types, {k: colptr for k in keys}, {k: row for k in keys}, {}
    )
    seed_node = np.arange(seeds, dtype=np.int64) % 10
    empty = np.empty(0, dtype=np.int64)
    trim()
    base = rss_mb()
    no_hops = {k: np.empty(0, dtype=np.int64) for k in keys}
    result = sampler.sample(no_hops, {}, "t0", seed_node, empty)
    returned = out_bytes(result)
    del result
    gc.collect()
    kept = rss_mb() - base
    trim()
    return {
        "returned_mb": returned / 2**20,
        "kept_mb": kept,
        "kept_mb_after_malloc_trim": rss_mb() - base,
    }


def scenario_steady(counter: str) -> dict:
    import workloads

    import nexagra

    lib = ctypes.CDLL(counter)
    counts = (ctypes.c_ulonglong * 3)()

    def allocations(fn) -> tuple[int, int]:
        lib.nexagra_bench_allocations(counts)
        before = (counts[0], counts[2])
        fn()
        lib.nexagra_bench_allocations(counts)
        return counts[0] - before[0], counts[2] - before[1]

    out = {}
    for name in ("W2", "W1"):
        ctor, make_call = workloads.WORKLOADS[name].build(STEADY_SCALE, 1.0)
        sampler = nexagra.NeighborSampler(**ctor)
        kw = make_call(0)
        per_call = [allocations(lambda s=sampler, kw=kw: s.sample(**kw)) for _ in range(12)]
        out[name] = {
            "operator_new_calls_per_call": [c for c, _ in per_call],
            "of_them_4KiB_or_more": [large for _, large in per_call],
        }
    return out


def child(args: list[str]) -> None:
    sys.path.insert(0, str(HERE))
    kind = args[0]
    if kind == "huge":
        result = scenario_huge(args[1] == "1")
    elif kind == "hub":
        result = scenario_hub_one_seed(args[1] == "1")
    elif kind == "rotating":
        result = scenario_hub_rotating(args[1] == "1")
    elif kind == "first":
        result = scenario_first(args[1])
    elif kind == "seeds":
        result = scenario_seeds(int(args[1]), int(args[2]))
    else:
        result = scenario_steady(args[1])
    print(json.dumps(result))


def run_child(*args: str, preload: str | None = None) -> dict:
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    if preload:
        env["LD_PRELOAD"] = preload
    proc = subprocess.run(
        [sys.executable, str(Path(__file__).resolve()), "--child", *args],
        env=env,
        capture_output=True,
        text=True,
    )
    if proc.returncode != 0:
        raise RuntimeError(f"child {args} failed:\n{proc.stderr[-3000:]}")
    return json.loads(proc.stdout.strip().splitlines()[-1])


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("--only", default=",".join(SCENARIOS), help="scenarios to run")
    ap.add_argument("--json", type=Path, default=DEFAULT_JSON, help=f"default {DEFAULT_JSON}")
    ap.add_argument("--child", nargs=argparse.REMAINDER, help=argparse.SUPPRESS)
    args = ap.parse_args(argv)
    if args.child:
        child(args.child)
        return 0
    chosen = [s.strip() for s in args.only.split(",") if s.strip()]
    if any(s not in SCENARIOS for s in chosen):
        ap.error(f"--only takes {', '.join(SCENARIOS)}")
    report = {}

    if "huge" in chosen:
        big, small = run_child("huge", "1"), run_child("huge", "0")
        report["huge_then_small"] = {"with_huge_call": big, "small_calls_only": small}
        print(
            f"huge call ({big['huge_call_edges']:,} edges) then 20 small calls: kept"
            f" {big['kept_mb']:.1f} MB ({big['kept_mb_after_malloc_trim']:.1f} MB after"
            f" malloc_trim), right after the huge call {big['kept_mb_after_huge_call']:.1f} MB;"
            f" small calls only: {small['kept_mb']:.1f} MB"
            f" ({small['kept_mb_after_malloc_trim']:.1f} MB)"
        )
        ratio = big["kept_mb"] / max(small["kept_mb"], 1.0)
        ratio_trim = big["kept_mb_after_malloc_trim"] / max(small["kept_mb_after_malloc_trim"], 1.0)
        report["huge_then_small"]["ratio"] = ratio
        report["huge_then_small"]["ratio_after_malloc_trim"] = ratio_trim
        print(f"  ratio {ratio:.2f} ({ratio_trim:.2f} after malloc_trim); goal <= 1.5")

    if "hub" in chosen:
        after, new = run_child("hub", "1"), run_child("hub", "0")
        report["one_seed_calls_after_a_hub"] = {"after_hub_call": after, "new_sampler": new}
        firsts = ", ".join(f"{t:.2f}" for t in after["first_calls_ms"])
        print(
            f"one-seed calls after a call reaching {after['hub_call_nodes']:,} nodes: first"
            f" calls {firsts} ms, median of calls 10-200 {after['median_ms_calls_10_to_200']:.3f}"
            f" ms, kept {after['kept_mb_after_malloc_trim']:.1f} MB after malloc_trim;"
            f" new sampler: first calls"
            f" {', '.join(f'{t:.2f}' for t in new['first_calls_ms'])} ms, median"
            f" {new['median_ms_calls_10_to_200']:.3f} ms, kept"
            f" {new['kept_mb_after_malloc_trim']:.1f} MB"
        )
        ratio = after["median_ms_calls_10_to_200"] / new["median_ms_calls_10_to_200"]
        report["one_seed_calls_after_a_hub"]["median_ratio"] = ratio
        print(f"  median time ratio {ratio:.2f} (goal: about 1)")
        one, fresh = run_child("rotating", "0"), run_child("rotating", "1")
        report["rotating_hub"] = {"one_sampler": one, "new_sampler_per_call": fresh}
        print(
            f"64-seed calls, seed i of call i a {ROTATING_HUB_NEIGHBORS:,}-neighbour hub, 64"
            f" calls: one sampler {one['median_ms']:.1f} ms per call (median), process grew"
            f" {one['growth_mb_after_malloc_trim']:.0f} MB; a new sampler per call"
            f" {fresh['median_ms']:.1f} ms, grew {fresh['growth_mb_after_malloc_trim']:.0f} MB;"
            f" time ratio {one['median_ms'] / fresh['median_ms']:.2f}"
        )

    if "first" in chosen:
        report["first_call"] = {}
        for name in ("W1", "W2"):
            r = run_child("first", name)
            report["first_call"][name] = r
            print(
                f"first call {name}: peak {r['peak_extra_mb']:.1f} MB above the RSS before it,"
                f" returned arrays {r['returned_mb']:.1f} MB: {r['peak_over_returned']:.2f} x"
                " (goal <= 2)"
            )

    if "seeds" in chosen:
        report["many_seeds_no_hops"] = {}
        for seeds, types in ((10_000_000, 1), (10_000_000, 4), (2_000_000, 40)):
            r = run_child("seeds", str(seeds), str(types))
            report["many_seeds_no_hops"][f"{seeds}x{types}"] = r
            print(
                f"{seeds:,} seeds, {types} node types, no hops: returned {r['returned_mb']:.0f} MB,"
                f" kept {r['kept_mb']:.0f} MB ({r['kept_mb_after_malloc_trim']:.0f} MB after"
                " malloc_trim)"
            )

    if "steady" in chosen:
        with tempfile.TemporaryDirectory() as tmp:
            src, lib = Path(tmp) / "counting_new.cpp", Path(tmp) / "counting_new.so"
            src.write_text(COUNTING_NEW)
            subprocess.run(["g++", "-O2", "-shared", "-fPIC", "-o", str(lib), str(src)], check=True)
            r = run_child("steady", str(lib), preload=str(lib))
        report["steady_state_allocations"] = r
        for name, v in r.items():
            print(
                f"{name} (graph x{STEADY_SCALE:g}) operator new calls per call, first call first:"
                f" {v['operator_new_calls_per_call']};"
                f" of them >= 4 KiB: {v['of_them_4KiB_or_more']}"
            )

    args.json.parent.mkdir(parents=True, exist_ok=True)
    args.json.write_text(json.dumps(report, indent=2) + "\n")
    print(f"results written to {args.json}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
