"""open_graph on directories made by an attacker: they are opened in a child process with
a memory cap and a timeout per directory, and each must fail with SavedGraphError,
promptly, reading nothing outside the directory; save_graph into such a directory writes
nothing outside it."""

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

# Opens every directory named on the command line, one after another; a case that takes
# longer than ALARM seconds is interrupted (a blocking open or read is a hang).
OPEN_IN_CHILD = """
import json, signal, sys
import nexagra_pyg

class Hang(BaseException):
    pass

def alarm(signum, frame):
    raise Hang()

signal.signal(signal.SIGALRM, alarm)
for path in sys.argv[2:]:
    signal.alarm(int(sys.argv[1]))
    try:
        nexagra_pyg.open_graph(path)
        outcome = ["opened", ""]
    except nexagra_pyg.SavedGraphError as error:
        outcome = ["SavedGraphError", str(error)]
    except Hang:
        outcome = ["hang", ""]
    except BaseException as error:
        outcome = [type(error).__name__, str(error)[:1000]]
    signal.alarm(0)
    print(json.dumps([path, outcome]), flush=True)
"""
ALARM = 15


def cap_memory():
    # Not under AddressSanitizer, whose shadow memory is reserved address space.
    if "asan" not in os.environ.get("LD_PRELOAD", ""):
        resource.setrlimit(resource.RLIMIT_AS, (8 << 30, 8 << 30))


def open_in_child(directories):
    """{directory: (exception name or "opened" or "hang", message)} of open_graph on each
    directory, in one child process with a memory cap."""
    process = subprocess.Popen(
        [sys.executable, "-c", OPEN_IN_CHILD, str(ALARM), *map(str, directories)],
        cwd=ROOT,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        preexec_fn=cap_memory,
    )
    try:
        out, err = process.communicate(timeout=60 + ALARM * len(directories))
    except subprocess.TimeoutExpired:
        process.kill()
        out, err = process.communicate()
    outcomes = {path: tuple(outcome) for path, outcome in map(json.loads, out.splitlines())}
    missing = ("child died or stopped before this case", err[-2000:])
    return {str(d): outcomes.get(str(d), missing) for d in directories}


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
    (directory / "graph.json").write_text(" " * (17 << 20) + "{}")  # above the 16 MiB cap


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


@pytest.fixture(scope="module")
def outcomes(tmp_path_factory):
    """Every attack on its own copy of a valid saved graph, opened in one child process."""
    directories = {}
    for name, attack, _ in ATTACKS:
        base = tmp_path_factory.mktemp("attack")
        directory = base / "graph"
        nexagra_pyg.save_graph(small_graph(), directory, time_attr="time")
        attack(directory, base)
        directories[name] = directory
    found = open_in_child(directories.values())
    return {name: found[str(directory)] for name, directory in directories.items()}


@pytest.mark.parametrize(
    "name, message", [(a[0], a[2]) for a in ATTACKS], ids=[a[0] for a in ATTACKS]
)
def test_hostile_directory_raises_saved_graph_error(outcomes, name, message):
    kind, text = outcomes[name]
    assert kind == "SavedGraphError" and message in text, (kind, text)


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
