"""A converted graph on disk, opened again memory-mapped.

``save_graph`` converts a HeteroData once and writes, per edge type, the time-sorted
``edge_index`` (row 0 the sources, row 1 the destinations, ordered by destination and
source time) and ``colptr``; per node type, every tensor attribute; and ``graph.json``, the
metadata. File names are made here (``node_3_1_<save id>.npy``, ``edge_0_index_<save
id>.npy``, ...), never from type or attribute names. One save at a time per directory.

``open_graph`` maps the files copy-on-write (``mmap_mode="c"``): no data is read or copied
until it is used, every process that opens the directory shares the same pages of the file
cache, and the tensors are writable, but a write changes only the writer's private copy of
the page, never the file or another process. The returned HeteroData carries the converted
adjacency, so samplers and loaders on it skip the conversion.
"""

from __future__ import annotations

import json
import os
import re
import secrets
from pathlib import Path
from typing import Any

import numpy as np
import torch
from torch_geometric.data import HeteroData

from nexagra_pyg.conversion import (
    ConvertedGraph,
    attach,
    convert,
    is_integer_tensor,
    to_int64_numpy,
)

METADATA = "graph.json"
FORMAT = "nexagra_pyg saved graph"
VERSION = 1
_FILE_NAME = re.compile(r"[A-Za-z0-9_]+\.npy")
# The names save_graph gives its files: removed when a later save replaces them.
_OWN_FILE = re.compile(r"(node_[0-9]+_[0-9]+|edge_[0-9]+_(index|colptr))_[0-9a-f]{8}\.npy")
_DTYPES = {
    str(np.dtype(name)): np.dtype(name)
    for name in (
        "bool",
        "uint8",
        "int8",
        "int16",
        "int32",
        "int64",
        "float16",
        "float32",
        "float64",
    )
}


class SavedGraphError(ValueError):
    """A saved graph directory whose metadata or files are not what they should be."""


def _numpy_of(value: torch.Tensor, what: str) -> np.ndarray:
    array = value.detach().cpu().numpy() if value.dtype != torch.bfloat16 else None
    if array is None or str(array.dtype) not in _DTYPES:
        raise TypeError(f"{what} has dtype {value.dtype}, which cannot be saved")
    return np.ascontiguousarray(array)


def _node_arrays(data: HeteroData, graph: ConvertedGraph) -> list[list[tuple[str, np.ndarray]]]:
    """Every node attribute as a numpy array, checked before anything is written."""
    per_type = []
    for node_type in graph.node_types:
        arrays = []
        for key, value in data[node_type].items():
            if key == "num_nodes":
                continue
            what = f"attribute '{key}' of node type '{node_type}'"
            if not isinstance(value, torch.Tensor):
                raise ValueError(f"{what} is a {type(value).__name__}; only tensors can be saved")
            if not key.isidentifier():
                raise ValueError(f"{what}: only names that are Python identifiers can be saved")
            arrays.append((key, _numpy_of(value, what)))
        per_type.append(arrays)
    return per_type


def save_graph(data: HeteroData, directory: str | os.PathLike, time_attr: str | None = None):
    """Converts ``data`` and writes it to ``directory`` (created if needed).

    Saved: every tensor attribute of every node type and each edge type's adjacency.
    Anything the batches could not use is refused rather than dropped silently: edge
    attributes (the sampler returns no edge ids), non-tensor node attributes and graph-level
    attributes raise ValueError, before anything is written.

    Saving over an earlier graph in the same directory is safe, also while that graph is
    open: the files get new names, ``graph.json`` is replaced last, and only then are the
    earlier graph's files removed (processes that have them mapped keep reading them).
    """
    graph = convert(data, time_attr, keep_col=True)
    for key in _global_keys(data):
        raise ValueError(f"graph attribute '{key}' cannot be saved; delete it first")
    for edge_type in graph.edge_types:
        extra = [key for key in data[edge_type].keys() if key != "edge_index"]
        if extra:
            raise ValueError(
                f"edge type {edge_type}: attribute(s) {extra} cannot be saved (batches carry "
                "no edge attributes, since the sampler returns no edge ids); delete them first"
            )
    node_arrays = _node_arrays(data, graph)
    path = Path(directory)
    path.mkdir(parents=True, exist_ok=True)
    token = secrets.token_hex(4)
    node_entries = []
    for i, (node_type, arrays) in enumerate(zip(graph.node_types, node_arrays, strict=True)):
        attrs = []
        for j, (key, array) in enumerate(arrays):
            name = f"node_{i}_{j}_{token}.npy"
            np.save(path / name, array, allow_pickle=False)
            attrs.append(
                {"name": key, "file": name, "dtype": str(array.dtype), "shape": list(array.shape)}
            )
        node_entries.append(
            {"name": node_type, "num_nodes": graph.num_nodes[node_type], "attrs": attrs}
        )
    edge_entries = []
    for i, (edge_type, key) in enumerate(zip(graph.edge_types, graph.keys, strict=True)):
        assert graph.col is not None
        index_name, colptr_name = f"edge_{i}_index_{token}.npy", f"edge_{i}_colptr_{token}.npy"
        np.save(path / index_name, np.stack([graph.row[key], graph.col[key]]), allow_pickle=False)
        np.save(path / colptr_name, graph.colptr[key], allow_pickle=False)
        edge_entries.append(
            {
                "type": list(edge_type),
                "num_edges": int(graph.row[key].size),
                "edge_index": index_name,
                "colptr": colptr_name,
            }
        )
    metadata = {
        "format": FORMAT,
        "version": VERSION,
        "time_attr": time_attr,
        "node_types": node_entries,
        "edge_types": edge_entries,
    }
    # Written last, so the directory always holds one complete graph.
    temporary = path / (METADATA + ".tmp")
    temporary.write_text(json.dumps(metadata, indent=1))
    os.replace(temporary, path / METADATA)
    for old in path.iterdir():
        if _OWN_FILE.fullmatch(old.name) and not old.name.endswith(f"_{token}.npy"):
            old.unlink()


def _global_keys(data: HeteroData) -> list[str]:
    # to_dict() lists the graph-level attributes under "_global_store".
    return list(data.to_dict().get("_global_store", {}))


def _fail(directory: Path, problem: str) -> SavedGraphError:
    return SavedGraphError(f"saved graph '{directory}': {problem}")


def _expect(condition: bool, directory: Path, problem: str) -> None:
    if not condition:
        raise _fail(directory, problem)


def _plain_name(directory: Path, name: Any, what: str) -> Path:
    """The path of a file named in the metadata: a plain name inside the directory."""
    _expect(
        isinstance(name, str) and _FILE_NAME.fullmatch(name) is not None,
        directory,
        f"{what}: file name {name!r} is not a plain '.npy' name",
    )
    path = directory / name
    real = Path(os.path.realpath(path))
    _expect(
        real.parent == Path(os.path.realpath(directory)),
        directory,
        f"{what}: file {name!r} resolves outside the directory",
    )
    return path


def _load(directory: Path, name: Any, what: str, dtype: np.dtype, shape: tuple) -> np.ndarray:
    path = _plain_name(directory, name, what)
    try:
        array = np.load(path, mmap_mode="c", allow_pickle=False)
    except (OSError, ValueError) as error:
        raise _fail(directory, f"{what}: cannot load {name!r}: {error}") from error
    _expect(
        isinstance(array, np.ndarray) and array.dtype == dtype and array.shape == shape,
        directory,
        f"{what}: {name!r} holds {getattr(array, 'dtype', '?')} of shape "
        f"{getattr(array, 'shape', '?')}, the metadata says {dtype} of shape {shape}",
    )
    return array


def _is_count(value: Any) -> bool:
    return isinstance(value, int) and not isinstance(value, bool) and value >= 0


def _read_metadata(directory: Path) -> dict[str, Any]:
    try:
        text = (directory / METADATA).read_text()
    except OSError as error:
        raise _fail(directory, f"cannot read {METADATA}: {error}") from error
    try:
        metadata = json.loads(text)
    except json.JSONDecodeError as error:
        raise _fail(directory, f"{METADATA} is not valid JSON: {error}") from error
    _expect(isinstance(metadata, dict), directory, f"{METADATA} is not an object")
    _expect(
        metadata.get("format") == FORMAT and metadata.get("version") == VERSION,
        directory,
        f"{METADATA} is not a version {VERSION} nexagra_pyg saved graph",
    )
    _expect(
        set(metadata) == {"format", "version", "time_attr", "node_types", "edge_types"},
        directory,
        f"{METADATA} has unexpected keys {sorted(set(metadata))}",
    )
    time_attr = metadata["time_attr"]
    _expect(time_attr is None or isinstance(time_attr, str), directory, "bad time_attr")
    _expect(isinstance(metadata["node_types"], list), directory, "node_types is not a list")
    _expect(isinstance(metadata["edge_types"], list), directory, "edge_types is not a list")
    return metadata


def _open_nodes(directory: Path, metadata: dict[str, Any]):
    data = HeteroData()
    num_nodes: dict[str, int] = {}
    for entry in metadata["node_types"]:
        _expect(
            isinstance(entry, dict) and set(entry) == {"name", "num_nodes", "attrs"},
            directory,
            f"bad node type entry {entry!r}",
        )
        name, count, attrs = entry["name"], entry["num_nodes"], entry["attrs"]
        _expect(isinstance(name, str) and bool(name), directory, f"bad node type name {name!r}")
        _expect(name not in num_nodes, directory, f"node type '{name}' appears twice")
        _expect(_is_count(count), directory, f"node type '{name}': bad num_nodes {count!r}")
        _expect(isinstance(attrs, list), directory, f"node type '{name}': attrs is not a list")
        num_nodes[name] = count
        store = data[name]
        seen: set[str] = set()
        for attr in attrs:
            _expect(
                isinstance(attr, dict) and set(attr) == {"name", "file", "dtype", "shape"},
                directory,
                f"node type '{name}': bad attribute entry {attr!r}",
            )
            key, dtype, shape = attr["name"], attr["dtype"], attr["shape"]
            what = f"attribute {key!r} of node type '{name}'"
            _expect(
                isinstance(key, str) and key.isidentifier() and key not in seen,
                directory,
                f"node type '{name}': bad or repeated attribute name {key!r}",
            )
            _expect(dtype in _DTYPES, directory, f"{what}: dtype {dtype!r} is not supported")
            _expect(
                isinstance(shape, list) and all(_is_count(n) for n in shape),
                directory,
                f"{what}: bad shape {shape!r}",
            )
            seen.add(key)
            array = _load(directory, attr["file"], what, _DTYPES[dtype], tuple(shape))
            store[key] = torch.from_numpy(array)
        store.num_nodes = count
    return data, num_nodes


def _open_edges(directory: Path, metadata: dict[str, Any], data: HeteroData, num_nodes):
    edge_types, colptr, row, col = [], {}, {}, {}
    for entry in metadata["edge_types"]:
        _expect(
            isinstance(entry, dict) and set(entry) == {"type", "num_edges", "edge_index", "colptr"},
            directory,
            f"bad edge type entry {entry!r}",
        )
        edge_type, count = entry["type"], entry["num_edges"]
        _expect(
            isinstance(edge_type, list)
            and len(edge_type) == 3
            and all(isinstance(part, str) and part for part in edge_type),
            directory,
            f"bad edge type {edge_type!r}",
        )
        edge_type = tuple(edge_type)
        what = f"edge type {edge_type}"
        _expect(edge_type not in edge_types, directory, f"{what} appears twice")
        _expect(_is_count(count), directory, f"{what}: bad num_edges {count!r}")
        for end in (edge_type[0], edge_type[2]):
            _expect(end in num_nodes, directory, f"{what}: unknown node type '{end}'")
        num_dst = num_nodes[edge_type[2]]
        index = _load(directory, entry["edge_index"], what, np.dtype(np.int64), (2, count))
        pointers = _load(directory, entry["colptr"], what, np.dtype(np.int64), (num_dst + 1,))
        _expect(
            pointers[0] == 0 and pointers[-1] == count,
            directory,
            f"{what}: colptr does not run from 0 to num_edges",
        )
        key = "__".join(edge_type)
        edge_types.append(edge_type)
        colptr[key], row[key], col[key] = pointers, index[0], index[1]
        data[edge_type].edge_index = torch.from_numpy(index)
    return edge_types, colptr, row, col


def _verify(directory: Path, graph: ConvertedGraph, col: dict[str, np.ndarray]) -> None:
    """Checks every id, every colptr step and the time order of every column."""
    for edge_type, key in zip(graph.edge_types, graph.keys, strict=True):
        what = f"edge type {edge_type}"
        pointers, sources, destinations = graph.colptr[key], graph.row[key], col[key]
        _expect(bool(np.all(np.diff(pointers) >= 0)), directory, f"{what}: colptr decreases")
        expected = np.repeat(np.arange(pointers.size - 1), np.diff(pointers))
        _expect(
            np.array_equal(expected, destinations),
            directory,
            f"{what}: destinations do not match colptr",
        )
        if sources.size:
            low, high = int(sources.min()), int(sources.max())
            _expect(
                low >= 0 and high < graph.num_nodes[edge_type[0]],
                directory,
                f"{what}: source ids outside node type '{edge_type[0]}'",
            )
        times = graph.node_time.get(edge_type[0])
        if times is not None and sources.size > 1:
            steps = np.diff(times[sources])
            same_column = destinations[1:] == destinations[:-1]
            _expect(
                not bool(np.any((steps < 0) & same_column)),
                directory,
                f"{what}: sources of a destination are not in time order",
            )


def _open(directory: str | os.PathLike, verify: bool) -> tuple[HeteroData, ConvertedGraph]:
    path = Path(directory)
    metadata = _read_metadata(path)
    data, num_nodes = _open_nodes(path, metadata)
    edge_types, colptr, row, col = _open_edges(path, metadata, data, num_nodes)
    time_attr = metadata["time_attr"]
    node_time: dict[str, np.ndarray] = {}
    if time_attr is not None:
        for node_type in num_nodes:
            value = data[node_type].get(time_attr)
            if value is None:
                continue
            _expect(
                is_integer_tensor(value) and tuple(value.shape) == (num_nodes[node_type],),
                path,
                f"time attribute of node type '{node_type}' is not one integer per node",
            )
            # int64 times are read in place; narrower ones are widened once (a copy).
            node_time[node_type] = to_int64_numpy(value)
    graph = ConvertedGraph(
        node_types=tuple(num_nodes),
        edge_types=tuple(edge_types),
        num_nodes=num_nodes,
        colptr=colptr,
        row=row,
        node_time=node_time,
        time_attr=time_attr,
        directory=os.path.realpath(path),
    )
    if verify:
        _verify(path, graph, col)
    return data, graph


def open_graph(directory: str | os.PathLike, verify: bool = True) -> HeteroData:
    """Opens a graph written by :func:`save_graph`, memory-mapped (see the module docs).

    The metadata is checked (names, shapes, dtypes, file names inside the directory), and
    with ``verify`` (the default) also every node id, colptr step and column time order,
    a vectorised pass over the adjacency. Raises :class:`SavedGraphError` on any mismatch.
    """
    data, graph = _open(directory, verify)
    attach(data, graph)
    return data


def reopen_converted(directory: str) -> ConvertedGraph:
    """The converted graph of a directory, mapped again (used when a sampler is unpickled)."""
    return _open(directory, verify=False)[1]
