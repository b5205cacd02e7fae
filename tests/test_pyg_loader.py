"""The loader as PyG code uses it: NodeLoader with the sampler, epochs, shuffling, loader
workers (the same batches as without), input node forms, pickling."""

import os
import pickle

import pytest
import torch
from torch_geometric.loader import NodeLoader
from torch_geometric.sampler import NodeSamplerInput

import nexagra_pyg
from tests.test_pyg_batches import CITES, WRITES, WRITTEN_BY, small_graph

# How nexagra_pyg.NeighborLoader samples (PyG's sampler defaults are shared, uniform).
LOADER_MODE = dict(disjoint=True, temporal_strategy="last")


def store_items(store):
    return {key: value for key, value in store.items()}


def assert_same_batch(a, b):
    assert a.node_types == b.node_types and a.edge_types == b.edge_types
    for key in [*a.node_types, *a.edge_types]:
        left, right = store_items(a[key]), store_items(b[key])
        assert left.keys() == right.keys(), key
        for name, value in left.items():
            if isinstance(value, torch.Tensor):
                assert torch.equal(value, right[name]), (key, name)
            else:
                assert value == right[name], (key, name)


def assert_same_batches(first, second):
    first, second = list(first), list(second)
    assert len(first) == len(second)
    for a, b in zip(first, second, strict=True):
        assert_same_batch(a, b)


@pytest.fixture
def stop_workers():
    """Stops, at the test's end, the persistent workers of the loaders put in the list. A
    loader is part of a reference cycle (its collate function is its own method); when the
    garbage collector frees it, the queues that would tell its workers to stop are closed
    first, and every worker takes 5 s to time out. Dropping the iterator stops them at once.
    """
    loaders = []
    yield loaders
    for loader in loaders:
        loader._iterator = None


def random_loader(data=None, **kwargs):
    """Random fan-out (no times): the draws matter."""
    options = dict(num_neighbors=[3, 2], input_nodes="paper", batch_size=3, seed=11)
    options.update(kwargs)
    return nexagra_pyg.NeighborLoader(small_graph() if data is None else data, **options)


@pytest.mark.parametrize("temporal", [False, True], ids=["random", "latest-k"])
def test_node_loader_with_the_sampler_matches_the_loader(temporal):
    data = small_graph()
    time_attr = "time" if temporal else None
    input_time = torch.arange(14) % 8 if temporal else None
    sampler = nexagra_pyg.NeighborSampler(data, [3, 2], time_attr=time_attr, seed=5, **LOADER_MODE)
    node_loader = NodeLoader(
        data, node_sampler=sampler, input_nodes="paper", input_time=input_time, batch_size=4
    )
    loader = nexagra_pyg.NeighborLoader(
        data,
        [3, 2],
        input_nodes="paper",
        input_time=input_time,
        time_attr=time_attr,
        seed=5,
        batch_size=4,
    )
    loader.set_epoch(0)
    assert_same_batches(node_loader, loader)


def test_epochs_advance_by_themselves_and_set_epoch_replays_them():
    loader = random_loader(shuffle=True)
    first, second = list(loader), list(loader)
    assert loader.epoch == 1
    assert any(
        a["paper"].n_id.tolist() != b["paper"].n_id.tolist()
        for a, b in zip(first, second, strict=True)
    )
    replay = random_loader(shuffle=True)
    replay.set_epoch(1)
    assert_same_batches(replay, second)
    replay.set_epoch(0)
    assert_same_batches(replay, first)
    assert_same_batches(replay, second)  # no set_epoch: the epoch after 0


@pytest.mark.parametrize("seed, other", [(3, 4), (2**100, 2**100 + 1), (-7, 7)])
def test_draws_depend_on_the_seed_only(seed, other):
    assert_same_batches(random_loader(seed=seed), random_loader(seed=seed))
    different = [
        a["author"].n_id.tolist() != b["author"].n_id.tolist()
        for a, b in zip(random_loader(seed=seed), random_loader(seed=other), strict=True)
    ]
    assert any(different)


@pytest.mark.parametrize("persistent", [False, True], ids=["fresh", "persistent"])
def test_workers_give_the_batches_of_no_workers(persistent, stop_workers):
    without = random_loader(shuffle=True)
    with_workers = random_loader(
        shuffle=True, num_workers=2, persistent_workers=persistent, prefetch_factor=1
    )
    stop_workers.append(with_workers)
    for epoch in (0, 1):
        without.set_epoch(epoch)
        with_workers.set_epoch(epoch)
        assert_same_batches(without, with_workers)
    # Advancing on their own as well.
    assert_same_batches(without, with_workers)


def test_input_node_forms_give_the_same_batches():
    ids = torch.tensor([1, 4, 5, 9, 13])
    mask = torch.zeros(14, dtype=torch.bool)
    mask[ids] = True
    by_ids = list(random_loader(input_nodes=("paper", ids)))
    by_mask = list(random_loader(input_nodes=("paper", mask)))
    # As in PyG: input_id holds positions in the ids, or the node ids a mask selects.
    assert [b["paper"].input_id.tolist() for b in by_ids] == [[0, 1, 2], [3, 4]]
    assert [b["paper"].input_id.tolist() for b in by_mask] == [[1, 4, 5], [9, 13]]
    for batch in by_ids + by_mask:
        del batch["paper"].input_id
    assert_same_batches(by_ids, by_mask)
    everything = list(random_loader(input_nodes="paper", batch_size=14))
    assert everything[0]["paper"].n_id[:14].tolist() == list(range(14))


def test_a_pickled_sampler_draws_the_same():
    data = small_graph()
    sampler = nexagra_pyg.NeighborSampler(data, [3, 2], seed=9)
    copy = pickle.loads(pickle.dumps(sampler))
    copy.set_epoch(0)
    assert_same_batches(
        NodeLoader(data, node_sampler=sampler, input_nodes="paper", batch_size=5),
        NodeLoader(data, node_sampler=copy, input_nodes="paper", batch_size=5),
    )


def test_transforms_are_applied():
    seen = []

    def on_output(out):
        seen.append(out)
        return out

    def on_batch(batch):
        batch["paper"].marked = torch.ones(1)
        return batch

    loader = random_loader(transform=on_batch, transform_sampler_output=on_output)
    batches = list(loader)
    assert len(seen) == len(batches) == 5
    assert all("marked" in batch["paper"] for batch in batches)


def test_node_loader_with_persistent_workers_follows_set_epoch(stop_workers):
    data = small_graph()

    def node_loader(sampler, **kwargs):
        return NodeLoader(data, node_sampler=sampler, input_nodes="paper", batch_size=4, **kwargs)

    plain = nexagra_pyg.NeighborSampler(data, [3, 2], seed=8)
    shared = nexagra_pyg.NeighborSampler(data, [3, 2], seed=8)
    shared.share_epoch()
    without = node_loader(plain)
    with_workers = node_loader(shared, num_workers=2, persistent_workers=True)
    stop_workers.append(with_workers)
    for epoch in (0, 1, 2):
        plain.set_epoch(epoch)
        shared.set_epoch(epoch)
        assert_same_batches(without, with_workers)


def test_samplers_hold_no_file_descriptors():
    data = small_graph()
    graph = nexagra_pyg.convert(data)
    before = len(os.listdir("/proc/self/fd"))
    samplers = [nexagra_pyg.NeighborSampler(graph, [2]) for _ in range(50)]
    loaders = [random_loader(data, shuffle=True) for _ in range(20)]
    for loader in loaders:
        list(loader)
    assert len(os.listdir("/proc/self/fd")) <= before + 2
    del samplers


def without_author_times(data):
    del data["author"].time
    return data


@pytest.mark.parametrize(
    "change, time_attr, num_neighbors, at_random",
    [
        (None, None, [2, 2], True),
        (None, None, [-1, 0], False),
        (None, "time", [2, 2], False),
        (without_author_times, "time", [2, 2], True),
        (without_author_times, "time", {WRITES: [0, -1], WRITTEN_BY: [3, 0], CITES: [1, 1]}, False),
    ],
    ids=["random", "all or nothing", "latest-k", "untimed source type", "untimed, all"],
)
def test_batches_do_not_depend_on_the_order_they_are_drawn_in(
    change, time_attr, num_neighbors, at_random
):
    data = small_graph() if change is None else change(small_graph())
    sampler = nexagra_pyg.NeighborSampler(
        data, num_neighbors, time_attr=time_attr, seed=4, **LOADER_MODE
    )
    assert sampler.draws_at_random == at_random
    inputs = [
        NodeSamplerInput(None, torch.tensor(ids), torch.tensor([5] * len(ids)), "paper")
        for ids in ([0, 1, 2], [3, 3, 4, 5], [6, 7], [8, 9, 10, 11, 12, 13])
    ]
    if time_attr is None:
        inputs = [NodeSamplerInput(None, i.node, None, "paper") for i in inputs]
    forward = [sampler.sample_from_nodes(i) for i in inputs]
    backward = [sampler.sample_from_nodes(i) for i in reversed(inputs)][::-1]
    for a, b in zip(forward, backward, strict=True):
        for name in ("node", "row", "col", "batch"):
            left, right = getattr(a, name), getattr(b, name)
            assert all(torch.equal(left[key], right[key]) for key in left), name
        assert a.num_sampled_nodes == b.num_sampled_nodes


def test_pyg_sampling_options_with_nexagras_values_are_accepted():
    from torch_geometric.sampler.base import SubgraphType

    accepted = random_loader(
        disjoint=True,
        temporal_strategy="last",
        replace=False,
        subgraph_type=SubgraphType.directional,
        directed=True,
        weight_attr=None,
        is_sorted=False,
    )
    assert_same_batches(accepted, random_loader())


@pytest.mark.parametrize(
    "option, message",
    [
        (dict(disjoint=False), "disjoint=False is not supported: batches are always disjoint"),
        (dict(temporal_strategy="uniform"), "'uniform' is not supported"),
        (dict(replace=True), "replace=True is not supported"),
        (dict(subgraph_type="induced"), "subgraph_type='induced' is not supported"),
        (dict(weight_attr="w"), "weighted sampling is not supported"),
    ],
    ids=["shared batches", "uniform in time", "replacement", "induced", "weights"],
)
def test_pyg_sampling_options_nexagra_does_not_have_are_refused(option, message):
    with pytest.raises(ValueError, match=message):
        random_loader(**option)


HUGE = 2**63


@pytest.mark.parametrize(
    "first, second",
    [(HUGE, None), (HUGE - 1, None), (-HUGE - 1, None), (10**5000, -(10**5000)), (HUGE, 0)],
    ids=["2**63", "2**63 - 1, then + 1", "-2**63 - 1", "5000 digits", "2**63, then 0"],
)
def test_epochs_beyond_int64_behave_alike_with_persistent_workers(first, second, stop_workers):
    """Any Python int is an epoch, set or reached by the automatic + 1, with and without
    workers that outlive the epoch; equal epochs draw alike, different ones differently."""
    without = random_loader(shuffle=True)
    workers = random_loader(shuffle=True, num_workers=2, persistent_workers=True)
    stop_workers.append(workers)
    runs = []
    for loader in (without, workers):
        loader.set_epoch(first)
        epochs, batches = [], []
        for _ in range(2):
            batches.append([b["author"].n_id.tolist() for b in loader])
            epochs.append(loader.epoch)
        if second is not None:
            loader.set_epoch(second)
            batches.append([b["author"].n_id.tolist() for b in loader])
            epochs.append(loader.epoch)
        runs.append((epochs, batches))
    assert runs[0] == runs[1]
    epochs, batches = runs[0]
    assert epochs[:2] == [first, first + 1]
    assert batches[0] != batches[1]
    if second == 0:
        fresh = random_loader(shuffle=True)
        assert batches[2] == [b["author"].n_id.tolist() for b in fresh]


@pytest.mark.parametrize("seed", [10**5000, -(10**6000)], ids=["5000 digits", "negative"])
def test_seeds_of_any_size_draw_reproducibly(seed):
    first = [b["author"].n_id.tolist() for b in random_loader(seed=seed, shuffle=True)]
    assert first == [b["author"].n_id.tolist() for b in random_loader(seed=seed, shuffle=True)]
    assert first != [b["author"].n_id.tolist() for b in random_loader(seed=seed + 1)]
