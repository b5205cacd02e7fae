"""Random valid graphs and requests: the module returns exactly what the reference model
returns, call after call on one sampler."""

import os

import numpy as np
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from nexagra import NeighborSampler
from tests.helpers.reference_sampler import ReferenceSampler

# NEXAGRA_FUZZ_EXAMPLES=N runs N examples per test instead of the quick default.
settings.register_profile(
    "nexagra-quick",
    max_examples=60,
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)
settings.register_profile(
    "nexagra-long",
    parent=settings.get_profile("nexagra-quick"),
    max_examples=int(os.environ.get("NEXAGRA_FUZZ_EXAMPLES") or 1),
)
PROFILE = settings.get_profile(
    "nexagra-long" if os.environ.get("NEXAGRA_FUZZ_EXAMPLES") else "nexagra-quick"
)

TYPE_NAMES = ["paper", "author", "venue"]


@st.composite
def scenarios(draw):
    """A graph, a seed and a series of valid requests for it."""
    num_types = draw(st.integers(1, 3))
    names = TYPE_NAMES[:num_types]
    counts = {name: draw(st.integers(1, 6)) for name in names}
    timed = [name for name in names if draw(st.booleans())]
    node_time = {
        name: np.array(
            draw(st.lists(st.integers(0, 20), min_size=counts[name], max_size=counts[name])),
            dtype=np.int64,
        )
        for name in timed
    }

    edge_types, colptr, row = [], {}, {}
    for index in range(draw(st.integers(1, 4))):
        src = draw(st.sampled_from(names))
        dst = draw(st.sampled_from(names))
        edge_type = (src, f"r{index}", dst)
        key = "__".join(edge_type)
        pointers, ids = [0], []
        for _ in range(counts[dst]):
            column = draw(st.lists(st.integers(0, counts[src] - 1), max_size=6))  # repeats
            if src in node_time:
                # Ordered by source time; ties keep the drawn order.
                column.sort(key=lambda node, times=node_time[src]: times[node])
            ids.extend(column)
            pointers.append(len(ids))
        edge_types.append(edge_type)
        colptr[key] = np.array(pointers, dtype=np.int64)
        row[key] = np.array(ids, dtype=np.int64)

    graph = dict(
        node_types=names,
        edge_types=edge_types,
        colptr=colptr,
        row=row,
        node_time=node_time,
        seed=draw(st.integers(-(2**31), 2**31 - 1)),
    )
    requests = [draw(requests_for(graph, counts)) for _ in range(draw(st.integers(1, 3)))]
    return graph, requests


@st.composite
def requests_for(draw, graph, counts):
    hops = draw(st.integers(0, 3))
    num_neighbors, windows = {}, {}
    for src, rel, dst in graph["edge_types"]:
        key = f"{src}__{rel}__{dst}"
        if src in graph["node_time"] and draw(st.booleans()):
            lower = st.one_of(st.none(), st.integers(-12, 6))
            rows = draw(
                st.lists(st.tuples(lower, st.integers(-6, 12)), min_size=hops, max_size=hops)
            )
            # A list of lists, or an object array like numpy builds from it.
            table = [list(pair) for pair in rows]
            if not rows or draw(st.booleans()):
                table = np.array(table, dtype=object).reshape(hops, 2)
            windows[key] = table
        else:
            # Shorter arrays leave the missing hops empty; 1 to 3 often pick at random.
            fan_out = st.integers(-2, 5) | st.integers(1, 3)
            num_neighbors[key] = np.array(draw(st.lists(fan_out, max_size=hops)), dtype=np.int64)
    entity = draw(st.sampled_from(graph["node_types"]))
    seeds = draw(st.lists(st.integers(0, counts[entity] - 1), max_size=5))
    seed_time = []
    if graph["node_time"] and draw(st.booleans()):
        seed_time = draw(st.lists(st.integers(-2, 25), min_size=len(seeds), max_size=len(seeds)))
    return dict(
        num_neighbors=num_neighbors,
        sampling_time_offsets=windows,
        entity_table=entity,
        seed_node=np.array(seeds, dtype=np.int64),
        seed_time=np.array(seed_time, dtype=np.int64),
    )


def as_lists(result):
    assert isinstance(result, tuple) and len(result) == 6
    lists = []
    for d in result:
        assert type(d) is dict
        for value in d.values():
            assert value.dtype == np.int64 and value.ndim == 1
        lists.append([(key, value.tolist()) for key, value in d.items()])
    return lists


@PROFILE
@given(scenarios())
def test_module_matches_reference(scenario):
    graph, requests = scenario
    sampler, reference = NeighborSampler(**graph), ReferenceSampler(**graph)
    for call in requests:
        assert as_lists(sampler.sample(**call)) == as_lists(reference.sample(**call))


@PROFILE
@given(scenarios(), st.data())
def test_graph_given_as_strided_and_swapped_arrays(scenario, data):
    """Copied arrays (strided views, other byte order) sample like the originals."""
    graph, requests = scenario

    def disguise(values):
        form = data.draw(st.sampled_from(["swapped", "strided", "list", "plain"]))
        if form == "swapped":
            return values.astype(values.dtype.newbyteorder())
        if form == "strided":
            spread = np.zeros(2 * len(values), dtype=np.int64)
            spread[::2] = values
            return spread[::2]
        return values.tolist() if form == "list" else values

    disguised = dict(graph)
    for name in ("colptr", "row", "node_time"):
        disguised[name] = {key: disguise(value) for key, value in graph[name].items()}
    sampler, reference = NeighborSampler(**disguised), ReferenceSampler(**graph)
    for call in requests:
        call = dict(call, seed_node=disguise(call["seed_node"]))
        if isinstance(call["seed_node"], list):
            call["seed_node"] = np.array(call["seed_node"], dtype=np.int64)
        assert as_lists(sampler.sample(**call)) == as_lists(reference.sample(**call))
