"""What the pool threads' look for the next call costs other work, one build against another.

    python bench/linger_cost.py [--build DIR ...] [--gaps 0,2,5] [--calls N] [--rounds R]

After a call, nexagra_parallel's pool threads look for the next round for a while (keeping
the core for a few tens of microseconds, then yielding it between looks) before they sleep.
Per build (--build: a directory holding the nexagra_parallel module, as `pip install
--target` leaves it; "" the installed module) and per gap between calls, one process makes
W1 disjoint calls on 8 threads, --gap ms apart, while another runs torch.mm on 8 threads
(the training a loader feeds). Printed per run: the sampler's time per call, its process's
CPU time per call, and the matmuls per second against the same loop running alone
(measured in the same round). The builds and gaps alternate, round by round.
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from build_workers import BuildWorker  # noqa: E402

SAMPLER = """
import os, resource, sys, time
sys.path.insert(0, {here!r})
import workloads
ctor, make_call = workloads.w1(1.0)
sampler = workloads.parallel_sampler(ctor)
calls = [{{**workloads.parallel_request(make_call(i), i), "num_threads": 8}} for i in range({n})]
sampler.sample(**calls[0])
print("ready", flush=True)
sys.stdin.readline()
usage = resource.getrusage(resource.RUSAGE_SELF)
cpu0 = usage.ru_utime + usage.ru_stime
wall = []
for kw in calls:
    start = time.perf_counter()
    sampler.sample(**kw)
    wall.append(time.perf_counter() - start)
    if {gap}:
        time.sleep({gap} / 1e3)
time.sleep(0.02)
usage = resource.getrusage(resource.RUSAGE_SELF)
cpu = usage.ru_utime + usage.ru_stime - cpu0
wall.sort()
print(wall[len(wall) // 2] * 1e3, cpu / len(calls) * 1e3, flush=True)
"""

MATMUL = """
import sys, time, torch
torch.set_num_threads(8)
a = torch.randn(512, 512)
b = torch.randn(512, 512)
for _ in range(20):
    torch.mm(a, b)
print("ready", flush=True)
sys.stdin.readline()
count, start = 0, time.perf_counter()
while True:
    torch.mm(a, b)
    count += 1
    if count % 16 == 0 and sys.stdin in __import__("select").select([sys.stdin], [], [], 0)[0]:
        break
print(count / (time.perf_counter() - start), flush=True)
"""


def start(code: str, build: str = "") -> BuildWorker:
    """`code` on `build`, once it has said it is ready; a line starts it (and stops it)."""
    return BuildWorker(build, ["-c", code], ready="ready")


def result(proc: BuildWorker) -> list[float]:
    out = [float(x) for x in proc.reply().split()]
    proc.close()
    return out


def matmul_alone(seconds: float) -> float:
    mm = start(MATMUL)
    mm.send("")
    time.sleep(seconds)
    mm.send("")
    return result(mm)[0]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", action="append", default=[], help="module directory")
    parser.add_argument("--gaps", default="0,2,5", help="ms between calls")
    parser.add_argument("--calls", type=int, default=200)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    builds = args.build or [""]
    gaps = [float(g) for g in args.gaps.split(",")]
    rows: dict[tuple[int, float], list[list[float]]] = {}
    for _ in range(args.rounds):
        for gap in gaps:
            for b, build in enumerate(builds):
                sampler = start(SAMPLER.format(here=str(HERE), n=args.calls, gap=gap), build)
                mm = start(MATMUL)
                mm.send("")
                sampler.send("")
                wall, cpu = result(sampler)
                mm.send("")
                together = result(mm)[0]
                alone = matmul_alone(1.0)
                rows.setdefault((b, gap), []).append([wall, cpu, together / alone])
    print(
        f"cores {os.cpu_count()}, load average {os.getloadavg()[0]:.1f}; medians of {args.rounds}"
    )
    for gap in gaps:
        for b, build in enumerate(builds):
            runs = rows[(b, gap)]
            wall, cpu, share = (statistics.median(r[i] for r in runs) for i in range(3))
            print(
                f"gap {gap:4.1f} ms build {b} ({build or 'installed'}): call {wall:6.2f} ms,"
                f" CPU {cpu:6.2f} ms/call, matmul loop at {share:5.3f} of its speed alone"
            )


if __name__ == "__main__":
    main()
