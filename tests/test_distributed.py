"""Data-parallel training with torchrun: two ranks on the loopback interface.

examples/distributed_training.py runs once under ``torchrun --standalone
--nproc_per_node=2`` on a small generated graph for two epochs; the tests read the
reports the ranks wrote.
"""

import json
import os
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path
from types import SimpleNamespace

import pytest

# Stages without torch skip these tests; scripts/test.sh (NEXAGRA_REQUIRE_PYG=1) never does.
if os.environ.get("NEXAGRA_REQUIRE_PYG") != "1":
    pytest.importorskip("torch")
    pytest.importorskip("torch_geometric")

import torch  # noqa: E402
from torch.utils.data import DistributedSampler  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
SCRIPT = ROOT / "examples" / "distributed_training.py"
WORLD_SIZE = 2
CUSTOMERS = 1200  # even: the two shards split every epoch without padding
BATCH_SIZE = 40
EPOCHS = 2
SEED = 5
TIMEOUT = 180  # seconds; the run takes about 10 on two cores


def example_args(graph, out):
    return [
        str(SCRIPT),
        "--graph",
        str(graph),
        "--make-graph",
        "--customers",
        str(CUSTOMERS),
        "--products",
        "100",
        "--transactions",
        "12000",
        "--epochs",
        str(EPOCHS),
        "--batch-size",
        str(BATCH_SIZE),
        "--seed",
        str(SEED),
        "--lr",
        "0.05",
        "--out",
        str(out),
    ]


def torchrun(*arguments, cwd):
    """Starts torchrun with `arguments`; returns the process (its own process group)."""
    # Loopback only: the store's address, gloo's interface and the rendezvous.
    env = os.environ | {"GLOO_SOCKET_IFNAME": "lo", "MASTER_ADDR": "127.0.0.1"}
    env["OMP_NUM_THREADS"] = "1"
    return subprocess.Popen(
        [sys.executable, "-m", "torch.distributed.run", "--local-addr=127.0.0.1", *arguments],
        cwd=cwd,
        env=env,
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        text=True,
        start_new_session=True,  # a timeout ends the ranks with it
    )


def finish(processes):
    """Waits for all processes together (TIMEOUT in all); returns their outputs."""
    outputs = []
    deadline = time.monotonic() + TIMEOUT
    for process in processes:
        try:
            output, _ = process.communicate(timeout=max(deadline - time.monotonic(), 1))
        except subprocess.TimeoutExpired:
            for other in processes:
                if other.poll() is None:
                    os.killpg(other.pid, signal.SIGKILL)
            output, _ = process.communicate()
            pytest.fail(f"torchrun did not finish within {TIMEOUT} s:\n{output[-4000:]}")
        assert process.returncode == 0, output[-6000:]
        outputs.append(output)
    return outputs


def read_reports(out, world_size):
    return [json.loads((out / f"rank{r}.json").read_text()) for r in range(world_size)]


@pytest.fixture(scope="module")
def run(tmp_path_factory):
    work = tmp_path_factory.mktemp("distributed")
    arguments = example_args(work / "graph", work / "out")
    process = torchrun("--standalone", f"--nproc_per_node={WORLD_SIZE}", *arguments, cwd=work)
    [output] = finish([process])
    reports = read_reports(work / "out", WORLD_SIZE)
    return SimpleNamespace(work=work, arguments=arguments, output=output, reports=reports)


def test_both_ranks_finished_the_same_steps(run):
    assert [r["rank"] for r in run.reports] == list(range(WORLD_SIZE))
    assert len({r["pid"] for r in run.reports}) == WORLD_SIZE
    steps_per_epoch = -(-CUSTOMERS // WORLD_SIZE // BATCH_SIZE)
    for report in run.reports:
        assert report["finished"] is True
        assert report["world_size"] == WORLD_SIZE
        assert [e["epoch"] for e in report["epochs"]] == list(range(EPOCHS))
        for epoch in report["epochs"]:
            assert epoch["steps"] == len(epoch["losses"]) == steps_per_epoch
            assert epoch["sampled_edges"] > 0
    assert "epoch 1:" in run.output


def test_seed_shards_are_disjoint_and_cover_each_epoch(run):
    orders = []
    for epoch in range(EPOCHS):
        shards = [r["epochs"][epoch]["seed_ids"] for r in run.reports]
        assert [len(s) for s in shards] == [CUSTOMERS // WORLD_SIZE] * WORLD_SIZE
        assert not set(shards[0]) & set(shards[1])
        assert sorted(shards[0] + shards[1]) == list(range(CUSTOMERS))
        # Each rank's order is torch's DistributedSampler for (seed, epoch, rank, world size).
        for rank, shard in enumerate(shards):
            expected = DistributedSampler(
                range(CUSTOMERS), num_replicas=WORLD_SIZE, rank=rank, shuffle=True, seed=SEED
            )
            expected.set_epoch(epoch)
            assert shard == list(expected)
        orders.append(shards[0])
    assert orders[0] != orders[1]  # reshuffled every epoch


def test_parameters_are_equal_on_both_ranks(run):
    from examples.distributed_training import parameter_digest

    digests = {r["parameters_sha256"] for r in run.reports}
    assert len(digests) == 1
    state = torch.load(run.work / "out" / "model.pt")
    model = SimpleNamespace(state_dict=lambda: state)
    assert parameter_digest(model) in digests  # the digest is of the saved parameters


def test_loss_goes_down(run):
    def mean_loss(epoch):
        losses = [x for r in run.reports for x in r["epochs"][epoch]["losses"]]
        return sum(losses) / len(losses)

    assert mean_loss(EPOCHS - 1) < 0.9 * mean_loss(0)


@pytest.mark.parametrize(
    "num_seeds, world_size, drop_last",
    [(10, 3, False), (10, 3, True), (7, 4, False), (8, 4, False), (3, 4, True)],
)
def test_shards_have_equal_length(num_seeds, world_size, drop_last):
    """Uneven seeds: padded by wrapping around to the epoch's first seeds, or dropped."""
    from examples.distributed_training import epoch_shards

    shards = []
    for rank in range(world_size):
        sampler = epoch_shards(num_seeds, world_size, rank, SEED, drop_last)
        sampler.set_epoch(3)
        shards.append(list(sampler))
    lengths = {len(s) for s in shards}
    assert len(lengths) == 1
    taken = [i for s in shards for i in s]
    if drop_last:
        assert lengths == {num_seeds // world_size}
        assert len(set(taken)) == len(taken)
    else:
        assert lengths == {-(-num_seeds // world_size)}
        assert set(taken) == set(range(num_seeds))
        # Interleaved back into epoch order, the extra seeds repeat the order's start.
        order = [shards[i % world_size][i // world_size] for i in range(len(taken))]
        assert order[num_seeds:] == order[: len(taken) - num_seeds]


def test_rank_batches_follow_from_seed_epoch_rank_and_world_size(run):
    """One process rebuilding a rank's loader gets the same seeds and sampled edges."""
    import nexagra_pyg
    from examples import distributed_training as example

    args = example.parse_args(run.arguments[1:])
    data = nexagra_pyg.open_graph(args.graph)
    for rank, report in enumerate(run.reports):
        shards = example.epoch_shards(CUSTOMERS, WORLD_SIZE, rank, SEED, drop_last=False)
        loader = example.make_loader(data, shards, args, rank)
        for epoch in report["epochs"]:
            shards.set_epoch(epoch["epoch"])
            loader.set_epoch(epoch["epoch"])
            batches = list(loader)
            seeds = [i for b in batches for i in b["customer"].n_id[:BATCH_SIZE].tolist()]
            assert seeds == epoch["seed_ids"]
            assert sum(example.sampled_edges(b) for b in batches) == epoch["sampled_edges"]


@pytest.mark.parametrize("storage", ["copy per machine", "shared filesystem"])
def test_two_machines(tmp_path, storage):
    """The README's several-machines command: two torchrun agents, one rank each, meeting
    at a c10d rendezvous. With a copy per machine each generates its own graph; on a shared
    filesystem both race to create the one directory and one wins."""
    with socket.socket() as probe:  # a free port for the rendezvous
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    rendezvous = [
        "--nnodes=2",
        "--nproc_per_node=1",
        "--rdzv-backend=c10d",
        f"--rdzv-endpoint=127.0.0.1:{port}",
        f"--rdzv-id=two-machines-{port}",
    ]
    shared = storage == "shared filesystem"
    places = [tmp_path / ("shared" if shared else f"machine{m}") for m in range(2)]
    out = tmp_path / "out"
    processes = [
        torchrun(*rendezvous, *example_args(place / "graph", out), cwd=tmp_path) for place in places
    ]
    finish(processes)
    reports = read_reports(out, 2)
    assert len({r["parameters_sha256"] for r in reports}) == 1
    for epoch in range(EPOCHS):
        shards = [r["epochs"][epoch]["seed_ids"] for r in reports]
        assert sorted(shards[0] + shards[1]) == list(range(CUSTOMERS))
    for place in places:
        assert [p.name for p in place.iterdir()] == ["graph"]  # no staging directory left
    if not shared:  # the same graph generated on both
        import nexagra_pyg

        first, second = (nexagra_pyg.open_graph(place / "graph") for place in places)
        assert first.metadata() == second.metadata()
        for store in first.node_types + first.edge_types:
            assert sorted(first[store].keys()) == sorted(second[store].keys())
            for key, value in first[store].items():
                other = second[store][key]
                same = torch.equal(value, other) if torch.is_tensor(value) else value == other
                assert same, (store, key)
