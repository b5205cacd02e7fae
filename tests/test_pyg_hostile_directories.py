"""open_graph on directories made by an attacker: each is opened in a child process with a
timeout and a memory cap, and must fail with SavedGraphError, promptly, reading nothing
outside the directory."""

import json
import os
import resource
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
import torch
from torch_geometric.data import HeteroData

import nexagra_pyg
from tests.test_pyg_batches import small_graph

ROOT = Path(__file__).resolve().parent.parent

OPEN_IN_CHILD = """
import sys
import nexagra_pyg
try:
    nexagra_pyg.open_graph(sys.argv[1])
except nexagra_pyg.SavedGraphError as error:
    print("SavedGraphError:", error)
    sys.exit(3)
print("opened")
"""


def cap_memory():
    resource.setrlimit(resource.RLIMIT_AS, (8 << 30, 8 << 30))


def open_in_child(directory):
    """(exit code, output) of open_graph(directory) in a child process."""
    try:
        result = subprocess.run(
            [sys.executable, "-c", OPEN_IN_CHILD, str(directory)],
            cwd=ROOT,
            capture_output=True,
            text=True,
            timeout=60,
            preexec_fn=cap_memory,
        )
    except subprocess.TimeoutExpired:
        pytest.fail("open_graph did not return within 60 s")
    return result.returncode, result.stdout + result.stderr[-2000:]


def metadata_of(directory):
    return json.loads((directory / "graph.json").read_text())


def write_metadata(directory, metadata):
    (directory / "graph.json").write_text(json.dumps(metadata))


def link_outside(directory, tmp_path):
    # A complete, valid graph.json, but outside the directory.
    (directory / "graph.json").rename(tmp_path / "elsewhere.json")
    (directory / "graph.json").symlink_to(tmp_path / "elsewhere.json")


def link_to_zeros(directory, tmp_path):
    (directory / "graph.json").unlink()
    (directory / "graph.json").symlink_to("/dev/zero")


def fifo_metadata(directory, tmp_path):
    (directory / "graph.json").unlink()
    os.mkfifo(directory / "graph.json")


def fifo_data_file(directory, tmp_path):
    name = metadata_of(directory)["node_types"][1]["attrs"][0]["file"]
    (directory / name).unlink()
    os.mkfifo(directory / name)


def directory_as_metadata(directory, tmp_path):
    (directory / "graph.json").unlink()
    (directory / "graph.json").mkdir()


def deep_nesting(directory, tmp_path):
    (directory / "graph.json").write_text("[" * 200_000)


def long_integer(directory, tmp_path):
    text = (directory / "graph.json").read_text()
    (directory / "graph.json").write_text(
        text.replace('"num_nodes": 9', '"num_nodes": ' + "9" * 5000)
    )


def not_utf8(directory, tmp_path):
    (directory / "graph.json").write_bytes(b'{"format": "\xff\xfe"}')


def oversized_metadata(directory, tmp_path):
    (directory / "graph.json").write_text(" " * (nexagra_pyg.saved_graph.METADATA_LIMIT + 1) + "{}")


def deep_entry(directory, tmp_path):
    # Valid JSON whose node type entry nests deeper than a repr can print.
    metadata = metadata_of(directory)
    text = json.dumps(metadata).replace(
        '"node_types": [', '"node_types": [' + "[" * 900 + "]" * 900 + ",", 1
    )
    (directory / "graph.json").write_text(text)


def huge_header(shape, num_edges=None):
    def change(directory, tmp_path):
        metadata = metadata_of(directory)
        name = metadata["edge_types"][0]["edge_index"]
        with open(directory / name, "wb") as file:
            np.lib.format.write_array_header_1_0(
                file, {"descr": "<i8", "fortran_order": False, "shape": shape}
            )
            file.write(b"\0" * 64)
        if num_edges is not None:
            metadata["edge_types"][0]["num_edges"] = num_edges
            write_metadata(directory, metadata)

    return change


def truncated_data(directory, tmp_path):
    name = metadata_of(directory)["node_types"][1]["attrs"][0]["file"]
    raw = (directory / name).read_bytes()
    (directory / name).write_bytes(raw[:-4])


def colliding_edge_types(directory, tmp_path):
    # Two edge types that are both valid and whose joined names are equal.
    metadata = metadata_of(directory)
    metadata["edge_types"][0]["type"] = ["a__b", "c", "d"]
    metadata["edge_types"][1]["type"] = ["a", "b__c", "d"]
    write_metadata(directory, metadata)


def collision_graph(relation="b__c"):
    data = HeteroData()
    for node_type in ("a__b", "a", "d"):
        data[node_type].x = torch.zeros(3, 1)
    data["a__b", "c", "d"].edge_index = torch.tensor([[0, 1], [0, 0]])
    data["a", relation, "d"].edge_index = torch.tensor([[2], [1]])
    return data


ATTACKS = [
    # (id, change of a valid saved graph, message part)
    ("metadata links outside", link_outside, "resolves outside the directory"),
    ("metadata links to /dev/zero", link_to_zeros, "resolves outside the directory"),
    ("metadata is a FIFO", fifo_metadata, "is not a regular file"),
    ("data file is a FIFO", fifo_data_file, "is not a regular file"),
    ("metadata is a directory", directory_as_metadata, "is not a regular file"),
    ("metadata nests 200000 deep", deep_nesting, "nests too deeply"),
    ("entry nests 900 deep", deep_entry, "bad node type entry"),
    ("5000-digit integer", long_integer, "holds a value that cannot be read"),
    ("invalid UTF-8", not_utf8, "is not UTF-8 text"),
    ("metadata over the size cap", oversized_metadata, "is larger than"),
    (
        "npy shape (2**64, 2)",
        huge_header((2**64, 2)),
        "holds int64 of shape (18446744073709551616, 2)",
    ),
    ("npy and metadata count 2**64", huge_header((2, 2**64), 2**64), "bad num_edges"),
    ("npy shape (2, 2**62)", huge_header((2, 2**62), 2**62), "bytes of data, its header gives"),
    ("truncated data file", truncated_data, "bytes of data, its header gives"),
]


@pytest.mark.parametrize("attack, message", [a[1:] for a in ATTACKS], ids=[a[0] for a in ATTACKS])
def test_hostile_directory_raises_saved_graph_error(tmp_path, attack, message):
    directory = tmp_path / "graph"
    nexagra_pyg.save_graph(small_graph(), directory, time_attr="time")
    attack(directory, tmp_path)
    code, output = open_in_child(directory)
    assert code == 3 and message in output, output


def test_edge_types_whose_names_collide_are_refused_on_save_and_on_open(tmp_path):
    with pytest.raises(ValueError, match="'a__b__c__d' once joined"):
        nexagra_pyg.save_graph(collision_graph(), tmp_path / "refused")
    directory = tmp_path / "graph"
    nexagra_pyg.save_graph(collision_graph(relation="x"), directory)
    colliding_edge_types(directory, tmp_path)
    with pytest.raises(nexagra_pyg.SavedGraphError, match="have the same name 'a__b__c__d'"):
        nexagra_pyg.open_graph(directory)


def test_save_never_writes_through_a_link_planted_in_the_directory(tmp_path):
    directory = tmp_path / "graph"
    directory.mkdir()
    victim = tmp_path / "victim.txt"
    victim.write_text("keep")
    (directory / "graph.json.tmp").symlink_to(victim)
    nexagra_pyg.save_graph(small_graph(), directory, time_attr="time")
    assert victim.read_text() == "keep"
    assert nexagra_pyg.open_graph(directory)["paper"].num_nodes == 14
