"""Data-parallel training of a heterogeneous GNN over processes and machines.

PyTorch's DistributedDataParallel (DDP) on the CPU with the gloo backend, started with
``torchrun``; every rank runs this script. On one machine, four ranks:

    torchrun --standalone --nproc_per_node=4 examples/distributed_training.py \\
        --graph /data/shop-graph --make-graph --epochs 2 --out runs/shop

(the README's "Scaling out" gives the command for several machines).

- The graph is saved once as .npy files (``nexagra_pyg.save_graph``) and every rank opens
  it memory-mapped (``nexagra_pyg.open_graph``): the ranks of a machine share one copy in
  the page cache, whatever their number. With ``--make-graph`` the first rank of each
  machine generates the graph if the directory does not exist yet, in a temporary
  directory beside it that is then renamed into place, so a rank never sees half a graph.
- Every rank builds its own ``nexagra_pyg.NeighborLoader`` and samples its own shard of
  each epoch's seeds. The shards are torch's ``DistributedSampler``: one permutation of all
  seeds per epoch from (``--seed`` + epoch), split into world-size shards of equal length.
  Seeds that do not divide evenly are padded by wrapping around to the permutation's start
  (a few seeds are trained twice per epoch), or, with ``--drop-last``, the tail is dropped.
  So every rank takes the same number of steps per epoch, as DDP needs.
- Each rank's loader seed is derived from (``--seed``, rank) and the loader derives each
  epoch's sampler seeds from it and the epoch (``set_epoch``): a run's batches depend on
  the seed, the epoch, the rank and the world size only, never on timing.
- With ``--out DIR`` every rank writes ``rank<N>.json``: its seed ids per epoch in the order
  it trained them, its losses, sampled edges, seconds spent loading and training, and a
  SHA-256 of its final parameters (equal on every rank: DDP averages the gradients).
  Rank 0 also saves the trained parameters to ``model.pt``.

Only torch.distributed talks between the ranks (``init_process_group`` from the
environment that torchrun sets); the script has no networking of its own.
"""

from __future__ import annotations

import argparse
import hashlib
import json
import os
import shutil
import socket
import sys
import tempfile
import time
import warnings
from collections.abc import Sequence
from pathlib import Path
from typing import Any

import numpy as np
import torch
import torch.distributed as dist
import torch.nn.functional as F
from torch import nn
from torch.nn.parallel import DistributedDataParallel
from torch.utils.data import DistributedSampler
from torch_geometric.data import HeteroData
from torch_geometric.nn import HeteroConv, SAGEConv

sys.path.append(str(Path(__file__).resolve().parent.parent))  # for examples.relational_data

import nexagra_pyg  # noqa: E402
from examples.relational_data import make_relational_graph  # noqa: E402

EdgeType = tuple[str, str, str]
TARGET = "customer"  # the seeds' node type, labelled by y
TIME_ATTR = "time"


def parse_args(argv: Sequence[str] | None = None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--graph", type=Path, required=True, help="directory of the saved graph")
    parser.add_argument(
        "--make-graph",
        action="store_true",
        help="generate a relational graph into --graph if it does not exist",
    )
    parser.add_argument("--customers", type=int, default=20_000)
    parser.add_argument("--products", type=int, default=2_000)
    parser.add_argument("--transactions", type=int, default=200_000)
    parser.add_argument("--feature-dim", type=int, default=16)
    parser.add_argument("--epochs", type=int, default=2)
    parser.add_argument("--batch-size", type=int, default=128, help="seeds per step and rank")
    parser.add_argument(
        "--num-neighbors",
        default="16,16",
        help="latest-k fan-out per hop for every edge type, comma-separated",
    )
    parser.add_argument("--hidden", type=int, default=32)
    parser.add_argument("--lr", type=float, default=0.01)
    parser.add_argument("--seed", type=int, default=0, help="base seed of shards and sampling")
    parser.add_argument(
        "--drop-last",
        action="store_true",
        help="drop the seeds that do not divide evenly instead of padding by wrap-around",
    )
    parser.add_argument("--max-steps", type=int, default=None, help="steps per epoch at most")
    parser.add_argument("--num-workers", type=int, default=0, help="loader workers per rank")
    parser.add_argument("--threads", type=int, default=1, help="torch threads per rank")
    parser.add_argument("--out", type=Path, default=None, help="directory for per-rank reports")
    return parser.parse_args(argv)


# ----- the graph -------------------------------------------------------------------------


def create_graph_once(directory: Path, args: argparse.Namespace) -> None:
    """Generates and saves the graph unless `directory` exists; safe to race against.

    The graph is written into a fresh temporary directory beside `directory` and renamed
    into place; if another process won the race, the rename fails and this copy is removed.
    """
    if directory.exists():
        return
    directory.parent.mkdir(parents=True, exist_ok=True)
    staging = Path(tempfile.mkdtemp(prefix=f".{directory.name}.", dir=directory.parent))
    try:
        data = make_relational_graph(
            args.customers,
            args.products,
            args.transactions,
            feature_dim=args.feature_dim,
            seed=args.seed,
        )
        nexagra_pyg.save_graph(data, staging / "graph", time_attr=TIME_ATTR)
        try:
            os.rename(staging / "graph", directory)
        except OSError:
            if not directory.exists():
                raise
    finally:
        shutil.rmtree(staging, ignore_errors=True)


def seed_times(data: HeteroData) -> torch.Tensor:
    """One prediction time for all seeds: the latest transaction, so all history is visible."""
    cutoff = int(data["transaction"][TIME_ATTR].max())
    return torch.full((data[TARGET].num_nodes,), cutoff, dtype=torch.long)


# ----- sharding and loading --------------------------------------------------------------


def epoch_shards(
    num_seeds: int, world_size: int, rank: int, seed: int, drop_last: bool
) -> DistributedSampler[int]:
    """This rank's shard of every epoch's seeds (positions 0..num_seeds-1); call set_epoch."""
    return DistributedSampler(
        range(num_seeds),  # type: ignore[arg-type]  # any sized sequence serves
        num_replicas=world_size,
        rank=rank,
        shuffle=True,
        seed=seed,
        drop_last=drop_last,
    )


def rank_seed(base_seed: int, rank: int) -> int:
    """The loader seed of one rank, derived from the base seed and the rank."""
    return int(np.random.SeedSequence([base_seed, rank]).generate_state(1, np.uint64)[0])


def make_loader(
    data: HeteroData,
    shards: DistributedSampler[int],
    args: argparse.Namespace,
    rank: int,
) -> nexagra_pyg.NeighborLoader:
    fanout = [int(k) for k in args.num_neighbors.split(",")]
    return nexagra_pyg.NeighborLoader(
        data,
        num_neighbors=fanout,
        input_nodes=(TARGET, torch.arange(data[TARGET].num_nodes)),
        input_time=seed_times(data),
        time_attr=TIME_ATTR,
        temporal_strategy="last",  # the latest k (PyG's default is "uniform")
        seed=rank_seed(args.seed, rank),
        batch_size=args.batch_size,
        sampler=shards,
        num_workers=args.num_workers,
    )


# ----- the model -------------------------------------------------------------------------


class HeteroSAGE(nn.Module):
    """A per-type input layer, `hops` rounds of SAGE convolutions, a head on the target type.

    Each round keeps only the edge types whose destination a later round (or the head)
    reads, so that every parameter takes part in the loss: DDP then needs no search for
    unused parameters.
    """

    def __init__(
        self,
        in_dims: dict[str, int],
        edge_types: list[EdgeType],
        hidden: int,
        num_classes: int,
        hops: int,
    ) -> None:
        super().__init__()
        needed = [{TARGET}]  # node types read after each round, from the last round back
        for _ in range(hops):
            wanted = needed[-1]
            needed.append(wanted | {s for s, _, d in edge_types if d in wanted})
        rounds = [[et for et in edge_types if et[2] in needed[hops - 1 - i]] for i in range(hops)]
        # Sorted: DDP matches parameters across ranks by registration order, and the order of
        # a set of strings differs between processes.
        self.inputs = nn.ModuleDict(
            {t: nn.Linear(in_dims[t], hidden) for t in sorted(needed[hops])}
        )
        with warnings.catch_warnings():
            # HeteroConv warns of node types that a pruned round does not update, on purpose.
            warnings.filterwarnings("ignore", "There exist node types", UserWarning)
            self.convs = nn.ModuleList(
                HeteroConv({et: SAGEConv(hidden, hidden) for et in round_}, aggr="sum")
                for round_ in rounds
            )
        self.head = nn.Linear(hidden, num_classes)

    def forward(
        self,
        x_dict: dict[str, torch.Tensor],
        edge_index_dict: dict[EdgeType, torch.Tensor],
        batch_size: int,
    ) -> torch.Tensor:
        h = {t: lin(x_dict[t]).relu() for t, lin in self.inputs.items()}
        for conv in self.convs:
            h = {t: v.relu() for t, v in conv(h, edge_index_dict).items()}
        out: torch.Tensor = self.head(h[TARGET][:batch_size])
        return out


def build_model(data: HeteroData, args: argparse.Namespace) -> HeteroSAGE:
    in_dims = {t: int(data[t].x.size(1)) for t in data.node_types}
    num_classes = int(data[TARGET].y.max()) + 1
    hops = len(args.num_neighbors.split(","))
    torch.manual_seed(args.seed)  # the same initial parameters on every rank
    return HeteroSAGE(in_dims, list(data.edge_types), args.hidden, num_classes, hops)


def parameter_digest(model: nn.Module) -> str:
    digest = hashlib.sha256()
    for name, value in model.state_dict().items():
        digest.update(name.encode())
        digest.update(value.detach().contiguous().numpy().tobytes())
    return digest.hexdigest()


def sampled_edges(batch: HeteroData) -> int:
    return sum(int(batch[et].edge_index.size(1)) for et in batch.edge_types)


# ----- training --------------------------------------------------------------------------


def train_step(model: nn.Module, optimizer: torch.optim.Optimizer, batch: HeteroData) -> float:
    """One step on one batch; DDP averages the gradients over the ranks in backward()."""
    batch_size = int(batch[TARGET].batch_size)
    optimizer.zero_grad()
    logits = model(batch.x_dict, batch.edge_index_dict, batch_size)
    loss = F.cross_entropy(logits, batch[TARGET].y[:batch_size].long())
    loss.backward()
    optimizer.step()
    return loss.item()


def train(args: argparse.Namespace) -> dict[str, Any]:
    rank, world_size = dist.get_rank(), dist.get_world_size()
    if args.make_graph and int(os.environ.get("LOCAL_RANK", "0")) == 0:
        create_graph_once(args.graph, args)
    dist.barrier()  # the graph is complete on every machine from here on

    data = nexagra_pyg.open_graph(args.graph)
    shards = epoch_shards(data[TARGET].num_nodes, world_size, rank, args.seed, args.drop_last)
    loader = make_loader(data, shards, args, rank)
    model = DistributedDataParallel(build_model(data, args))
    optimizer = torch.optim.Adam(model.parameters(), lr=args.lr)

    report: dict[str, Any] = {
        "rank": rank,
        "world_size": world_size,
        "host": socket.gethostname(),
        "pid": os.getpid(),
        "epochs": [],
    }
    for epoch in range(args.epochs):
        shards.set_epoch(epoch)
        loader.set_epoch(epoch)
        steps = len(loader) if args.max_steps is None else min(len(loader), args.max_steps)
        seeds: list[int] = []
        losses: list[float] = []
        edges = 0
        load_seconds = train_seconds = 0.0
        batches = iter(loader)
        for _ in range(steps):
            start = time.perf_counter()
            batch = next(batches)
            loaded = time.perf_counter()
            losses.append(train_step(model, optimizer, batch))
            train_seconds += time.perf_counter() - loaded
            load_seconds += loaded - start
            seeds.extend(batch[TARGET].n_id[: batch[TARGET].batch_size].tolist())
            edges += sampled_edges(batch)
        del batches  # stops the loader's workers, if any

        totals = torch.tensor([sum(losses), len(losses)], dtype=torch.float64)
        dist.all_reduce(totals)
        if rank == 0:
            print(
                f"epoch {epoch}: {steps} steps x {world_size} ranks, "
                f"mean loss {totals[0] / totals[1]:.4f}",
                flush=True,
            )
        report["epochs"].append(
            {
                "epoch": epoch,
                "steps": steps,
                "seed_ids": seeds,
                "losses": losses,
                "sampled_edges": edges,
                "load_seconds": load_seconds,
                "train_seconds": train_seconds,
            }
        )

    report["parameters_sha256"] = parameter_digest(model.module)
    if rank == 0 and args.out is not None:
        args.out.mkdir(parents=True, exist_ok=True)
        torch.save(model.module.state_dict(), args.out / "model.pt")
    return report


def write_report(out: Path, report: dict[str, Any]) -> None:
    """rank<N>.json, written to a temporary name and renamed, so it is never seen half-done."""
    out.mkdir(parents=True, exist_ok=True)
    path = out / f"rank{report['rank']}.json"
    partial = path.with_suffix(".json.partial")
    partial.write_text(json.dumps(report))
    os.replace(partial, path)


def main(argv: Sequence[str] | None = None) -> None:
    args = parse_args(argv)
    torch.set_num_threads(args.threads)
    dist.init_process_group("gloo", init_method="env://")
    try:
        report = train(args)
        report["finished"] = True
        if args.out is not None:
            write_report(args.out, report)
        dist.barrier()
    finally:
        dist.destroy_process_group()


if __name__ == "__main__":
    main()
