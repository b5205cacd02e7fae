"""nexagra_parallel on 1, 2, 4, 8, 16 threads, and one build against another, side by side.

    python bench/thread_scaling.py [--build DIR ...] [--threads 1,2,4,8,16] [--only W1,W2]
                                   [--rounds R] [--block K] [--switch T] [--json PATH]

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

Switching (--switch T, 0: none): on one sampler, calls of two kinds alternate call by call,
against the same calls steady (each kind on a sampler of its own, in blocks like the others):
W2 on 1 and T threads, W2 of 512 and of 1024 seeds on T threads (two loaders' batch sizes),
and W1 disjoint and shared on T threads. Each kind's time on the switching sampler is shown
beside its steady time, with their ratio.
"""

from __future__ import annotations

import argparse
import hashlib
import json
import os
import random
import statistics
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from build_workers import build_workers  # noqa: E402

CONFIGS = {"W1": ("disjoint", "shared"), "W2": ("disjoint",)}
# The calls of a configuration: its kinds, each (argument set, shared, threads), made on one
# sampler; the switching ones, by workload: what switches and its two kinds (threads None:
# the --switch count).
LARGE_SEEDS = 1024
SWITCHES = {
    "W2": {
        "threads": (("base", False, 1), ("base", False, None)),
        "sizes": (("base", False, None), ("large", False, None)),
    },
    "W1": {"modes": (("base", False, None), ("base", True, None))},
}


def steady_key(name: str, kind: tuple) -> str:
    argument_set, shared, t = kind
    mode = "large" if argument_set == "large" else "shared" if shared else "disjoint"
    return f"{name} {mode} {t}"


def configurations(names: list[str], threads: list[int], switch: int) -> dict[str, list]:
    """Every configuration by key: its kinds of call."""
    out = {}
    for name in names:
        for mode in CONFIGS[name]:
            for t in threads:
                out[f"{name} {mode} {t}"] = [("base", mode == "shared", t)]
    if switch:
        for name in names:
            for what, kinds in SWITCHES[name].items():
                kinds = [(a, shared, t or switch) for a, shared, t in kinds]
                out[f"{name} switch-{what} {switch}"] = kinds
                for kind in kinds:
                    out.setdefault(steady_key(name, kind), [kind])
    return out


def digest(result) -> str:
    h = hashlib.sha256()
    for part in ("node", "batch", "row", "col"):
        table = result[part] or {}
        for key in sorted(table):
            h.update(key.encode())
            h.update(table[key].tobytes())
    return h.hexdigest()[:16]


def worker(names: list[str], threads: list[int], calls: int, switch: int) -> None:
    """Answers "run KEY FIRST COUNT" with the times of those calls, per kind of call."""
    import workloads

    def argument_lists(make_call):
        return [workloads.parallel_request(make_call(i), i) for i in range(calls)]

    setups = {}
    for name in names:
        ctor, make_call = (workloads.w1 if name == "W1" else workloads.w2)()
        sets = {"base": argument_lists(make_call)}
        if name == "W2":
            sets["large"] = argument_lists(workloads.w2(seeds=LARGE_SEEDS)[1])
        setups[name] = (ctor, sets)
    samplers = {}
    for key in configurations(names, threads, switch):
        ctor = setups[key.split()[0]][0]
        samplers[key] = workloads.parallel_sampler(ctor)
    kinds_of = configurations(names, threads, switch)
    print("ready", flush=True)
    for line in sys.stdin:
        command = line.split()
        key = " ".join(command[1:4])
        first, count = map(int, command[4:])
        name = command[1]
        sets = setups[name][1]
        sampler = samplers[key]
        kinds = kinds_of[key]
        times = [[] for _ in kinds]
        digests = []
        for i in range(first, first + count):
            for k, (argument_set, shared, t) in enumerate(kinds):
                kw = sets[argument_set][i % calls]
                start = time.perf_counter()
                result = sampler.sample(**kw, num_threads=t, disjoint=not shared)
                times[k].append(time.perf_counter() - start)
                if i < calls:
                    digests.append([name, argument_set, shared, i % calls, digest(result)])
        print(json.dumps({"times": times, "digests": digests}), flush=True)


def describe(name: str, kind: tuple) -> str:
    from workloads import W2_SEEDS

    argument_set, shared, t = kind
    if name == "W1":
        return f"{t}t {'shared' if shared else 'disjoint'}"
    return f"{t}t {LARGE_SEEDS if argument_set == 'large' else W2_SEEDS}s"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", action="append", default=[], help="module directory")
    parser.add_argument("--threads", default="1,2,4,8,16")
    parser.add_argument("--only", default="W1,W2")
    parser.add_argument("--rounds", type=int, default=6)
    parser.add_argument("--block", type=int, default=6, help="calls per block (first dropped)")
    parser.add_argument("--calls", type=int, default=24, help="distinct calls per workload")
    parser.add_argument("--seed", type=int, default=0, help="of the block order")
    parser.add_argument("--switch", type=int, default=8, help="threads of the switching calls")
    parser.add_argument("--json", default=str(HERE / "results" / "thread_scaling.json"))
    parser.add_argument("--worker", nargs=3, help=argparse.SUPPRESS)
    args = parser.parse_args()
    threads = [int(t) for t in args.threads.split(",")]
    names = args.only.split(",")
    if args.worker:
        only, threads_text, switch = args.worker
        worker(only.split(","), [int(t) for t in threads_text.split(",")], args.calls, int(switch))
        return

    builds = args.build or [""]
    command = [__file__, "--calls", str(args.calls), "--worker", args.only, args.threads]
    with build_workers(builds, [*command, str(args.switch)], ready="ready") as workers:
        times, loads = run_blocks(args, builds, workers, names, threads)
    print_report(args, builds, times, loads, names, threads)


def run_blocks(args, builds, workers, names, threads) -> tuple[dict, list[float]]:
    """Every configuration's counted call times by (build, key); the load after each round."""
    keys = list(configurations(names, threads, args.switch))
    blocks = [(b, key) for b in range(len(builds)) for key in keys]
    times = {block: None for block in blocks}
    seen: dict[tuple, str] = {}
    order = random.Random(args.seed)
    loads = [os.getloadavg()[0]]
    position = 0
    for _ in range(args.rounds):
        order.shuffle(blocks)
        for b, key in blocks:
            answer = json.loads(workers[b].ask(f"run {key} {position} {args.block}"))
            counted = [kind[1:] for kind in answer["times"]]
            if times[b, key] is None:
                times[b, key] = counted
            else:
                for mine, more in zip(times[b, key], counted, strict=True):
                    mine.extend(more)
            for name, argument_set, shared, call, value in answer["digests"]:
                # The shared mode samples one batch of all seeds: another result.
                if seen.setdefault((name, argument_set, shared, call), value) != value:
                    raise SystemExit(f"{key}: call {call} gave another result")
            position = (position + args.block) % args.calls
        loads.append(os.getloadavg()[0])
    return times, loads


def print_report(args, builds, times, loads, names, threads) -> None:
    keys = list(configurations(names, threads, args.switch))
    report = {"cores": os.cpu_count(), "load": loads, "builds": builds, "rows": []}
    print(
        f"cores {os.cpu_count()}, load average {min(loads):.1f} to {max(loads):.1f}; "
        f"{args.rounds} rounds of {args.block - 1} counted calls per configuration"
    )
    header = "".join(f"  {'build ' + str(b):>22s}" for b in range(len(builds)))
    print(f"{'':20s}{header}" + ("   ratio (0 / n)" if len(builds) > 1 else ""))

    def median(b: int, key: str, kind: int = 0) -> float:
        return statistics.median(times[b, key][kind])

    for name in names:
        for mode in CONFIGS[name]:
            for t in threads:
                key = f"{name} {mode} {t}"
                cells, ratios, row = [], [], {"workload": name, "mode": mode, "threads": t}
                for b in range(len(builds)):
                    m = median(b, key)
                    one = median(b, f"{name} {mode} {threads[0]}")
                    cells.append(f"  {m * 1e3:8.2f} ms {one / m:6.2f}x  ")
                    row[f"ms_{b}"] = m * 1e3
                    row[f"speedup_{b}"] = one / m
                    if b:
                        ratios.append(f"{median(0, key) / m:6.3f}")
                report["rows"].append(row)
                label = f"{name} {mode} {t:2d}t"
                print(f"{label:20s}{''.join(cells)}   {' '.join(ratios)}")
    if args.switch:
        print(
            "switching: two kinds of call alternating on one sampler, each against the same"
            " calls steady (switching ms / steady ms = ratio)"
        )
        header = "".join(f"  {'build ' + str(b):>28s}" for b in range(len(builds)))
        print(f"{'':34s}{header}" + ("   ratio (0 / n)" if len(builds) > 1 else ""))
        report["switching"] = []
        for key in keys:
            if " switch-" not in key:
                continue
            name = key.split()[0]
            kinds = configurations(names, threads, args.switch)[key]
            for k, kind in enumerate(kinds):
                other = kinds[1 - k]
                cells, ratios = [], []
                row = {"configuration": key, "kind": list(kind), "after": list(other)}
                for b in range(len(builds)):
                    m = median(b, key, k)
                    steady = median(b, steady_key(name, kind))
                    cells.append(f"  {m * 1e3:7.2f} / {steady * 1e3:7.2f} = {m / steady:5.2f}x")
                    row[f"ms_{b}"] = m * 1e3
                    row[f"steady_ms_{b}"] = steady * 1e3
                    if b:
                        ratios.append(f"{median(0, key, k) / m:6.3f}")
                report["switching"].append(row)
                label = f"{name} {describe(name, kind)} after {describe(name, other)}"
                print(f"{label:34s}{''.join(cells)}   {' '.join(ratios)}")
    Path(args.json).parent.mkdir(parents=True, exist_ok=True)
    Path(args.json).write_text(json.dumps(report, indent=2))
    print(f"results written to {args.json}")


if __name__ == "__main__":
    main()
