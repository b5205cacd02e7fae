"""Python callbacks that run inside `sample` (window bounds, dict subclasses, key texts)
and call back into the sampler, other threads, and instances without a graph."""

import copy
import gc
import pickle
import threading

import numpy as np
import pytest

from nexagra import NeighborSampler
from tests.helpers.reference_sampler import ReferenceSampler

RATES = "user__rates__item"
LABELS = "tag__labels__item"
RATED_BY = "item__rated_by__user"
ALREADY_RUNNING = (
    "NeighborSampler.sample is already running on this sampler; calls on one sampler "
    "must not overlap."
)
NO_GRAPH = "This NeighborSampler holds no graph: its __init__ was never run successfully."
INIT_TWICE = "This NeighborSampler already holds a graph: its __init__ may run only once."


def arr(values):
    return np.array(values, dtype=np.int64)


def graph():
    return dict(
        node_types=["user", "item", "tag"],
        edge_types=[
            ("user", "rates", "item"),
            ("tag", "labels", "item"),
            ("item", "rated_by", "user"),
        ],
        colptr={
            RATES: arr([0, 3, 5, 5]),
            LABELS: [0, 4, 7, 8],  # numpy makes this array; the sampler must keep it
            RATED_BY: arr([0, 1, 3, 5, 7]),
        },
        row={
            RATES: arr([0, 1, 2, 1, 3]),
            LABELS: arr([0, 1, 2, 3, 2, 3, 0, 1]),
            RATED_BY: arr([0, 0, 1, 0, 2, 1, 2]),
        },
        node_time={"user": arr([1, 3, 5, 7]), "item": arr([2, 4, 6])},
    )


def request(upper=5, **changes):
    """Two hops; `upper` is the upper bound of the hop-1 window (a callback object)."""
    args = dict(
        num_neighbors={LABELS: arr([2, 2]), RATED_BY: arr([1, -1])},
        sampling_time_offsets={RATES: [[-10, 0], [None, upper]]},
        entity_table="item",
        seed_node=arr([0, 1, 0]),
        seed_time=arr([6, 8, 4]),
    )
    args.update(changes)
    return args


def as_lists(result):
    return [[(key, value.tolist()) for key, value in d.items()] for d in result]


@pytest.fixture
def pair():
    return NeighborSampler(**graph()), ReferenceSampler(**graph())


class Callback:
    """Runs `action` on every use as an integer and then stands for `value`."""

    def __init__(self, action, value=5):
        self.action = action
        self.value = value
        self.calls = 0

    def __index__(self):
        self.calls += 1
        self.action()
        return self.value


def refused_reentry(sampler, errors):
    def reenter():
        try:
            sampler.sample(**request())
        except RuntimeError as error:
            errors.append(error)
        else:
            errors.append(None)

    return reenter


def assert_all_refused(errors, count):
    assert len(errors) == count
    for error in errors:
        assert error is not None and type(error) is RuntimeError
        assert error.args == (ALREADY_RUNNING,)


class ReenteringDict(dict):
    def __init__(self, *args, action):
        super().__init__(*args)
        self.action = action

    def __getitem__(self, key):
        self.action()
        return super().__getitem__(key)


class ReenteringKey(str):
    """Equal to and hashed like its text; str() of it runs `action`."""

    action = None

    def __str__(self):
        type(self).action()
        return str.__str__(self)


def test_window_bound_reenters(pair):
    sampler, reference = pair
    errors = []
    bound = Callback(refused_reentry(sampler, errors))
    result = sampler.sample(**request(upper=bound))
    assert_all_refused(errors, bound.calls)
    assert bound.calls == 1
    # The refused calls drew nothing and left the running call's tables alone.
    assert as_lists(result) == as_lists(reference.sample(**request()))
    assert as_lists(sampler.sample(**request())) == as_lists(reference.sample(**request()))


@pytest.mark.parametrize("dict_name", ["num_neighbors", "sampling_time_offsets"])
def test_dict_subclass_reenters(pair, dict_name):
    sampler, reference = pair
    errors = []
    wrapped = ReenteringDict(request()[dict_name], action=refused_reentry(sampler, errors))
    result = sampler.sample(**request(**{dict_name: wrapped}))
    assert len(errors) >= 3  # the hop count's reads and the per-hop reads
    assert_all_refused(errors, len(errors))
    assert as_lists(result) == as_lists(reference.sample(**request()))


def test_key_str_reenters(pair, monkeypatch):
    sampler, reference = pair
    errors = []
    monkeypatch.setattr(ReenteringKey, "action", staticmethod(refused_reentry(sampler, errors)))
    fan_outs = {ReenteringKey(LABELS): arr([2, 2]), ReenteringKey(RATED_BY): arr([1, -1])}
    result = sampler.sample(**request(num_neighbors=fan_outs))
    assert_all_refused(errors, 2)  # one str() per key, in the check of num_neighbors
    assert as_lists(result) == as_lists(reference.sample(**request()))


def test_reentry_into_another_sampler_is_allowed(pair):
    sampler, reference = pair
    other, other_reference = NeighborSampler(**graph(), seed=7), ReferenceSampler(**graph(), seed=7)
    inner = []
    bound = Callback(lambda: inner.append(other.sample(**request())))
    result = sampler.sample(**request(upper=bound))
    assert as_lists(result) == as_lists(reference.sample(**request()))
    assert as_lists(inner[0]) == as_lists(other_reference.sample(**request()))


def test_init_from_callback_is_refused_and_changes_nothing(pair):
    sampler, reference = pair
    empty = dict(node_types=["x"], edge_types=[], colptr={}, row={}, node_time={})
    errors = []

    def reinit():
        try:
            sampler.__init__(**empty)
        except RuntimeError as error:
            errors.append(error)

    result = sampler.sample(**request(upper=Callback(reinit)))
    assert [type(error) for error in errors] == [RuntimeError]
    assert errors[0].args == (INIT_TWICE,)
    assert as_lists(result) == as_lists(reference.sample(**request()))
    # The sampler keeps its graph and its generator.
    assert as_lists(sampler.sample(**request())) == as_lists(reference.sample(**request()))


def test_callback_drops_every_outside_reference_to_the_graph():
    args = graph()
    sampler, reference = NeighborSampler(**args), ReferenceSampler(**graph())

    def drop():
        for name in ("colptr", "row", "node_time"):
            for key in list(args[name]):
                args[name][key] = np.full(1000, -1, dtype=np.int64)
        gc.collect()

    result = sampler.sample(**request(upper=Callback(drop)))
    assert as_lists(result) == as_lists(reference.sample(**request()))
    assert as_lists(sampler.sample(**request())) == as_lists(reference.sample(**request()))


def set_fan_out(value):
    return lambda call: call["num_neighbors"].__setitem__(LABELS, value)


@pytest.mark.parametrize(
    "change, kind, row",
    [
        (set_fan_out(arr([[1, 2]])), RuntimeError, 1),
        (set_fan_out(np.array([1.0, 2.0])), RuntimeError, 1),
        (set_fan_out(arr([[1, 2]])), RuntimeError, 0),
        (lambda call: call["num_neighbors"].pop(RATED_BY), KeyError, 1),
        (lambda call: call["sampling_time_offsets"].__setitem__(RATES, None), TypeError, 0),
    ],
    ids=["fan-out made 2-D", "fan-out made float", "hop 0", "fan-out removed", "window replaced"],
)
def test_callback_changes_the_request_dicts(pair, change, kind, row):
    sampler, reference = pair
    call = request()
    call["sampling_time_offsets"][RATES][row][1] = Callback(lambda: change(call))
    with pytest.raises(kind):
        sampler.sample(**call)
    # Failing where the window of `failing_hop` is read draws what the earlier hops drew.
    failing_hop = 0 if kind is RuntimeError and row == 0 else 1
    with pytest.raises(IndexError):
        reference.sample(**request(sampling_time_offsets={RATES: [[-10, 0]][:failing_hop]}))
    assert as_lists(sampler.sample(**request())) == as_lists(reference.sample(**request()))


def test_fan_out_changed_in_place_by_a_callback(pair):
    sampler, reference = pair
    call = request()
    fan_out = call["num_neighbors"][LABELS]

    def change():
        fan_out[1] = -1

    call["sampling_time_offsets"][RATES][1][1] = Callback(change)
    expected = reference.sample(
        **request(num_neighbors={LABELS: arr([2, -1]), RATED_BY: arr([1, -1])})
    )
    assert as_lists(sampler.sample(**call)) == as_lists(expected)


def test_second_thread_during_a_callback(pair):
    sampler, reference = pair
    inside, proceed = threading.Event(), threading.Event()
    outcome = {}

    def wait_inside():
        if not inside.is_set():
            inside.set()
            proceed.wait(timeout=30)

    def first():
        outcome["first"] = sampler.sample(**request(upper=Callback(wait_inside)))

    def second():
        try:
            outcome["second"] = sampler.sample(**request())
        except RuntimeError as error:
            outcome["second"] = error

    one = threading.Thread(target=first)
    one.start()
    assert inside.wait(timeout=30)
    two = threading.Thread(target=second)
    two.start()
    two.join(timeout=2)  # still waiting for the first call
    assert two.is_alive()
    proceed.set()
    one.join(timeout=30)
    two.join(timeout=30)
    assert not one.is_alive() and not two.is_alive()

    assert as_lists(outcome["first"]) == as_lists(reference.sample(**request()))
    # It waited, then ran after the first.
    assert as_lists(outcome["second"]) == as_lists(reference.sample(**request()))
    assert as_lists(sampler.sample(**request())) == as_lists(reference.sample(**request()))


class Sub(NeighborSampler):
    pass


class SwallowingInit(NeighborSampler):
    """Calls sample from an __init__ whose base __init__ failed."""

    def __init__(self, outcome):
        try:
            super().__init__(["user"], [], {}, {}, {"item": arr([1])})
        except RuntimeError as error:
            outcome["init"] = error
        try:
            self.sample(**request(num_neighbors={}, sampling_time_offsets={}))
        except RuntimeError as error:
            outcome["sample"] = error


@pytest.mark.parametrize("cls", [NeighborSampler, Sub], ids=["class", "subclass"])
def test_instance_without_init(cls):
    sampler = cls.__new__(cls)
    for _ in range(2):
        with pytest.raises(RuntimeError) as excinfo:
            sampler.sample(**request())
        assert type(excinfo.value) is RuntimeError and excinfo.value.args == (NO_GRAPH,)
    del sampler
    gc.collect()


def test_sample_after_failed_base_init():
    outcome = {}
    with pytest.raises(TypeError):  # the binding layer refuses the half-made instance
        SwallowingInit(outcome)
    assert outcome["init"].args == ("Invalid type 'item' found in node_time.",)
    assert outcome["sample"].args == (NO_GRAPH,)


def test_subclass_with_init_samples_like_the_class(pair):
    _, reference = pair
    sampler = Sub(**graph())
    assert as_lists(sampler.sample(**request())) == as_lists(reference.sample(**request()))


@pytest.mark.parametrize("duplicate", [copy.copy, copy.deepcopy, pickle.dumps])
def test_copies_are_refused(pair, duplicate):
    """A copy would be an instance without a graph, or a second owner of the arrays."""
    sampler, reference = pair
    try:
        with pytest.raises(TypeError):
            duplicate(sampler)
    finally:
        # copyreg caches this on the class while it tries.
        if "__slotnames__" in vars(NeighborSampler):
            del NeighborSampler.__slotnames__
    assert as_lists(sampler.sample(**request())) == as_lists(reference.sample(**request()))
