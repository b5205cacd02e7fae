"""What a nexagra_pyg loader costs in memory: the process before and after building three
loaders on one graph, and the loader workers, against the size of the graph.

Usage: python bench/pyg_memory.py [--scale 0.25] [--feature-dim 16] [--loaders 3]
           [--workers 2] [--batch-size 1024] [--fanout 15 10 5]

The graph is W1's (bench/workloads.py, scaled by ``--scale``) as a ``Data`` with
``edge_index`` and features ``x``. It prints RSS and USS (private pages) of the process:

- with the graph built; after the first loader (which converts the graph: the sorted
  arrays nexagra samples from); after all ``--loaders`` loaders (each further loader should
  add next to nothing: they share the conversion);
- then one batch from every loader with ``--workers`` workers each (forked, persistent):
  every worker's RSS, USS and PSS (after the fork the main process's pages are shared with
  the workers, so its USS drops; PSS splits the shared pages among the processes). A worker
  that copied the graph would show a USS of the graph's size; sharing it, its USS is its own
  Python and torch state plus its batches.
"""

from __future__ import annotations

import argparse
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent))

import pyg_shared  # noqa: E402
import pyg_timing  # noqa: E402
import workloads  # noqa: E402

MB = 1 << 20


def memory(pid: int | str = "self") -> dict[str, int]:
    """RSS, PSS and USS (private clean + dirty) in bytes, from /proc/PID/smaps_rollup."""
    fields = {}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            parts = line.split()
            if len(parts) == 3 and parts[2] == "kB":
                fields[parts[0].rstrip(":")] = int(parts[1]) * 1024
    return {
        "rss": fields["Rss"],
        "pss": fields["Pss"],
        "uss": fields["Private_Clean"] + fields["Private_Dirty"],
    }


def children() -> set[int]:
    """The pids of this process's child processes (the loader workers)."""
    pids: set[int] = set()
    for task in Path("/proc/self/task").iterdir():
        pids.update(int(pid) for pid in (task / "children").read_text().split())
    return pids


def show(label: str, m: dict[str, int], since: dict[str, int] | None = None) -> None:
    text = (
        f"  {label:<34} RSS {m['rss'] / MB:>8.1f} MB  USS {m['uss'] / MB:>8.1f} MB  "
        f"PSS {m['pss'] / MB:>8.1f} MB"
    )
    if since is not None:
        text += f"  ({(m['uss'] - since['uss']) / MB:+.1f} MB USS)"
    print(text, flush=True)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    pyg_timing.add_graph_size_options(parser, scale=0.25, batch_size=1024)
    parser.add_argument("--feature-dim", type=int, default=16)
    parser.add_argument("--loaders", type=int, default=3)
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--fanout", type=int, nargs="+", default=workloads.W1_FANOUT)
    args = parser.parse_args()

    import torch

    import nexagra_pyg

    torch.set_num_threads(1)
    data = pyg_shared.w1_data(args.scale, args.feature_dim)
    graph_bytes = sum(
        t.numel() * t.element_size() for t in (data.edge_index, data.x) if t is not None
    )
    print(
        f"graph: {data.num_nodes} nodes, {data.num_edges} edges, "
        f"edge_index + x = {graph_bytes / MB:.1f} MB"
    )

    def make_loader(workers: int):
        return nexagra_pyg.NeighborLoader(
            data,
            num_neighbors=args.fanout,
            batch_size=args.batch_size,
            shuffle=True,
            seed=0,
            num_workers=workers,
            persistent_workers=workers > 0,
        )

    before = memory()
    show("graph built", before)
    loaders = [make_loader(args.workers)]
    first = memory()
    show("1 loader (converts the graph)", first, before)
    loaders += [make_loader(args.workers) for _ in range(args.loaders - 1)]
    after = memory()
    show(f"{args.loaders} loaders", after, first)
    each = (after["uss"] - first["uss"]) / max(args.loaders - 1, 1)
    print(
        f"  each loader after the first: {each / MB:.1f} MB USS "
        f"(the graph: {graph_bytes / MB:.1f} MB)"
    )
    if args.workers == 0:
        return
    iterators, workers = [], []
    for loader in loaders:
        started = children()
        iterators.append(iter(loader))
        next(iterators[-1])
        workers.append(sorted(children() - started))
    show("main, one batch from each loader", memory(), after)
    worst = 0
    for number, pids in enumerate(workers):
        for pid in pids:
            m = memory(pid)
            worst = max(worst, m["uss"])
            print(
                f"  loader {number} worker pid {pid:<8} RSS {m['rss'] / MB:>8.1f} MB  "
                f"USS {m['uss'] / MB:>8.1f} MB  PSS {m['pss'] / MB:>8.1f} MB"
            )
    print(
        f"  largest worker USS: {worst / MB:.1f} MB, "
        f"{worst / graph_bytes:.2f} of the graph's {graph_bytes / MB:.1f} MB"
    )
    del iterators  # stops the workers


if __name__ == "__main__":
    main()
