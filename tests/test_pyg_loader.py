"""The loader as PyG code uses it: the same batches however they are loaded (workers,
threads, prefetching), epochs and reproducibility (``seed`` or torch's generators), input
node forms, PyG's rejections, prefetching's own contract, pickling."""

import gc
import inspect
import json
import os
import pickle
import re
import subprocess
import sys
import textwrap
import threading
from pathlib import Path

import numpy as np
import pytest
import torch
from torch_geometric.data import Data
from torch_geometric.loader import NodeLoader
from torch_geometric.loader.utils import get_input_nodes
from torch_geometric.sampler import BaseSampler, NodeSamplerInput

import nexagra_pyg
from nexagra_pyg.prefetch import Prefetcher
from tests.test_pyg_batches import CITES, WRITES, WRITTEN_BY, small_graph


def store_items(store):
    return {key: value for key, value in store.items()}


def without_node_count(items):
    """A graph's explicit node count becomes the batch's (as PyG does); an opened graph sets
    one where its source had none, which is no difference in the batch."""
    if "num_nodes" in items and "n_id" in items:
        assert items.pop("num_nodes") == items["n_id"].numel()
    return items


def assert_same_batch(a, b):
    assert type(a) is type(b)
    assert len(a.stores) == len(b.stores)
    for left, right in zip(a.stores, b.stores, strict=True):
        left, right = without_node_count(store_items(left)), without_node_count(store_items(right))
        assert left.keys() == right.keys()
        for name, value in left.items():
            if isinstance(value, torch.Tensor):
                assert value.dtype == right[name].dtype, name
                assert torch.equal(value, right[name]), name
            else:
                assert value == right[name], name


def assert_same_batches(first, second):
    first, second = list(first), list(second)
    assert len(first) == len(second)
    for a, b in zip(first, second, strict=True):
        assert_same_batch(a, b)


@pytest.fixture
def stop_workers():
    """Stops, at the test's end, the persistent workers of PyG's own loaders put in the list.
    Such a loader is part of a reference cycle (its collate function is its own method); when
    the garbage collector frees it, the queues that would tell its workers to stop are closed
    first, and every worker takes 5 s to time out. Dropping the iterator stops them at once.
    """
    loaders = []
    yield loaders
    for loader in loaders:
        loader._iterator = None


def homogeneous_graph(seed=0, num_nodes=30, num_edges=160):
    gen = torch.Generator().manual_seed(seed)
    return Data(
        x=torch.randn(num_nodes, 3, generator=gen),
        y=torch.arange(num_nodes),
        time=torch.randint(0, 8, (num_nodes,), generator=gen),
        edge_index=torch.randint(0, num_nodes, (2, num_edges), generator=gen),
        edge_attr=torch.randn(num_edges, 2, generator=gen),
        edge_weight=torch.rand(num_edges, generator=gen),
    )


def with_edge_attributes(data):
    gen = torch.Generator().manual_seed(1)
    for edge_type in data.edge_types:
        count = data[edge_type].num_edges
        data[edge_type].edge_attr = torch.randn(count, 2, generator=gen)
        data[edge_type].stamp = torch.arange(count) * 10
    return data


def random_loader(data=None, **kwargs):
    """Uniform random fan-out (no times): the draws matter."""
    options = dict(num_neighbors=[3, 2], input_nodes="paper", batch_size=3, seed=11)
    options.update(kwargs)
    if data is None:
        data = with_edge_attributes(small_graph())
    return nexagra_pyg.NeighborLoader(data, **options)


MODES = {
    "random": dict(),
    "random, disjoint": dict(disjoint=True),
    "latest-k": dict(time_attr="time", temporal_strategy="last"),
    "uniform in time": dict(time_attr="time"),
    "replacement": dict(replace=True),
}
WAYS = {
    "prefetch": dict(prefetch=True),
    "8 threads": dict(num_threads=8),
    "2 workers": dict(num_workers=2),
    "2 workers, filter in main": dict(num_workers=2, filter_per_worker=False),
    "2 persistent workers": dict(num_workers=2, persistent_workers=True),
}


@pytest.mark.parametrize("seed", [11, None], ids=["seed", "torch.manual_seed"])
@pytest.mark.parametrize("way", list(WAYS.values()), ids=list(WAYS))
@pytest.mark.parametrize("kind", ["HeteroData", "Data"])
def test_batches_do_not_depend_on_how_they_are_loaded(kind, way, seed):
    data = with_edge_attributes(small_graph()) if kind == "HeteroData" else homogeneous_graph()
    base = dict(num_neighbors=[3, 2], batch_size=4, shuffle=True, seed=seed)
    if kind == "HeteroData":
        base["input_nodes"] = "paper"
    plain = nexagra_pyg.NeighborLoader(data, prefetch=False, **base)
    other = nexagra_pyg.NeighborLoader(data, **base, **way)
    for epoch in (None, 5, None):  # the first, one set, the one after it
        runs = []
        for loader in (plain, other):
            if epoch is not None:
                loader.set_epoch(epoch)
            torch.manual_seed(3)
            runs.append(list(loader))
        assert_same_batches(*runs)
    assert plain.epoch == other.epoch == 6


def store_pairs(batch, data):
    """(batch store, graph store, source store name, destination store name) per store."""
    if isinstance(data, Data):
        return [(batch._store, data._store, None, None)]
    pairs = [(batch[t], data[t], None, None) for t in data.node_types]
    return pairs + [(batch[t], data[t], t[0], t[2]) for t in data.edge_types]


def check_rows(batch, data):
    """Every node and edge attribute is the graph's rows at n_id / e_id; every edge joins
    the nodes its e_id names. Returns the number of edges."""
    edges = 0
    for store, source, src_type, dst_type in store_pairs(batch, data):
        for name, value in source.items():
            if name in ("edge_index", "num_nodes"):
                continue
            if source.is_node_attr(name):
                assert store.n_id.dtype == torch.int64
                assert torch.equal(store[name], value[store.n_id]), name
            elif source.is_edge_attr(name):
                assert store.e_id.dtype == torch.int64
                assert torch.equal(store[name], value[store.e_id]), name
        if "e_id" in store:
            src_ids = (batch if src_type is None else batch[src_type]).n_id
            dst_ids = (batch if dst_type is None else batch[dst_type]).n_id
            src, dst = store.edge_index
            assert torch.equal(source.edge_index[0, store.e_id], src_ids[src])
            assert torch.equal(source.edge_index[1, store.e_id], dst_ids[dst])
            edges += store.e_id.numel()
    return edges


@pytest.mark.parametrize("mode", list(MODES.values()), ids=list(MODES))
@pytest.mark.parametrize("kind", ["HeteroData", "Data"])
def test_edge_and_node_attributes_are_the_rows_at_their_ids(kind, mode):
    if kind == "HeteroData":
        data, extra = with_edge_attributes(small_graph()), dict(input_nodes="paper")
    else:
        data, extra = homogeneous_graph(), {}
    loader = nexagra_pyg.NeighborLoader(data, [3, 2], batch_size=5, seed=2, **mode, **extra)
    assert sum(check_rows(batch, data) for batch in loader) > 0


def test_batches_are_pygs_node_loader_batches_over_the_same_sampler():
    data = with_edge_attributes(small_graph())
    sampler = nexagra_pyg.NeighborSampler(data, [3, 2], seed=5)
    node_loader = NodeLoader(data, node_sampler=sampler, input_nodes="paper", batch_size=4)
    loader = nexagra_pyg.NeighborLoader(data, [3, 2], input_nodes="paper", seed=5, batch_size=4)
    loader.set_epoch(0)
    ours = list(loader)
    sampler.set_epoch(0)
    assert_same_batches(node_loader, ours)


def short_mask():
    mask = torch.zeros(9, dtype=torch.bool)
    mask[[1, 4, 8]] = True
    return mask


PYG_INPUT_FORMS = {
    "mask shorter than the type": lambda: ("paper", short_mask()),
    "mask longer than the type": lambda: ("paper", torch.cat([short_mask(), torch.zeros(9) > 0])),
    "numpy ids": lambda: ("paper", np.array([3, 0, 7])),
    "numpy booleans (ids 0 and 1, as PyG reads them)": lambda: ("paper", np.array([True, False])),
    "list of floats": lambda: ("paper", [2.0, 5.0]),
    "int32 ids": lambda: ("paper", torch.tensor([6, 2, 2], dtype=torch.int32)),
    "uint8 ids": lambda: ("paper", torch.tensor([13, 1], dtype=torch.uint8)),
    "non-contiguous ids": lambda: ("paper", torch.arange(14).view(7, 2)[:, 1]),
    "list pair": lambda: ["paper", torch.tensor([0, 3])],
    "pair with None": lambda: ("paper", None),
}


@pytest.mark.parametrize("form", list(PYG_INPUT_FORMS.values()), ids=list(PYG_INPUT_FORMS))
def test_input_node_forms_pyg_reads_give_its_batches(form):
    data = with_edge_attributes(small_graph())
    sampler = nexagra_pyg.NeighborSampler(data, [3, 2], seed=5)
    node_loader = NodeLoader(data, node_sampler=sampler, input_nodes=form(), batch_size=2)
    loader = nexagra_pyg.NeighborLoader(
        data, [3, 2], input_nodes=form(), seed=5, batch_size=2, prefetch=False
    )
    loader.set_epoch(0)
    ours = list(loader)
    sampler.set_epoch(0)
    assert_same_batches(node_loader, ours)


@pytest.mark.parametrize("shuffle", [False, True])
def test_without_a_seed_torch_manual_seed_repeats_the_batches(shuffle):
    def run(manual_seed, **kwargs):
        torch.manual_seed(manual_seed)
        loader = random_loader(seed=None, shuffle=shuffle, **kwargs)
        return [[b["author"].n_id.tolist(), b["paper"].n_id.tolist()] for b in loader]

    first = run(0)
    assert run(0) == first
    assert run(0, num_workers=2) == first
    assert run(1) != first


def test_a_generator_orders_the_seeds_and_a_seed_overrides_torchs_generators():
    def order(**kwargs):
        loader = random_loader(shuffle=True, batch_size=14, **kwargs)
        return next(iter(loader))["paper"].n_id[:14].tolist()

    torch.manual_seed(0)
    given = order(seed=None, generator=torch.Generator().manual_seed(4))
    torch.manual_seed(1)
    assert order(seed=None, generator=torch.Generator().manual_seed(4)) == given
    assert order(seed=None, generator=torch.Generator().manual_seed(5)) != given
    torch.manual_seed(0)
    seeded = [b["author"].n_id.tolist() for b in random_loader(seed=3, shuffle=True)]
    torch.manual_seed(1)
    assert [b["author"].n_id.tolist() for b in random_loader(seed=3, shuffle=True)] == seeded


def test_epochs_advance_by_themselves_and_set_epoch_replays_them():
    loader = random_loader(shuffle=True)
    assert loader.epoch == 0
    first, second = list(loader), list(loader)
    assert loader.epoch == 1
    assert any(
        a["paper"].n_id.tolist() != b["paper"].n_id.tolist()
        for a, b in zip(first, second, strict=True)
    )
    replay = random_loader(shuffle=True)
    replay.set_epoch(1)
    assert replay.epoch == 1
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


HUGE = 2**63


@pytest.mark.parametrize("way", [dict(prefetch=False), *WAYS.values()], ids=["plain", *WAYS])
def test_an_iteration_keeps_the_loader_nobody_else_holds(way):
    """The loader's functions in its iterator hold it weakly; the iteration holds it."""
    held = random_loader()
    batches = []
    for batch in random_loader(**way):
        gc.collect()
        batches.append(batch)
    assert_same_batches(batches, held)


@pytest.mark.parametrize(
    "first, second",
    [(HUGE, None), (-HUGE - 1, None), (10**5000, -(10**5000)), (HUGE, 0)],
    ids=["2**63", "-2**63 - 1", "5000 digits", "2**63, then 0"],
)
def test_epochs_beyond_int64_behave_alike_with_persistent_workers(first, second):
    """Any Python int is an epoch, set or reached by the automatic + 1, with and without
    workers that outlive the epoch; equal epochs draw alike, different ones differently."""
    without = random_loader(shuffle=True)
    workers = random_loader(shuffle=True, num_workers=2, persistent_workers=True)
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
        data, num_neighbors, time_attr=time_attr, seed=4, disjoint=True, temporal_strategy="last"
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


def test_input_node_forms_give_pygs_input_ids():
    ids = torch.tensor([1, 4, 5, 9, 13])
    mask = torch.zeros(14, dtype=torch.bool)
    mask[ids] = True
    by_ids = list(random_loader(input_nodes=("paper", ids)))
    by_list = list(random_loader(input_nodes=("paper", ids.tolist())))
    by_mask = list(random_loader(input_nodes=("paper", mask)))
    with_input_id = list(
        random_loader(input_nodes=("paper", ids), input_id=torch.tensor([7, 6, 5, 4, 3]))
    )
    # As in PyG: input_id holds positions in the ids, or (PyG 2.5 on) the node ids a mask
    # selects; older PyG gives positions for a mask too.
    masks_give_ids = "input_id" in inspect.signature(get_input_nodes).parameters
    mask_ids = [[1, 4, 5], [9, 13]] if masks_give_ids else [[0, 1, 2], [3, 4]]
    assert [b["paper"].input_id.tolist() for b in by_ids] == [[0, 1, 2], [3, 4]]
    assert [b["paper"].input_id.tolist() for b in by_mask] == mask_ids
    assert [b["paper"].input_id.tolist() for b in with_input_id] == [[7, 6, 5], [4, 3]]
    for batch in by_ids + by_list + by_mask + with_input_id:
        del batch["paper"].input_id
    assert_same_batches(by_ids, by_mask)
    assert_same_batches(by_ids, by_list)
    everything = [
        random_loader(input_nodes=form, batch_size=14) for form in ("paper", ("paper", None))
    ]
    for loader in everything:
        assert next(iter(loader))["paper"].n_id[:14].tolist() == list(range(14))
    data = homogeneous_graph()
    for form, expected in [(None, list(range(30))), (torch.tensor([3, 8]), [3, 8])]:
        (batch,) = list(nexagra_pyg.NeighborLoader(data, [2], input_nodes=form, batch_size=30))
        assert batch.n_id[: batch.batch_size].tolist() == expected


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        (
            dict(input_time=torch.zeros(14, dtype=torch.int64)),
            ValueError,
            "'input_time' is set while 'time_attr' is not set",
        ),
        (dict(input_nodes=None), ValueError, "input_nodes of a HeteroData must be"),
        (dict(input_nodes="venue"), KeyError, "'venue', which is not a node type"),
        (
            dict(input_nodes=("paper", torch.tensor([1, 14]))),
            IndexError,
            "input node id 14 is outside node type 'paper', which has 14 nodes",
        ),
        (
            dict(input_nodes=("paper", torch.ones(15, dtype=torch.bool))),
            IndexError,
            "input node id 14 is outside node type 'paper', which has 14 nodes",
        ),
        (
            dict(input_nodes=("paper", torch.ones(2, 7, dtype=torch.bool))),
            ValueError,
            r"mask of 'paper' has shape \(2, 7\), expected a 1-D mask \(14,\)",
        ),
        (
            dict(input_nodes=("paper", torch.tensor([1, 2, 3])), input_id=torch.tensor([0, 1])),
            ValueError,
            "input_id has 2 entries for 3 input nodes",
        ),
        (
            dict(time_attr="time", input_time=torch.zeros(3, dtype=torch.int64)),
            ValueError,
            "input_time has 3 entries for 14 input nodes",
        ),
        (
            dict(shuffle=True, sampler=list(range(14))),
            ValueError,
            "sampler option is mutually exclusive with shuffle",
        ),
        (dict(num_threads=0), ValueError, "num_threads must be"),
        (dict(seed=1.5), TypeError, "seed must be an integer"),
    ],
    ids=[
        "input_time without time_attr",
        "no input type",
        "unknown input type",
        "id out of range",
        "mask selecting past the type",
        "mask of two dimensions",
        "input_id of the wrong length",
        "input_time of the wrong length",
        "shuffle and a sampler",
        "no threads",
        "fractional seed",
    ],
)
def test_bad_arguments_are_refused_naming_them(kwargs, error, message):
    with pytest.raises(error, match=message):
        random_loader(**kwargs)


def test_a_data_takes_no_node_type_name():
    with pytest.raises(TypeError, match="input_nodes of a Data"):
        nexagra_pyg.NeighborLoader(homogeneous_graph(), [2], input_nodes="paper")


def test_set_epoch_takes_integers_only():
    loader = random_loader()
    with pytest.raises(TypeError, match="epoch must be an integer"):
        loader.set_epoch(1.0)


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


def prefetch_threads():
    return [t for t in threading.enumerate() if t.name == "nexagra_prefetch"]


def test_prefetching_stops_its_thread_when_the_loop_is_left_early():
    loader = random_loader(prefetch=True)
    for index, _ in enumerate(loader):
        assert len(prefetch_threads()) == 1
        if index == 1:
            break
    gc.collect()
    assert prefetch_threads() == []
    assert len(list(loader)) == len(list(loader)) == 5  # twice, each to its end
    assert prefetch_threads() == []


def test_a_new_iteration_stops_the_previous_prefetching_one():
    loader = random_loader(prefetch=True)
    first = iter(loader)
    next(first)
    second = iter(loader)
    assert len(prefetch_threads()) == 1
    assert len(list(second)) == 5
    assert list(first) == []


def test_an_exception_reaches_the_caller_at_its_batch():
    calls = []

    def fail_at_the_third(batch):
        calls.append(None)
        if len(calls) == 3:
            raise ArithmeticError("the third batch")
        return batch

    for prefetch in (False, True):
        calls.clear()
        got = []
        iterator = iter(random_loader(transform=fail_at_the_third, prefetch=prefetch))
        while True:
            try:
                got.append(next(iterator)["paper"].batch_size)
            except ArithmeticError as error:
                got.append(str(error))
            except StopIteration:
                break
        assert got == [3, 3, "the third batch", 3, 2], prefetch


def link_loader(**kwargs):
    data = homogeneous_graph()
    return nexagra_pyg.LinkNeighborLoader(
        data,
        [3, 2],
        edge_label_index=data.edge_index[:, :14],
        neg_sampling_ratio=1.0,
        batch_size=3,
        shuffle=True,
        **kwargs,
    )


@pytest.mark.parametrize("filter_per_worker", [True, False])
@pytest.mark.parametrize("callback", ["transform", "transform_sampler_output"])
@pytest.mark.parametrize("make", [random_loader, link_loader], ids=["nodes", "links"])
def test_callbacks_run_on_the_consuming_thread_in_batch_order(make, callback, filter_per_worker):
    """A callback drawing from torch's global generator draws, with prefetching, what it
    draws without: in batch order, between the training loop's own draws."""

    def run(prefetch):
        draws, threads = [], []

        def draw(value):
            threads.append(threading.get_ident())
            draws.append(float(torch.rand(())))
            return value

        loader = make(
            **{callback: draw},
            prefetch=prefetch,
            filter_per_worker=filter_per_worker,
            seed=None,
        )
        torch.manual_seed(4)
        batches, steps = [], []
        for batch in loader:
            batches.append(batch)
            steps.append(float(torch.rand(())))  # the training step's draw
        assert set(threads) == {threading.get_ident()}
        return batches, draws, steps

    plain, ahead = run(False), run(True)
    assert_same_batches(plain[0], ahead[0])
    assert plain[1:] == ahead[1:]


class DelegatingSampler(BaseSampler):
    """A sampler of the user's own class (which might draw from torch's generators)."""

    def __init__(self, inner):
        self.inner = inner

    def sample_from_nodes(self, inputs, **kwargs):
        return self.inner.sample_from_nodes(inputs, **kwargs)

    def sample_from_edges(self, inputs, neg_sampling=None):
        return self.inner.sample_from_edges(inputs, neg_sampling)

    @property
    def edge_permutation(self):
        return self.inner.edge_permutation


@pytest.mark.parametrize("prefetch, expected", [(None, False), (True, True), (False, False)])
def test_a_sampler_of_another_class_prefetches_only_when_asked(prefetch, expected):
    data = with_edge_attributes(small_graph())
    inner = nexagra_pyg.NeighborSampler(data, [3, 2], seed=11)
    loader = random_loader(data, neighbor_sampler=DelegatingSampler(inner), prefetch=prefetch)
    iterator = iter(loader)
    assert isinstance(iterator, Prefetcher) == expected
    inner.set_epoch(0)
    assert_same_batches(iterator, random_loader(data, prefetch=False))


def test_a_prefetcher_keeps_the_order_and_the_length():
    prefetcher = Prefetcher(iter(range(50)), depth=3)
    assert list(prefetcher) == list(range(50))
    assert not prefetcher.running
    assert len(random_loader(prefetch=True).__iter__()) == 5


def test_a_pickled_sampler_draws_the_same():
    data = small_graph()
    sampler = nexagra_pyg.NeighborSampler(data, [3, 2], seed=9)
    copy = pickle.loads(pickle.dumps(sampler))
    copy.set_epoch(0)
    assert_same_batches(
        NodeLoader(data, node_sampler=sampler, input_nodes="paper", batch_size=5),
        NodeLoader(data, node_sampler=copy, input_nodes="paper", batch_size=5),
    )


def test_loaders_hold_no_file_descriptors():
    data = small_graph()
    graph = nexagra_pyg.convert(data)
    before = len(os.listdir("/proc/self/fd"))
    samplers = [nexagra_pyg.NeighborSampler(graph, [2]) for _ in range(50)]
    loaders = [random_loader(data, shuffle=True) for _ in range(20)]
    for loader in loaders:
        list(loader)
    assert len(os.listdir("/proc/self/fd")) <= before + 2
    del samplers


def test_an_opened_graph_loads_as_the_graph_it_was_saved_from(tmp_path):
    """The same nodes and edges; e_id names the opened graph's own edge order."""
    data = small_graph()
    nexagra_pyg.save_graph(data, tmp_path / "graph", time_attr="time")
    opened = nexagra_pyg.open_graph(tmp_path / "graph")
    options = dict(time_attr="time", temporal_strategy="last", disjoint=True, batch_size=4)
    ours = list(random_loader(opened, **options))
    theirs = list(random_loader(data, **options))
    for a, b in zip(ours, theirs, strict=True):
        check_rows(a, opened)
        for key in (*a.node_types, *a.edge_types):
            for name in ("n_id", "edge_index", "x", "batch"):
                if name in b[key]:
                    assert torch.equal(a[key][name], b[key][name]), (key, name)


def test_sampler_inputs_from_loader_positions_are_pygs():
    """NodeSamplerInput indexing is PyG's: a loader's batch asks the sampler for the seeds
    at its positions, with their times and input ids."""
    loader = random_loader(time_attr="time", input_time=torch.arange(14) % 5)
    inputs = loader.input_data[torch.tensor([2, 0])]
    assert isinstance(inputs, NodeSamplerInput)
    assert inputs.node.tolist() == [2, 0] and inputs.time.tolist() == [2, 0]
    batch = loader([2, 0])
    assert batch["paper"].seed_time.tolist() == [2, 0]
    assert batch[WRITES].e_id.dtype == batch[CITES].e_id.dtype == torch.int64


def test_a_batch_from_a_worker_arrives_in_one_buffer():
    loader = random_loader(num_workers=2)
    batches = list(loader)
    assert_same_batches(batches, random_loader())
    for batch in batches:
        tensors = [v for s in batch.stores for v in s.values() if isinstance(v, torch.Tensor)]
        assert len(tensors) > 20
        assert len({t.untyped_storage().data_ptr() for t in tensors}) == 1


PERSISTENT_SHUTDOWN = """
import gc
import json
import multiprocessing
import sys
import time
import weakref

import nexagra_pyg
from tests.test_pyg_loader import homogeneous_graph

KINDS = {
    "node": lambda data, **kw: nexagra_pyg.NeighborLoader(data, [3, 2], **kw),
    "link": lambda data, **kw: nexagra_pyg.LinkNeighborLoader(
        data, [3, 2], edge_label_index=data.edge_index[:, :40], **kw
    ),
}


def use(kind, filter_per_worker):
    loader = KINDS[kind](
        homogeneous_graph(), batch_size=4, num_workers=2, persistent_workers=True,
        filter_per_worker=filter_per_worker,
    )
    for _ in range(2):  # the second epoch reuses the workers
        assert list(loader)
    return loader


def in_child():
    use("node", True)  # dropped on return
    gc.collect()  # as a collection at any later allocation would
    sys.exit(0)


gc.disable()
report = {}
for kind in KINDS:
    for filter_per_worker in (True, False):
        loader = use(kind, filter_per_worker)
        ref = weakref.ref(loader)
        start = time.monotonic()
        del loader
        freed = ref() is None
        gc.collect()
        report[f"{kind}, filter_per_worker={filter_per_worker}"] = (
            freed, time.monotonic() - start
        )
child = multiprocessing.get_context("fork").Process(target=in_child)
start = time.monotonic()
child.start()  # forked: nothing to import
child.join()
report["child that used one"] = (child.exitcode == 0, time.monotonic() - start)
print(json.dumps(report))
"""


def test_persistent_workers_stop_at_once_when_the_loader_goes():
    """A loader with persistent workers, and a process that used one, end without torch's 5 s
    timeout per worker: the loader is no reference cycle, so dropping it stops the workers
    through queues still open. Run apart, so that a hang cannot stall the suite."""
    child = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(PERSISTENT_SHUTDOWN)],
        cwd=Path(__file__).resolve().parent.parent,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert child.returncode == 0, child.stderr
    report = json.loads(child.stdout)
    assert len(report) == 5
    for case, (ok, seconds) in report.items():
        assert ok, case  # freed without the garbage collector; the child ended well
        assert seconds < 4, (case, seconds)  # 10 s when the workers time out


@pytest.mark.parametrize(
    "index, converted",
    [
        ([3, 0, 2], True),
        ([7], True),
        ([2**40, 5], True),
        ([True, 2], True),
        ([], False),  # left to PyG, as everything below
        ([1.0, 2.0], False),
        ([[0, 1], [2, 3]], False),
        (torch.tensor([2, 1]), False),
    ],
)
def test_positions_become_the_tensor_pyg_makes(index, converted):
    """The positions of a batch reach PyG's sampler input as the int64 tensor PyG would make
    of them, or as they are, for PyG to convert."""
    from nexagra_pyg.epochs import positions_tensor

    ours = positions_tensor(index)
    if not converted:
        assert ours is index
        return
    assert isinstance(ours, torch.Tensor) and ours.dtype == torch.int64
    assert torch.equal(ours, torch.tensor(index, dtype=torch.long))
    inputs = NodeSamplerInput(None, torch.arange(10) * 3)
    if max(index) < 10:
        assert torch.equal(inputs[ours].node, inputs[index].node)


@pytest.mark.parametrize("input_id", [False, True], ids=["positions", "input ids"])
@pytest.mark.parametrize("timed", [False, True], ids=["untimed", "timed"])
@pytest.mark.parametrize(
    "index",
    [
        torch.tensor([3, 0, 2, 2]),
        torch.tensor([], dtype=torch.int64),
        torch.tensor([-1, 4]),  # counted from the end, as indexing does
        torch.tensor([3, 0], dtype=torch.int32),
        [5, 1],
        torch.tensor([True] + [False] * 9),
    ],
)
def test_batch_inputs_are_pygs_slices(index, timed, input_id):
    from nexagra_pyg.loader import node_inputs

    inputs = NodeSamplerInput(
        torch.arange(10) + 100 if input_id else None,
        torch.arange(10) * 3,
        torch.arange(10) * 7 if timed else None,
        "paper",
    )
    ours, pygs = node_inputs(inputs, index), inputs[index]
    assert type(ours) is type(pygs) and ours.input_type == "paper"
    for name in ("input_id", "node", "time"):
        left, right = getattr(ours, name), getattr(pygs, name)
        assert (left is None) == (right is None), name
        if left is not None:
            assert left.dtype == right.dtype and torch.equal(left, right), name


def test_batch_inputs_outside_the_inputs_raise_pygs_index_error():
    from nexagra_pyg.loader import node_inputs

    inputs = NodeSamplerInput(None, torch.arange(10))
    with pytest.raises(IndexError) as pygs:
        inputs[torch.tensor([2, 10])]
    with pytest.raises(IndexError, match=re.escape(str(pygs.value))):
        node_inputs(inputs, torch.tensor([2, 10]))


def _same_inputs(ours, expected):
    assert type(ours) is NodeSamplerInput and ours.input_type == expected.input_type
    for name in ("input_id", "node", "time"):
        left, right = getattr(ours, name), getattr(expected, name)
        assert (left is None) == (right is None), name
        if left is not None:
            assert left.dtype == right.dtype and torch.equal(left, right), name


@pytest.mark.parametrize("input_id", [False, True], ids=["positions", "input ids"])
@pytest.mark.parametrize("timed", [False, True], ids=["untimed", "timed"])
def test_inputs_laid_out_in_the_epoch_order_are_the_gathered_ones(timed, input_id):
    """Runs of the order take their slice; any other positions are declined (and the
    run after them still found); a batch's tensors own their values."""
    from nexagra_pyg.epoch_inputs import EpochInputs

    inputs = NodeSamplerInput(
        torch.arange(11) + 100 if input_id else None,
        torch.arange(11) * 3,
        torch.arange(11) * 7 if timed else None,
        "paper",
    )
    positions = torch.randperm(11, generator=torch.Generator().manual_seed(1))
    order = positions.tolist()
    assert EpochInputs.fits(inputs, positions)
    laid_out = EpochInputs(order, positions, inputs)
    runs = [order[0:4], order[4:8], order[8:]]
    steps = [(runs[0], True), (runs[1], True), (runs[2][::-1], False), (runs[2], True)]
    for index, found in steps + [(runs[0], True)]:  # then the first run again
        taken = laid_out.take([int(str(i)) for i in index])  # equal ints, other objects
        if not found:
            assert taken is None
            continue
        _same_inputs(taken, inputs[torch.tensor(index)])
        taken.node.add_(1000)  # the next batches keep their values
    assert laid_out.take(torch.tensor(runs[1])) is None
    assert laid_out.take([order[5], order[4]]) is None


@pytest.mark.parametrize(
    "inputs",
    [
        NodeSamplerInput(None, torch.arange(6, dtype=torch.int32)),
        NodeSamplerInput(None, torch.arange(6), torch.arange(6, dtype=torch.int32)),
        NodeSamplerInput(torch.arange(6).float(), torch.arange(6)),
        NodeSamplerInput(None, torch.arange(5)),
    ],
    ids=["int32 nodes", "int32 times", "float input ids", "other length"],
)
def test_inputs_of_other_dtypes_are_gathered_per_batch(inputs):
    from nexagra_pyg.epoch_inputs import EpochInputs

    assert not EpochInputs.fits(inputs, torch.randperm(6))


@pytest.mark.parametrize("input_time", [None, "int64", "int32"])
def test_a_shuffled_epochs_batches_take_the_inputs_pyg_gathers(input_time):
    data = small_graph()
    count = data["paper"].num_nodes
    times = None
    if input_time is not None:
        times = (torch.arange(count) * 5).to(getattr(torch, input_time))
    loader = nexagra_pyg.NeighborLoader(
        data,
        num_neighbors=[2],
        input_nodes="paper",
        input_time=times,
        time_attr=None if times is None else "time",
        batch_size=3,
        shuffle=True,
        seed=4,
        prefetch=False,
    )
    for _ in range(2):  # two epochs, two orders
        loader._epochs.begin()
        assert (loader._laid_out_inputs() is None) == (input_time == "int32")
        for index in loader.batch_sampler:
            expected = loader.input_data[torch.tensor(index)]
            _same_inputs(loader._batch_inputs([int(i) for i in index]), expected)


def _fewer_neighbors(loader):
    loader.node_sampler.num_neighbors = [1, 1]  # drawn at random: a seed of its own


def _next_epoch_key(loader):
    loader.node_sampler.set_epoch(7)


@pytest.mark.parametrize("change", [None, _fewer_neighbors, _next_epoch_key])
@pytest.mark.parametrize("num_neighbors", [[-1, -1], [2, 2]], ids=["all", "random"])
def test_inputs_made_ahead_are_those_of_the_batch_that_takes_them(
    monkeypatch, num_neighbors, change
):
    """On more than one thread a batch makes the next one's inputs and seeds while its rows
    are copied: the next batch is the one made without them, also when the sampler's
    settings or epoch change in between."""
    monkeypatch.setattr(nexagra_pyg.batch, "_THREADED_BYTES", 0)
    data = small_graph()
    made = {}
    for threads in (1, 3):
        loader = nexagra_pyg.NeighborLoader(
            data,
            num_neighbors=num_neighbors,
            input_nodes="paper",
            batch_size=4,
            shuffle=True,
            seed=5,
            num_threads=threads,
            filter_per_worker=False,
        )
        loader._epochs.begin()
        runs = list(loader.batch_sampler)
        first = loader.filter_fn(loader.collate_fn(runs[0]))  # makes the second's ahead
        if change is not None:
            change(loader)
        made[threads] = [first] + [loader.filter_fn(loader.collate_fn(i)) for i in runs[1:3]]
    for ours, one_thread in zip(made[3], made[1], strict=True):
        assert_same_batch(ours, one_thread)
