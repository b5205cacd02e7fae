"""Results depend only on the constructor's arguments and the sequence of calls: one
random stream per sampler, continued across calls, and failed calls leave nothing but
the draws they made."""

import numpy as np
import pytest

import nexagra
from tests.helpers.reference_sampler import ReferenceSampler

WRITES = "author__writes__paper"
CITES = "paper__cites__paper"
BAD = "paper__bad__paper"


def arr(values):
    return np.array(values, dtype=np.int64)


def ordered(result):
    return [[(key, value.tolist()) for key, value in d.items()] for d in result]


# Papers 0..5 with times 100, 90, 80, 70, 60, 50; authors have no times, so writes is
# sampled at random even with seed times. Every paper has five authors.
# cites: p0 <- p2, p1; p1 <- p4, p3; p2 <- p5 (columns in time order).
# bad: p1 <- p0, p5, out of time order (100 before 50).
GRAPH = dict(
    node_types=["paper", "author"],
    edge_types=[
        ("author", "writes", "paper"),
        ("paper", "cites", "paper"),
        ("paper", "bad", "paper"),
    ],
    colptr={
        WRITES: arr([0, 5, 10, 15, 20, 25, 30]),
        CITES: arr([0, 2, 4, 5, 5, 5, 5]),
        BAD: arr([0, 0, 2, 2, 2, 2, 2]),
    },
    row={
        WRITES: arr(np.arange(30) % 17),
        CITES: arr([2, 1, 4, 3, 5]),
        BAD: arr([0, 5]),
    },
    node_time={"paper": arr([100, 90, 80, 70, 60, 50])},
)

# Two hops: random picks along writes in both hops, timed windows along cites.
GOOD = ({WRITES: arr([2, 2]), BAD: arr([0, 0])}, {CITES: [[None, 0], [None, 0]]})
NEXT = ({WRITES: arr([2]), BAD: arr([0])}, {CITES: [[None, 0]]}, "paper", arr([0, 1, 2]), arr([]))


def call(request, seeds=(0, 3)):
    return (*request, "paper", arr(list(seeds)), arr([200] * len(seeds)))


@pytest.fixture
def samplers():
    return nexagra.NeighborSampler(**GRAPH), nexagra.NeighborSampler(**GRAPH)


def test_equal_arguments_give_equal_results(samplers):
    first, second = samplers
    sequence = [call(GOOD), NEXT, call(GOOD, seeds=(5, 5, 1)), NEXT]
    for request in sequence:
        assert ordered(first.sample(*request)) == ordered(second.sample(*request))


def test_default_seed_is_123():
    explicit = nexagra.NeighborSampler(**GRAPH, seed=123)
    default = nexagra.NeighborSampler(**GRAPH)
    for _ in range(2):
        assert ordered(default.sample(*NEXT)) == ordered(explicit.sample(*NEXT))


@pytest.mark.parametrize("seed", [0, 7, -1, 2**31 - 1, -(2**31)])
def test_stream_continues_across_calls(seed):
    sampler = nexagra.NeighborSampler(**GRAPH, seed=seed)
    reference = ReferenceSampler(**GRAPH, seed=seed)
    fresh = nexagra.NeighborSampler(**GRAPH, seed=seed)
    first_of_fresh = ordered(fresh.sample(*NEXT))
    for _ in range(3):
        assert ordered(sampler.sample(*NEXT)) == ordered(reference.sample(*NEXT))
    # The later calls drew further down the stream, so they differ from a first call.
    assert ordered(sampler.sample(*NEXT)) != first_of_fresh


# Each failing request makes the draws of GOOD (writes in hops 0 and 1) and then fails
# in hop 1, after writes; the reference model fails at the same point.
FAILURES = [
    pytest.param(
        ({WRITES: arr([2, 2]), BAD: arr([0, 0])}, {CITES: [[None, 0], [1.5, 0]]}),
        RuntimeError,
        (TypeError,),
        id="float-bound",
    ),
    pytest.param(
        ({WRITES: arr([2, 2]), BAD: arr([0, 0])}, {CITES: arr([[-500, 0]])}),
        IndexError,
        (IndexError,),
        id="window-too-short",
    ),
    pytest.param(
        ({WRITES: arr([2, 2]), BAD: arr([0, -1])}, {CITES: [[None, 0], [None, 0]]}),
        RuntimeError,
        (RuntimeError,),
        id="unsorted-column",
    ),
]


@pytest.mark.parametrize("failing, error, reference_error", FAILURES)
def test_failed_call_leaves_only_its_draws(samplers, failing, error, reference_error):
    failed, twin = samplers
    with pytest.raises(error):
        failed.sample(*call(failing))
    # The twin made the same draws in a call that succeeded.
    twin.sample(*call(GOOD))
    after_failure = ordered(failed.sample(*NEXT))
    assert after_failure == ordered(twin.sample(*NEXT))

    reference = ReferenceSampler(**GRAPH)
    with pytest.raises(reference_error):
        reference.sample(*call(failing))
    assert after_failure == ordered(reference.sample(*NEXT))
    # The failed call did draw: the next call is not a fresh sampler's first call.
    assert after_failure != ordered(nexagra.NeighborSampler(**GRAPH).sample(*NEXT))


@pytest.mark.parametrize(
    "request_args, error",
    [
        pytest.param((*GOOD, "venue", arr([0]), arr([200])), RuntimeError, id="bad-entity-table"),
        pytest.param((*GOOD, "paper", arr([0, 1]), arr([200])), RuntimeError, id="size-mismatch"),
        pytest.param(
            ({WRITES: arr([2, 2])}, {}, "paper", arr([0]), arr([200])), KeyError, id="missing-key"
        ),
    ],
)
def test_call_failing_before_the_hops_draws_nothing(samplers, request_args, error):
    failed, fresh = samplers
    with pytest.raises(error):
        failed.sample(*request_args)
    assert ordered(failed.sample(*call(GOOD))) == ordered(fresh.sample(*call(GOOD)))
