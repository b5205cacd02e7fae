"""Sampling and training throughput of examples/distributed_training.py over 1 to 8 ranks.

Usage: python bench/distributed_scaling.py [--ranks 1,2,4,8] [--graph DIR] [--batches 40]
       [--steps 10] [--repeat 2]

The relational graph of the example at the W2 workload's size (1 M customers, 100 k
products, 10 M transactions, both directions of both foreign keys) is generated once into
--graph (kept for later runs) and every rank opens it memory-mapped. For each rank count
the script starts ``torchrun --standalone --nproc_per_node=N`` on itself on the loopback
interface, one torch thread per rank, and every rank runs the example's pieces:

1. loading: its loader (sampling with nexagra and building the HeteroData batches) for
   --batches batches of its own shard, after a warm-up, between two barriers;
2. training: --steps DDP steps (loading, forward, backward, gradient all-reduce, Adam).

Printed per rank count: sampled edges per batch; sampled edges per second of all ranks
together (total sampled edges over the wall time between the barriers) and per rank (each
rank's edges over its own time), and the total's ratio to N times one rank; training steps
per second (each step trains N x --batch-size seeds); the slowest rank's open_graph time;
and memory per rank: the PSS of the mapped graph files (the graph's pages are split
between the ranks that map them: one copy shared by N ranks shows as 1/N of the touched
pages per rank), their sum over the ranks, their RSS, and the rank's whole RSS.

The rank counts run in rounds (1, 2, 4, 8, 1, 2, ...; --repeat rounds) and the best
round of each is shown; the machine's load before and after is printed with the table.
"""

from __future__ import annotations

import argparse
import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path
from typing import Any

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.append(str(ROOT))
sys.path.insert(0, str(HERE))

import pyg_timing  # noqa: E402


def parse_args() -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--ranks", default="1,2,4,8", help="rank counts, comma-separated")
    parser.add_argument("--graph", type=Path, default=ROOT / "bench" / "results" / "w2-graph")
    pyg_timing.add_graph_size_options(parser, batch_help="seeds per batch and rank")
    parser.add_argument("--num-neighbors", default="64,64,64", help="latest-k fan-out per hop")
    parser.add_argument("--batches", type=int, default=40, help="timed batches per rank")
    parser.add_argument("--steps", type=int, default=10, help="timed training steps per rank")
    parser.add_argument("--warmup", type=int, default=3, help="untimed batches/steps first")
    parser.add_argument("--repeat", type=int, default=2, help="rounds over the rank counts")
    parser.add_argument("--timeout", type=float, default=1800, help="seconds per torchrun")
    parser.add_argument("--worker-out", type=Path, default=None, help=argparse.SUPPRESS)
    return parser.parse_args()


def example_args(args: argparse.Namespace) -> list[str]:
    return [
        "--graph",
        str(args.graph),
        "--customers",
        str(args.customers),
        "--products",
        str(args.products),
        "--transactions",
        str(args.transactions),
        "--batch-size",
        str(args.batch_size),
        "--num-neighbors",
        args.num_neighbors,
    ]


# ----- one rank (under torchrun) ---------------------------------------------------------


def graph_memory_kb(directory: Path) -> tuple[int, int, int]:
    """(PSS, RSS) of this process's mappings of files in `directory`, and its VmRSS, in kB."""
    prefix = str(directory.resolve()) + os.sep
    pss = rss = 0
    in_graph = False
    with open("/proc/self/smaps") as smaps:
        for line in smaps:
            fields = line.split()
            if not fields[0].endswith(":"):  # a mapping's header line
                in_graph = len(fields) >= 6 and fields[5].startswith(prefix)
            elif in_graph and fields[0] == "Pss:":
                pss += int(fields[1])
            elif in_graph and fields[0] == "Rss:":
                rss += int(fields[1])
    with open("/proc/self/status") as status:
        vm_rss = next(int(line.split()[1]) for line in status if line.startswith("VmRSS:"))
    return pss, rss, vm_rss


def worker(args: argparse.Namespace) -> None:
    import torch
    import torch.distributed as dist
    from torch.nn.parallel import DistributedDataParallel

    import nexagra_pyg
    from examples import distributed_training as example

    torch.set_num_threads(1)
    dist.init_process_group("gloo", init_method="env://")
    rank, world_size = dist.get_rank(), dist.get_world_size()
    options = example.parse_args(example_args(args))
    start = time.perf_counter()
    data = nexagra_pyg.open_graph(options.graph)
    open_seconds = time.perf_counter() - start
    shards = example.epoch_shards(data[example.TARGET].num_nodes, world_size, rank, 0, False)
    loader = example.make_loader(data, shards, options, rank)
    report: dict[str, Any] = {"rank": rank, "open_seconds": open_seconds}

    def timed(run_one: Any, count: int) -> tuple[float, float, int]:
        """(own seconds, seconds from barrier to barrier, sampled edges) of count runs."""
        for _ in range(args.warmup):
            run_one()
        dist.barrier()
        start = time.perf_counter()
        edges = sum(run_one() for _ in range(count))
        own = time.perf_counter() - start
        dist.barrier()
        return own, time.perf_counter() - start, edges

    # Loading only: sampling and building the batches.
    shards.set_epoch(0)
    loader.set_epoch(0)
    loading = iter(loader)
    own, wall, edges = timed(lambda: example.sampled_edges(next(loading)), args.batches)
    report.update(load_seconds=own, load_wall_seconds=wall, load_edges=edges)

    # Training steps with DDP.
    model = DistributedDataParallel(example.build_model(data, options))
    optimizer = torch.optim.Adam(model.parameters(), lr=options.lr)
    shards.set_epoch(1)
    loader.set_epoch(1)
    training = iter(loader)

    def step() -> int:
        batch = next(training)
        example.train_step(model, optimizer, batch)
        return example.sampled_edges(batch)

    own, wall, edges = timed(step, args.steps)
    report.update(train_seconds=own, train_wall_seconds=wall, train_edges=edges)

    report["graph_pss_kb"], report["graph_rss_kb"], report["rss_kb"] = graph_memory_kb(
        options.graph
    )
    args.worker_out.mkdir(parents=True, exist_ok=True)
    (args.worker_out / f"rank{rank}.json").write_text(json.dumps(report))
    dist.barrier()
    dist.destroy_process_group()


# ----- the driver ------------------------------------------------------------------------


def launch(args: argparse.Namespace, ranks: int, out: Path) -> list[dict[str, Any]]:
    command = [
        sys.executable,
        "-m",
        "torch.distributed.run",
        "--standalone",
        "--local-addr=127.0.0.1",
        f"--nproc_per_node={ranks}",
        str(Path(__file__).resolve()),
        *sys.argv[1:],
        "--worker-out",
        str(out),
    ]
    env = os.environ | {"GLOO_SOCKET_IFNAME": "lo", "OMP_NUM_THREADS": "1"}
    process = subprocess.Popen(command, env=env, start_new_session=True)
    try:
        code = process.wait(timeout=args.timeout)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.wait()
        raise SystemExit(f"{ranks} ranks: no result within {args.timeout} s") from None
    if code != 0:
        raise SystemExit(f"{ranks} ranks: torchrun exited with {code}")
    return [json.loads((out / f"rank{r}.json").read_text()) for r in range(ranks)]


def summarise(reports: list[dict[str, Any]], batches: int, steps: int) -> dict[str, float]:
    n = len(reports)
    return {
        "open_seconds": max(r["open_seconds"] for r in reports),
        "edges_per_batch": sum(r["load_edges"] for r in reports) / n / batches,
        "edges_per_s": sum(r["load_edges"] for r in reports) / reports[0]["load_wall_seconds"],
        "edges_per_s_per_rank": sum(r["load_edges"] / r["load_seconds"] for r in reports) / n,
        "steps_per_s": steps / reports[0]["train_wall_seconds"],
        "graph_pss_mb": sum(r["graph_pss_kb"] for r in reports) / n / 1024,
        "graph_pss_total_mb": sum(r["graph_pss_kb"] for r in reports) / 1024,
        "graph_rss_mb": sum(r["graph_rss_kb"] for r in reports) / n / 1024,
        "rss_mb": sum(r["rss_kb"] for r in reports) / n / 1024,
    }


def uptime() -> str:
    return subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()


def main() -> None:
    args = parse_args()
    if args.worker_out is not None:
        worker(args)
        return
    import tempfile

    from examples import distributed_training as example

    ranks_list = [int(r) for r in args.ranks.split(",")]
    start = time.perf_counter()
    example.create_graph_once(args.graph, example.parse_args(example_args(args)))
    size_mb = sum(p.stat().st_size for p in args.graph.rglob("*") if p.is_file()) / 2**20
    print(
        f"graph: {args.customers} customers, {args.products} products, {args.transactions} "
        f"transactions, {size_mb:.0f} MB of files in {args.graph} "
        f"(ready after {time.perf_counter() - start:.0f} s)"
    )
    print(
        f"per rank: {args.batches} batches of {args.batch_size} seeds, latest-k fan-out "
        f"[{args.num_neighbors}], then {args.steps} training steps; {os.cpu_count()} CPUs"
    )
    print(f"load before: {uptime()}", flush=True)

    # Rounds over all rank counts, so that a change of the machine's load between rounds
    # touches every rank count alike; the best round of each counts.
    runs: dict[int, list[dict[str, float]]] = {ranks: [] for ranks in ranks_list}
    with tempfile.TemporaryDirectory(prefix="nexagra-distributed-") as tmp:
        for i in range(args.repeat):
            for ranks in ranks_list:
                reports = launch(args, ranks, Path(tmp) / f"{ranks}.{i}")
                runs[ranks].append(summarise(reports, args.batches, args.steps))
    results = {ranks: max(r, key=lambda x: x["edges_per_s"]) for ranks, r in runs.items()}
    print(f"load after:  {uptime()}")

    base = results[ranks_list[0]]["edges_per_s"] / ranks_list[0]
    print(
        f"\n{'ranks':>5} {'edges/batch':>11} {'edges/s':>10} {'per rank':>10} {'vs N x 1':>8} "
        f"{'steps/s':>8} {'open s':>6} "
        f"{'graph PSS MB/rank':>17} {'graph PSS MB sum':>16} {'graph RSS MB/rank':>17} "
        f"{'RSS MB/rank':>11}"
    )
    for ranks, r in results.items():
        print(
            f"{ranks:>5} {r['edges_per_batch']:>11.0f} {r['edges_per_s']:>10.3e} "
            f"{r['edges_per_s_per_rank']:>10.3e} {r['edges_per_s'] / (base * ranks):>8.2f} "
            f"{r['steps_per_s']:>8.2f} {r['open_seconds']:>6.1f} "
            f"{r['graph_pss_mb']:>17.1f} {r['graph_pss_total_mb']:>16.1f} "
            f"{r['graph_rss_mb']:>17.1f} {r['rss_mb']:>11.1f}"
        )


if __name__ == "__main__":
    main()
