"""Saved graphs: the round trip, memory maps without copies, conversion skipped on an
opened graph, and directories whose metadata or files are wrong."""

import json
import os
import pickle

import numpy as np
import pytest
import torch
from torch_geometric.data import Data
from torch_geometric.sampler import NodeSamplerInput

import nexagra_pyg
from nexagra_pyg.conversion import edge_type_key, graph_of
from tests.test_pyg_batches import small_graph
from tests.test_pyg_loader import assert_same_batches, homogeneous_graph


def loader_on(data, **kwargs):
    options = dict(
        num_neighbors=[3, 2], input_nodes="paper", time_attr="time", batch_size=4, seed=2
    )
    options.update(kwargs)
    return nexagra_pyg.NeighborLoader(data, **options)


def assert_same_as_original(opened_batches, original_batches, original):
    """The batches of an opened graph are those of the original graph, but for e_id: the
    opened graph numbers its edges in its own order (by destination and time)."""
    origin = nexagra_pyg.convert(original, "time").edge_id
    first, second = list(opened_batches), list(original_batches)
    assert len(first) == len(second)
    for a, b in zip(first, second, strict=True):
        for edge_type in a.edge_types:
            ids = torch.from_numpy(origin[edge_type_key(edge_type)])
            assert torch.equal(ids[a[edge_type].e_id], b[edge_type].e_id), edge_type
            del a[edge_type].e_id, b[edge_type].e_id
    assert_same_batches(first, second)


@pytest.fixture
def saved(tmp_path):
    data = small_graph()
    nexagra_pyg.save_graph(data, tmp_path / "graph", time_attr="time")
    return data, tmp_path / "graph"


def mapped_ranges(path):
    """Address ranges of this process that map the file at path."""
    target = os.path.realpath(path)
    ranges = []
    with open("/proc/self/maps") as maps:
        for line in maps:
            fields = line.split()
            if len(fields) >= 6 and fields[5] == target:
                low, high = (int(x, 16) for x in fields[0].split("-"))
                ranges.append((low, high))
    return ranges


def test_round_trip_gives_equal_attributes_and_batches(saved):
    data, directory = saved
    opened = nexagra_pyg.open_graph(directory)
    assert opened.node_types == data.node_types and opened.edge_types == data.edge_types
    for node_type in data.node_types:
        assert opened[node_type].num_nodes == data[node_type].num_nodes
        for key, value in data[node_type].items():
            assert opened[node_type][key].dtype == value.dtype
            assert torch.equal(opened[node_type][key], value), (node_type, key)
    for edge_type in data.edge_types:
        # The same edges, in time-sorted order by destination.
        before = sorted(map(tuple, data[edge_type].edge_index.t().tolist()))
        after = opened[edge_type].edge_index
        assert sorted(map(tuple, after.t().tolist())) == before
        assert torch.all(after[1][1:] >= after[1][:-1])
    assert_same_as_original(loader_on(opened), loader_on(data), data)


def test_opened_tensors_are_memory_maps_of_the_files_and_skip_conversion(saved):
    data, directory = saved
    opened = nexagra_pyg.open_graph(directory)
    metadata = json.loads((directory / "graph.json").read_text())
    x_file = next(a["file"] for a in metadata["node_types"][1]["attrs"] if a["name"] == "x")
    ranges = mapped_ranges(directory / x_file)
    address = opened["paper"].x.data_ptr()
    assert any(low <= address < high for low, high in ranges), "x is not the mapped file"
    graph = graph_of(opened, "time")
    assert graph.directory == os.path.realpath(directory)
    for edge_type, key in zip(graph.edge_types, graph.keys, strict=True):
        # The sampler reads row 0 of the mapped edge_index itself.
        assert graph.row[key].ctypes.data == opened[edge_type].edge_index.data_ptr()
    sampler = nexagra_pyg.NeighborSampler(opened, [2], time_attr="time")
    assert sampler.graph is graph
    # Another time attribute means another sort order: converted afresh.
    assert nexagra_pyg.NeighborSampler(opened, [2]).graph is not graph
    # Replaced adjacency: converted afresh as well.
    edge_type = data.edge_types[0]
    opened[edge_type].edge_index = data[edge_type].edge_index.clone()
    assert graph_of(opened, "time") is not graph


def test_writes_to_an_opened_graph_stay_in_the_process(saved):
    _, directory = saved
    opened = nexagra_pyg.open_graph(directory)
    opened["paper"].x[0] = 123.0
    again = nexagra_pyg.open_graph(directory)
    assert not torch.any(again["paper"].x[0] == 123.0)


def test_a_sampler_on_an_opened_graph_pickles_as_its_directory(saved):
    _, directory = saved
    sampler = nexagra_pyg.NeighborSampler(nexagra_pyg.open_graph(directory), [2], time_attr="time")
    payload = pickle.dumps(sampler)
    assert len(payload) < 2000  # the path, not the arrays
    copy = pickle.loads(payload)
    assert copy.graph.directory == sampler.graph.directory
    assert copy.graph.row.keys() == sampler.graph.row.keys()


def edit_metadata(directory, change):
    path = directory / "graph.json"
    metadata = json.loads(path.read_text())
    change(metadata)
    path.write_text(json.dumps(metadata))


def set_attr_field(field, value, node=1, attr=0):
    def change(metadata):
        metadata["node_types"][node]["attrs"][attr][field] = value

    return change


def set_edge_field(field, value, edge=0):
    def change(metadata):
        metadata["edge_types"][edge][field] = value

    return change


def replace_file(name_of, array):
    def change(directory):
        metadata = json.loads((directory / "graph.json").read_text())
        np.save(directory / name_of(metadata), array, allow_pickle=True)

    return change


def first_index_file(metadata):
    return metadata["edge_types"][0]["edge_index"]


def first_colptr_file(metadata):
    return metadata["edge_types"][0]["colptr"]


def source_id(value):
    def change(directory):
        name = first_index_file(json.loads((directory / "graph.json").read_text()))
        index = np.load(directory / name)
        index[0, 0] = value
        np.save(directory / name, index)

    return change


def unsorted_column(directory):
    """Swaps two sources of one destination whose times differ (paper cites paper)."""
    metadata = json.loads((directory / "graph.json").read_text())
    entry = metadata["edge_types"][2]
    index = np.load(directory / entry["edge_index"])
    times = np.load(directory / metadata["node_types"][1]["attrs"][1]["file"])
    for p in range(index.shape[1] - 1):
        same = index[1, p] == index[1, p + 1]
        if same and times[index[0, p]] < times[index[0, p + 1]]:
            index[0, [p, p + 1]] = index[0, [p + 1, p]]
            break
    else:
        raise AssertionError("the fixture has no column with two different times")
    np.save(directory / entry["edge_index"], index)


BAD_DIRECTORIES = [
    # (id, edit of the metadata or of the files, message part)
    ("path traversal", set_attr_field("file", "../graph.json"), "is not a plain '.npy' name"),
    ("absolute path", set_attr_field("file", "/etc/passwd"), "is not a plain '.npy' name"),
    ("subdirectory", set_attr_field("file", "sub/x.npy"), "is not a plain '.npy' name"),
    ("missing file", set_attr_field("file", "absent.npy"), "cannot load 'absent.npy'"),
    ("wrong dtype", set_attr_field("dtype", "float64"), "the metadata says float64"),
    ("unknown dtype", set_attr_field("dtype", "object"), "dtype 'object' is not supported"),
    ("wrong shape", set_attr_field("shape", [14, 5]), "of shape (14, 5)"),
    ("bad attribute name", set_attr_field("name", "__class__.x"), "bad or repeated attribute"),
    ("edge count", set_edge_field("num_edges", 29), "of shape (2, 29)"),
    ("unknown node type", set_edge_field("type", ["x", "r", "paper"]), "unknown node type 'x'"),
    (
        "format",
        lambda m: m.update(format="something else"),
        "is not a version 1, 2 or 3 nexagra_pyg saved graph",
    ),
    ("extra key", lambda m: m.update(extra=1), "unexpected keys"),
    ("node count", lambda m: m["node_types"][0].update(num_nodes=-1), "bad num_nodes"),
]

BAD_FILES = [
    ("pickled objects", replace_file(first_index_file, np.array([None, 1])), "cannot load"),
    (
        "colptr end",
        replace_file(first_colptr_file, np.zeros(15, dtype=np.int64)),
        "colptr does not run from 0 to num_edges",
    ),
    ("source id out of range", source_id(99), "source ids outside node type 'author'"),
    ("negative source id", source_id(-1), "source ids outside node type 'author'"),
    (
        "destinations not matching colptr",
        replace_file(first_index_file, np.zeros((2, 30), dtype=np.int64)),
        "destinations do not match colptr",
    ),
    ("unsorted column", unsorted_column, "not in time order"),
    ("no metadata", lambda d: (d / "graph.json").unlink(), "cannot read graph.json"),
    ("metadata not JSON", lambda d: (d / "graph.json").write_text("{"), "not valid JSON"),
]


@pytest.mark.parametrize(
    "edit, message", [c[1:] for c in BAD_DIRECTORIES], ids=[c[0] for c in BAD_DIRECTORIES]
)
def test_bad_metadata_is_refused(saved, edit, message):
    _, directory = saved
    edit_metadata(directory, edit)
    with pytest.raises(nexagra_pyg.SavedGraphError, match="saved graph") as info:
        nexagra_pyg.open_graph(directory)
    assert message in str(info.value)


@pytest.mark.parametrize("edit, message", [c[1:] for c in BAD_FILES], ids=[c[0] for c in BAD_FILES])
def test_bad_files_are_refused(saved, edit, message):
    _, directory = saved
    edit(directory)
    with pytest.raises(nexagra_pyg.SavedGraphError) as info:
        nexagra_pyg.open_graph(directory)
    assert message in str(info.value)


def test_symlink_out_of_the_directory_is_refused(saved, tmp_path):
    _, directory = saved
    outside = tmp_path / "outside.npy"
    np.save(outside, np.zeros((14, 4), dtype=np.float32))
    (directory / "link.npy").symlink_to(outside)
    edit_metadata(directory, set_attr_field("file", "link.npy"))
    with pytest.raises(nexagra_pyg.SavedGraphError, match="resolves outside the directory"):
        nexagra_pyg.open_graph(directory)


def add_list_edge_attr(data):
    data["author", "writes", "paper"].names = ["w"] * 30


def add_list_attr(data):
    data["paper"].names = ["p"] * 14


def add_graph_attr(data):
    data.name = "papers"


def add_bfloat16(data):
    data["paper"].h = torch.zeros(14, dtype=torch.bfloat16)


@pytest.mark.parametrize(
    "change, error, message",
    [
        (add_list_edge_attr, ValueError, "attribute 'names' of edge type ('author', 'writes'"),
        (add_list_attr, ValueError, "attribute 'names' of node type 'paper' is a list"),
        (add_graph_attr, ValueError, "graph attribute 'name'"),
        (add_bfloat16, TypeError, "torch.bfloat16, which cannot be saved"),
    ],
    ids=["edge attribute", "list attribute", "graph attribute", "bfloat16"],
)
def test_save_refuses_what_it_cannot_store(tmp_path, change, error, message):
    data = small_graph()
    change(data)
    with pytest.raises(error) as info:
        nexagra_pyg.save_graph(data, tmp_path / "graph", time_attr="time")
    assert message in str(info.value)
    assert not (tmp_path / "graph" / "graph.json").exists()


def test_spawned_workers_map_the_directory_again(saved):
    """With the spawn start method the sampler travels as its directory."""
    _, directory = saved
    opened = nexagra_pyg.open_graph(directory)
    options = dict(
        num_neighbors=[3, 2],
        input_nodes="paper",
        time_attr="time",
        batch_size=5,
        shuffle=True,
        seed=0,
    )
    without = nexagra_pyg.NeighborLoader(opened, **options)
    assert without.node_sampler.graph.directory is not None
    spawned = nexagra_pyg.NeighborLoader(
        opened, num_workers=1, multiprocessing_context="spawn", **options
    )
    assert_same_batches(without, spawned)


def test_saving_over_an_open_graph_keeps_it_readable(saved):
    data, directory = saved
    opened = nexagra_pyg.open_graph(directory)
    before = opened["paper"].x.clone()
    old_files = {p.name for p in directory.iterdir()}
    changed = small_graph(seed=1)
    nexagra_pyg.save_graph(changed, directory, time_attr="time")
    assert torch.equal(opened["paper"].x, before)  # still mapped, unchanged
    assert_same_as_original(loader_on(opened), loader_on(data), data)
    reopened = nexagra_pyg.open_graph(directory)
    assert torch.equal(reopened["paper"].x, changed["paper"].x)
    files = {p.name for p in directory.iterdir()}
    assert not (files & old_files - {"graph.json"}), "files of the earlier save are left"


def test_a_refused_save_leaves_the_earlier_graph(saved):
    data, directory = saved
    files = sorted(p.name for p in directory.iterdir())
    bad = small_graph(seed=1)
    bad["author"].names = ["a"] * 9
    with pytest.raises(ValueError, match="'names' of node type 'author'"):
        nexagra_pyg.save_graph(bad, directory, time_attr="time")
    assert sorted(p.name for p in directory.iterdir()) == files
    assert torch.equal(nexagra_pyg.open_graph(directory)["paper"].x, data["paper"].x)


def test_every_attribute_keeps_its_shape(tmp_path):
    data = small_graph()
    data["paper"].scale = torch.tensor(2.5)  # 0-d
    data["paper"].empty = torch.zeros(14, 0)
    data["paper"].grid = torch.arange(14 * 6, dtype=torch.int16).view(14, 2, 3)
    data["paper"].strided = torch.arange(28).view(2, 14).t()  # not contiguous
    nexagra_pyg.save_graph(data, tmp_path / "graph", time_attr="time")
    opened = nexagra_pyg.open_graph(tmp_path / "graph")
    for key, value in data["paper"].items():
        assert opened["paper"][key].shape == value.shape, key
        assert torch.equal(opened["paper"][key], value), key


def test_spawned_workers_refuse_a_directory_saved_again(saved):
    """Workers map the directory again; if it now holds another save, their adjacency
    would not match the features the parent's graph sends them."""
    _, directory = saved
    opened = nexagra_pyg.open_graph(directory)
    loader = loader_on(opened, num_workers=1, multiprocessing_context="spawn")
    nexagra_pyg.save_graph(small_graph(seed=1), directory, time_attr="time")
    with pytest.raises(nexagra_pyg.SavedGraphError, match="holds another save"):
        list(loader)
    # A graph opened from the new save travels as that one.
    again = loader_on(
        nexagra_pyg.open_graph(directory), num_workers=1, multiprocessing_context="spawn"
    )
    assert_same_as_original(again, loader_on(small_graph(seed=1)), small_graph(seed=1))


def vm_flags(path):
    """VmFlags of every mapping of this process of the file at path."""
    target, flags, current = os.path.realpath(path), [], None
    with open("/proc/self/smaps") as smaps:
        for line in smaps:
            fields = line.split()
            if len(fields) >= 6 and "-" in fields[0] and fields[5] == target:
                current = target
            elif len(fields) >= 5 and "-" in fields[0]:
                current = None
            elif fields and fields[0] == "VmFlags:" and current is not None:
                flags.append(set(fields[1:]))
    return flags


def data_files(directory):
    metadata = json.loads((directory / "graph.json").read_text())
    files = [a["file"] for entry in metadata["node_types"] for a in entry["attrs"]]
    files += [e[key] for e in metadata["edge_types"] for key in ("edge_index", "colptr")]
    return [directory / name for name in files]


@pytest.mark.skipif(not os.path.exists("/proc/self/smaps"), reason="needs Linux /proc")
@pytest.mark.parametrize("verify", [True, False])
def test_mappings_are_advised_for_random_access_after_verification(saved, monkeypatch, verify):
    _, directory = saved
    during = []
    check = nexagra_pyg.saved_graph._verify

    def verify_and_record(path, graph, col):
        during.extend(flags for name in data_files(directory) for flags in vm_flags(name))
        check(path, graph, col)

    monkeypatch.setattr(nexagra_pyg.saved_graph, "_verify", verify_and_record)
    opened = nexagra_pyg.open_graph(directory, verify=verify)
    assert bool(during) == verify
    assert not any("rr" in flags for flags in during), "verification ran under random advice"
    for name in data_files(directory):
        flags = vm_flags(name)
        assert flags and all("rr" in f for f in flags), (name.name, flags)
    assert_same_as_original(loader_on(opened), loader_on(small_graph()), small_graph())


def with_edge_attributes(data):
    gen = torch.Generator().manual_seed(3)
    for edge_type in data.edge_types:
        count = data[edge_type].num_edges
        data[edge_type].when = torch.randint(0, 9, (count,), generator=gen)
        data[edge_type].weight = torch.rand(count, generator=gen)
        data[edge_type].edge_attr = torch.randn(count, 2, generator=gen)
    del data["author"].time, data["paper"].time
    return data


def test_edge_attributes_edge_times_and_weights_survive_the_round_trip(tmp_path):
    """The opened graph lists its edges by destination and edge time; its attributes follow
    them, and sampling it draws what sampling the original draws, edge for edge."""
    data = with_edge_attributes(small_graph())
    nexagra_pyg.save_graph(data, tmp_path / "graph", time_attr="when")
    opened = nexagra_pyg.open_graph(tmp_path / "graph")
    origin = nexagra_pyg.convert(data, "when").edge_id
    for edge_type in data.edge_types:
        ids = torch.from_numpy(origin[edge_type_key(edge_type)])
        for name in ("edge_index", "when", "weight", "edge_attr"):
            dim = -1 if name == "edge_index" else 0
            expected = data[edge_type][name].index_select(dim, ids)
            assert torch.equal(opened[edge_type][name], expected), (edge_type, name)
    options = dict(time_attr="when", weight_attr="weight", seed=4, num_threads=2)
    ours = nexagra_pyg.NeighborSampler(opened, [2, 2], **options)
    assert ours.graph.directory is not None and ours.graph.time_level == "edge"
    original = nexagra_pyg.NeighborSampler(data, [2, 2], **options)
    copy = pickle.loads(pickle.dumps(ours))
    inputs = NodeSamplerInput(None, torch.tensor([0, 3, 5]), torch.tensor([4, 8, 6]), "paper")
    for sampler in (ours, copy):
        out, expected = sampler.sample_from_nodes(inputs), original.sample_from_nodes(inputs)
        for edge_type in data.edge_types:
            ids = torch.from_numpy(origin[edge_type_key(edge_type)])
            assert torch.equal(ids[out.edge[edge_type]], expected.edge[edge_type])
            assert torch.equal(out.row[edge_type], expected.row[edge_type])
            assert torch.equal(out.col[edge_type], expected.col[edge_type])


def test_version_1_saves_are_read_with_edges_numbered_in_their_order(saved):
    data, directory = saved
    edit_metadata(
        directory, lambda m: [m.update(version=1)] + [e.pop("attrs") for e in m["edge_types"]]
    )
    opened = nexagra_pyg.open_graph(directory)
    assert_same_as_original(loader_on(opened), loader_on(data), data)


@pytest.fixture
def saved_data(tmp_path):
    data = homogeneous_graph()
    data.edge_index = data.edge_index.to(torch.int32)
    nexagra_pyg.save_graph(data, tmp_path / "graph", time_attr="time")
    return data, tmp_path / "graph"


def test_a_data_round_trip_gives_a_data_and_its_batches(saved_data):
    data, directory = saved_data
    opened = nexagra_pyg.open_graph(directory)
    assert isinstance(opened, Data) and opened.num_nodes == data.num_nodes
    assert sorted(opened.keys()) == sorted(data.keys() + ["num_nodes"])
    ids = torch.from_numpy(nexagra_pyg.convert(data, "time").edge_ids("_N___E___N"))
    for key in ("x", "y", "time"):
        assert torch.equal(opened[key], data[key]), key
    for key, dim in (("edge_index", -1), ("edge_attr", 0), ("edge_weight", 0)):
        expected = data[key].index_select(dim, ids).to(opened[key].dtype)
        assert torch.equal(opened[key], expected), key
    assert graph_of(opened, "time").directory is not None  # no conversion of its own
    for options in (dict(), dict(temporal_strategy="last"), dict(weight_attr="edge_weight")):
        got, expected = [
            list(
                nexagra_pyg.NeighborLoader(
                    graph, [3, 2], time_attr="time", batch_size=8, seed=2, **options
                )
            )
            for graph in (opened, data)
        ]
        assert len(got) == len(expected)
        for a, b in zip(got, expected, strict=True):
            assert torch.equal(ids[a.e_id], b.e_id)
            del a.e_id, b.e_id, a.num_nodes
        assert_same_batches(got, expected)


def test_a_sampler_on_an_opened_data_pickles_as_its_directory(saved_data):
    _, directory = saved_data
    opened = nexagra_pyg.open_graph(directory)
    sampler = nexagra_pyg.NeighborSampler(opened, [2], time_attr="time", seed=1)
    copy = pickle.loads(pickle.dumps(sampler))
    assert not copy.is_hetero and copy.graph.directory is not None
    assert copy.graph.directory == sampler.graph.directory
    inputs = NodeSamplerInput(None, torch.tensor([0, 3]), torch.tensor([5, 7]))
    first, second = sampler.sample_from_nodes(inputs), copy.sample_from_nodes(inputs)
    assert torch.equal(first.node, second.node) and torch.equal(first.edge, second.edge)


def add_graph_level_attr(data):
    data.label = torch.tensor([1, 2])


@pytest.mark.parametrize(
    "change, message",
    [
        (add_graph_level_attr, "graph attribute 'label' is neither a node nor an edge"),
        (lambda d: setattr(d, "name", "graph"), "graph attribute 'name'"),
    ],
    ids=["tensor", "string"],
)
def test_a_data_save_refuses_graph_attributes(tmp_path, change, message):
    data = homogeneous_graph()
    change(data)
    with pytest.raises(ValueError, match=message):
        nexagra_pyg.save_graph(data, tmp_path / "graph")
    assert not (tmp_path / "graph" / "graph.json").exists()


def rename_node_type(metadata):
    metadata["node_types"][0]["name"] = "other"
    for entry in metadata["edge_types"]:
        entry["type"] = ["other", "_E", "other"]


@pytest.mark.parametrize(
    "edit, message",
    [
        (lambda m: m.update(graph="Graph"), "bad graph kind 'Graph'"),
        (lambda m: m.pop("graph"), "unexpected keys"),
        (rename_node_type, "a saved Data has the node type '_N'"),
        (
            lambda m: m["edge_types"][0]["attrs"][0].update(name="x"),
            "are both node and edge attributes",
        ),
    ],
    ids=["unknown kind", "no kind", "other node type", "attribute on both"],
)
def test_bad_metadata_of_a_saved_data_is_refused(saved_data, edit, message):
    _, directory = saved_data
    edit_metadata(directory, edit)
    with pytest.raises(nexagra_pyg.SavedGraphError, match=message):
        nexagra_pyg.open_graph(directory)
