"""Data-parallel training with torchrun: two ranks on the loopback interface.

examples/distributed_training.py runs once under ``torchrun --standalone
--nproc_per_node=2`` on a small generated graph for two epochs; the tests read the
reports the ranks wrote.
"""

import json
import os
import signal
import subprocess
import sys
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


@pytest.fixture(scope="module")
def run(tmp_path_factory):
    work = tmp_path_factory.mktemp("distributed")
    command = [
        sys.executable,
        "-m",
        "torch.distributed.run",
        "--standalone",
        "--local-addr=127.0.0.1",
        f"--nproc_per_node={WORLD_SIZE}",
        str(SCRIPT),
        "--graph",
        str(work / "graph"),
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
        str(work / "out"),
    ]
    # Loopback only: the store's address, gloo's interface and the rendezvous (localhost).
    env = os.environ | {"GLOO_SOCKET_IFNAME": "lo", "MASTER_ADDR": "127.0.0.1"}
    env["OMP_NUM_THREADS"] = "1"
    process = subprocess.Popen(
        command,
        cwd=work,
        env=env,
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        text=True,
        start_new_session=True,  # its own process group: a timeout ends the ranks too
    )
    try:
        output, _ = process.communicate(timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        output, _ = process.communicate()
        pytest.fail(f"torchrun did not finish within {TIMEOUT} s:\n{output[-4000:]}")
    assert process.returncode == 0, output[-6000:]
    reports = [json.loads((work / "out" / f"rank{r}.json").read_text()) for r in range(2)]
    return SimpleNamespace(work=work, output=output, reports=reports)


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
