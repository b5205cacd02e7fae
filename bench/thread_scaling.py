"""nexagra_parallel on 1, 2, 4, 8, 16 threads, and one build against another, side by side.

    python bench/thread_scaling.py [--build DIR ...] [--threads 1,2,4,8,16] [--only W1,W2]
                                   [--rounds R] [--block K] [--json PATH]

One worker process per build (--build: a directory holding the nexagra_parallel module, as
`pip install --target` leaves it; without it the installed module). Each worker holds the W1
and W2 graphs (bench/workloads.py) and one sampler per configuration: W1 disjoint, W1 shared
(disjoint=False) and W2 disjoint, each on every thread count. A sampler keeps the workers and
buffers sized by its own calls, so a configuration's calls are not slowed by another's.

The parent runs blocks of --block calls, one configuration and build at a time, in a new
order every round (--rounds of them); the first call of a block is not counted (it meets
the threads of the last block still awake, or its own asleep). A thread count's time is the
median over all its counted calls, so a slow spell of the machine falls on every
configuration alike; the speed-up is the one-thread time of the same build over it, and the
builds' ratio is the first build's time over the other's. Every configuration of every build
returns the same arrays for the same call (checked by digest).
"""

from __future__ import annotations

import argparse
import hashlib
import json
import os
import random
import statistics
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
CONFIGS = {"W1": ("disjoint", "shared"), "W2": ("disjoint",)}


def digest(result) -> str:
    h = hashlib.sha256()
    for part in ("node", "batch", "row", "col"):
        table = result[part] or {}
        for key in sorted(table):
            h.update(key.encode())
            h.update(table[key].tobytes())
    return h.hexdigest()[:16]


def worker(build: str | None, names: list[str], threads: list[int], calls: int) -> None:
    """Answers "run W MODE T FIRST COUNT" with the times of those calls, one line each."""
    if build:
        sys.path.insert(0, build)
    sys.path.insert(0, str(HERE))
    import nexagra_parallel
    import workloads

    setups = {}
    for name in names:
        ctor, make_call = (workloads.w1 if name == "W1" else workloads.w2)()
        entity = make_call(0)["entity_table"]
        argument_lists = []
        for i in range(calls):
            call = make_call(i)
            kw = {
                "seeds": {entity: call["seed_node"]},
                "num_neighbors": {k: list(v) for k, v in call["num_neighbors"].items()},
                "strategy": "latest",
                "seed": i,
            }
            if call["seed_time"].size:
                kw["batch_time"] = call["seed_time"]
            argument_lists.append(kw)
        samplers = {}
        for mode in CONFIGS[name]:
            for t in threads:
                samplers[mode, t] = nexagra_parallel.Sampler(
                    ctor["node_types"],
                    ctor["edge_types"],
                    ctor["colptr"],
                    ctor["row"],
                    node_time=ctor["node_time"] or None,
                )
        setups[name] = (argument_lists, samplers)
    print("ready", flush=True)
    for line in sys.stdin:
        command = line.split()
        if command[0] == "quit":
            return
        name, mode, t, first, count = command[1], command[2], *map(int, command[3:])
        argument_lists, samplers = setups[name]
        sampler = samplers[mode, t]
        extra = {"num_threads": t, **({"disjoint": False} if mode == "shared" else {})}
        times, digests = [], []
        for i in range(first, first + count):
            kw = argument_lists[i % calls]
            start = time.perf_counter()
            result = sampler.sample(**kw, **extra)
            times.append(time.perf_counter() - start)
            digests.append(f"{i % calls}={digest(result)}" if i < calls else "")
        print(json.dumps({"times": times, "digests": [d for d in digests if d]}), flush=True)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", action="append", default=[], help="module directory")
    parser.add_argument("--threads", default="1,2,4,8,16")
    parser.add_argument("--only", default="W1,W2")
    parser.add_argument("--rounds", type=int, default=6)
    parser.add_argument("--block", type=int, default=6, help="calls per block (first dropped)")
    parser.add_argument("--calls", type=int, default=24, help="distinct calls per workload")
    parser.add_argument("--seed", type=int, default=0, help="of the block order")
    parser.add_argument("--json", default=str(HERE / "results" / "thread_scaling.json"))
    parser.add_argument("--worker", nargs=3, help=argparse.SUPPRESS)
    args = parser.parse_args()
    threads = [int(t) for t in args.threads.split(",")]
    names = args.only.split(",")
    if args.worker:
        build, only, threads_text = args.worker
        worker(
            build or None, only.split(","), [int(t) for t in threads_text.split(",")], args.calls
        )
        return

    builds = args.build or [""]
    workers = []
    for build in builds:
        command = [
            sys.executable,
            __file__,
            "--calls",
            str(args.calls),
            "--worker",
            build,
            args.only,
            args.threads,
        ]
        # Each worker's own module only: the parent's path does not leak into it.
        env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
        workers.append(
            subprocess.Popen(
                command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env
            )
        )
    for w in workers:
        if w.stdout.readline().strip() != "ready":
            raise SystemExit("a worker did not start")

    blocks = [
        (b, name, mode, t)
        for b in range(len(builds))
        for name in names
        for mode in CONFIGS[name]
        for t in threads
    ]
    times = {block: [] for block in blocks}
    seen: dict[tuple[str, int], str] = {}
    order = random.Random(args.seed)
    loads = [os.getloadavg()[0]]
    position = 0
    for _ in range(args.rounds):
        order.shuffle(blocks)
        for b, name, mode, t in blocks:
            w = workers[b]
            w.stdin.write(f"run {name} {mode} {t} {position} {args.block}\n")
            w.stdin.flush()
            answer = json.loads(w.stdout.readline())
            times[b, name, mode, t].extend(answer["times"][1:])
            for item in answer["digests"]:
                call, value = item.split("=")
                # The shared mode samples one batch of all seeds: another result.
                key = (f"{name}/{mode == 'shared'}", int(call))
                if seen.setdefault(key, value) != value:
                    raise SystemExit(f"{name} {mode} on {t} threads gave another result")
            position = (position + args.block) % args.calls
        loads.append(os.getloadavg()[0])
    for w in workers:
        w.stdin.write("quit\n")
        w.stdin.flush()
        w.wait()

    report = {"cores": os.cpu_count(), "load": loads, "builds": builds, "rows": []}
    print(
        f"cores {os.cpu_count()}, load average {min(loads):.1f} to {max(loads):.1f}; "
        f"{args.rounds} rounds of {args.block - 1} counted calls per configuration"
    )
    header = "".join(f"  {'build ' + str(b):>22s}" for b in range(len(builds)))
    print(f"{'':20s}{header}" + ("   ratio (0 / n)" if len(builds) > 1 else ""))
    for name in names:
        for mode in CONFIGS[name]:
            for t in threads:
                cells, ratios, row = [], [], {"workload": name, "mode": mode, "threads": t}
                for b in range(len(builds)):
                    m = statistics.median(times[b, name, mode, t])
                    one = statistics.median(times[b, name, mode, threads[0]])
                    cells.append(f"  {m * 1e3:8.2f} ms {one / m:6.2f}x  ")
                    row[f"ms_{b}"] = m * 1e3
                    row[f"speedup_{b}"] = one / m
                    if b:
                        first = statistics.median(times[0, name, mode, t])
                        ratios.append(f"{first / m:6.3f}")
                report["rows"].append(row)
                label = f"{name} {mode} {t:2d}t"
                print(f"{label:20s}{''.join(cells)}   {' '.join(ratios)}")
    Path(args.json).parent.mkdir(parents=True, exist_ok=True)
    Path(args.json).write_text(json.dumps(report, indent=2))
    print(f"results written to {args.json}")


if __name__ == "__main__":
    main()
