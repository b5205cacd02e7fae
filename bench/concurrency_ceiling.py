"""How far n threads can speed up one call on this machine: n processes making one-thread
nexagra_parallel calls at once, against one process alone.

    python bench/concurrency_ceiling.py [--only W1,W2] [--procs 8] [--seconds 4] [--rounds 3]

The workload's graph (bench/workloads.py) is saved once as .npy files; every process maps
them (``np.load(mmap_mode="r")``), so all of them read one copy of the graph, as the threads
of one call do. Each process builds its own sampler, makes two warm-up calls, waits for a
common start time and then makes the workload's calls (1 thread each, the calls of
bench/parallel_sampler.py) for --seconds. A round runs 1 process alone, then --procs at once;
rounds alternate --rounds times. Per process count it prints the mean over the processes of
their median call time; the slowdown is that over the one-process time, and
``procs / slowdown`` is the speed-up n threads would reach with no cost of their own at all
(no merging, no waiting, perfect balance): the memory system, shared caches and clock of the
machine already take the rest.
"""

from __future__ import annotations

import argparse
import json
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
CALLS = 21


def save_workload(name: str, directory: Path) -> None:
    sys.path.insert(0, str(HERE))
    import workloads

    ctor, make_call = (workloads.w1 if name == "W1" else workloads.w2)()
    arrays = {}
    for part in ("colptr", "row", "node_time"):
        for key, values in (ctor[part] or {}).items():
            arrays[f"{part}.{key}"] = values
    for i in range(CALLS):
        call = make_call(i)
        arrays[f"seed_node.{i}"] = call["seed_node"]
        arrays[f"seed_time.{i}"] = call["seed_time"]
    for label, values in arrays.items():
        np.save(directory / f"{label}.npy", values)
    first = make_call(0)
    meta = {
        "node_types": ctor["node_types"],
        "edge_types": [list(et) for et in ctor["edge_types"]],
        "keys": list(ctor["colptr"]),
        "timed": sorted(ctor["node_time"] or {}),
        "entity": first["entity_table"],
        "num_neighbors": {k: [int(x) for x in v] for k, v in first["num_neighbors"].items()},
    }
    (directory / "meta.json").write_text(json.dumps(meta))


def child(directory: str, start_at: float, seconds: float) -> None:
    sys.path.insert(0, str(HERE))
    import workloads

    path = Path(directory)
    meta = json.loads((path / "meta.json").read_text())

    def load(label: str) -> np.ndarray:
        return np.load(path / f"{label}.npy", mmap_mode="r")

    sampler = workloads.parallel_sampler(
        {
            "node_types": meta["node_types"],
            "edge_types": [tuple(et) for et in meta["edge_types"]],
            "colptr": {k: load(f"colptr.{k}") for k in meta["keys"]},
            "row": {k: load(f"row.{k}") for k in meta["keys"]},
            "node_time": {t: load(f"node_time.{t}") for t in meta["timed"]},
        }
    )
    requests = [
        workloads.parallel_request(
            {
                "entity_table": meta["entity"],
                "seed_node": np.asarray(load(f"seed_node.{i}")),
                "seed_time": np.asarray(load(f"seed_time.{i}")),
                "num_neighbors": meta["num_neighbors"],
            },
            i,
        )
        for i in range(CALLS)
    ]
    for kw in requests[:2]:
        sampler.sample(**kw)
    time.sleep(max(0.0, start_at - time.time()))
    times = []
    end = time.perf_counter() + seconds
    while time.perf_counter() < end:
        for kw in requests:
            t0 = time.perf_counter()
            sampler.sample(**kw)
            times.append(time.perf_counter() - t0)
    print(json.dumps({"median_ms": 1e3 * statistics.median(times), "calls": len(times)}))


def run_procs(directory: str, procs: int, seconds: float) -> float:
    # The processes start together once every one has loaded its graph and warmed up.
    start_at = time.time() + 3.0 + 0.5 * procs
    children = [
        subprocess.Popen(
            [sys.executable, __file__, "--child", directory, str(start_at), str(seconds)],
            stdout=subprocess.PIPE,
            text=True,
        )
        for _ in range(procs)
    ]
    medians = []
    for proc in children:
        out, _ = proc.communicate()
        if proc.returncode:
            raise SystemExit(f"a child process failed ({proc.returncode})")
        medians.append(json.loads(out.strip().splitlines()[-1])["median_ms"])
    return statistics.mean(medians)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--only", default="W1,W2")
    parser.add_argument("--procs", type=int, default=8)
    parser.add_argument("--seconds", type=float, default=4.0)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    for name in args.only.split(","):
        with tempfile.TemporaryDirectory(prefix="nexagra_ceiling_") as directory:
            save_workload(name, Path(directory))
            one, many = [], []
            for _ in range(args.rounds):
                one.append(run_procs(directory, 1, args.seconds))
                many.append(run_procs(directory, args.procs, args.seconds))
            alone, together = min(one), min(many)
            slowdown = together / alone
            print(
                f"{name}: 1 process {alone:.2f} ms per call; {args.procs} at once "
                f"{together:.2f} ms each (slowdown {slowdown:.2f}) -> at most "
                f"{args.procs / slowdown:.1f}x on {args.procs} threads"
            )
            print(
                "  rounds: alone "
                + " ".join(f"{t:.2f}" for t in one)
                + f"; {args.procs} at once "
                + " ".join(f"{t:.2f}" for t in many)
            )


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2], float(sys.argv[3]), float(sys.argv[4]))
    else:
        main()
