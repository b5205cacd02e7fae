"""A converted graph on disk, opened again memory-mapped.

``save_graph`` converts a Data or HeteroData once and writes, per edge type, the time-sorted
``edge_index`` (row 0 the sources, row 1 the destinations, ordered by destination and
time), ``colptr`` and every tensor edge attribute in that order; per node type, every
tensor attribute; and ``graph.json``, the metadata. The opened graph numbers its edges in
the saved order: batches' ``e_id`` index its own edge attributes. File names are made here
(``node_3_1_<save id>.npy``, ``edge_0_index_<save id>.npy``, ...), never from type or
attribute names. One save at a time per directory. A Data is saved as its one node type
and one edge type (version 3, which records that the graph is a Data); a HeteroData as
version 2, which earlier releases read too. Saves of version 1 (no edge attributes) are
read as well.

``open_graph`` maps the files copy-on-write (as ``np.load(mmap_mode="c")`` would): no data
is read or copied until it is used, every process that opens the directory shares the same
pages of the file cache, and the tensors are writable, but a write changes only the
writer's private copy of the page, never the file or another process. The mappings are
advised for random access once opened. The returned Data or HeteroData carries the converted
adjacency, so samplers and loaders on it skip the conversion. The directory is input from
outside: whatever it holds, opening it reads nothing outside it, never blocks, and fails
with :class:`SavedGraphError` only.
"""

from __future__ import annotations

import dataclasses
import hashlib
import io
import json
import mmap
import os
import re
import reprlib
import secrets
import stat
from pathlib import Path
from typing import Any

import numpy as np
import torch
from torch_geometric.data import Data, HeteroData

from nexagra_pyg.conversion import (
    HOMOGENEOUS_EDGE_TYPE,
    HOMOGENEOUS_TYPE,
    ConvertedGraph,
    attach,
    convert,
    edge_type_key,
    edge_weights,
    type_name,
)

METADATA = "graph.json"
FORMAT = "nexagra_pyg saved graph"
VERSION = 2
DATA_VERSION = 3  # a saved Data: the metadata says which kind of graph it is
_READABLE = (1, 2, 3)
_KINDS = ("Data", "HeteroData")
_VERSIONS_READ = ", ".join(map(str, _READABLE[:-1])) + f" or {_READABLE[-1]}"
_FILE_NAME = re.compile(r"[A-Za-z0-9_]+\.npy")
# The names save_graph gives its files: removed when a later save replaces them.
_OWN_FILE = re.compile(
    r"(node_[0-9]+_[0-9]+|edge_[0-9]+_(index|colptr|attr_[0-9]+))_[0-9a-f]{8}\.npy"
)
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
    # Not ascontiguousarray, which makes a 0-d array 1-d.
    return array if array.flags.c_contiguous else array.copy(order="C")


def _store_arrays(store: Any, owner: str, skip: tuple[str, ...]) -> list[tuple[str, np.ndarray]]:
    """Every attribute of a store as a numpy array, checked before anything is written."""
    arrays = []
    for key, value in store.items():
        if key in skip:
            continue
        what = f"attribute '{key}' of {owner}"
        if not isinstance(value, torch.Tensor):
            raise ValueError(f"{what} is a {type(value).__name__}; only tensors can be saved")
        if not key.isidentifier():
            raise ValueError(f"{what}: only names that are Python identifiers can be saved")
        arrays.append((key, _numpy_of(value, what)))
    return arrays


def _node_owner(node_type: str, homogeneous: bool) -> str:
    return "the graph's nodes" if homogeneous else f"node type '{node_type}'"


def _edge_arrays(
    data: HeteroData, graph: ConvertedGraph, homogeneous: bool
) -> list[list[tuple[str, np.ndarray]]]:
    """Every edge attribute, in the saved (sorted) edge order."""
    per_type = []
    for edge_type, key in zip(graph.edge_types, graph.keys, strict=True):
        store = data[edge_type]
        owner = "the graph's edges" if homogeneous else f"edge type {type_name(edge_type)}"
        arrays = []
        for name, array in _store_arrays(store, owner, ("edge_index",)):
            if not store.is_edge_attr(name):
                raise ValueError(
                    f"attribute '{name}' of {owner} is not one entry per edge; it cannot be saved"
                )
            axis = data.__cat_dim__(name, store[name], store)
            axis = axis + array.ndim if axis < 0 else axis
            arrays.append((name, np.take(array, graph.edge_ids(key), axis=axis)))
        per_type.append(arrays)
    return per_type


def _write_attrs(path: Path, prefix: str, arrays: list[tuple[str, np.ndarray]]) -> list[dict]:
    attrs = []
    for j, (key, array) in enumerate(arrays):
        name = prefix.format(j)
        np.save(path / name, array, allow_pickle=False)
        attrs.append(
            {"name": key, "file": name, "dtype": str(array.dtype), "shape": list(array.shape)}
        )
    return attrs


def _as_hetero(data: Data) -> HeteroData:
    """A Data as a HeteroData of its one node type and one edge type (the same tensors);
    ValueError for an attribute that is neither a node nor an edge attribute."""
    out = HeteroData()
    nodes, edges = out[HOMOGENEOUS_TYPE], out[HOMOGENEOUS_EDGE_TYPE]
    for key, value in data.items():
        if key == "edge_index":
            edges.edge_index = value
        elif key == "num_nodes":
            continue
        elif data.is_node_attr(key):
            nodes[key] = value
        elif data.is_edge_attr(key):
            edges[key] = value
        else:
            raise ValueError(
                f"graph attribute '{key}' is neither a node nor an edge attribute (one "
                "tensor row per node or per edge); it cannot be saved: delete it first"
            )
    if data.num_nodes is not None:
        nodes.num_nodes = int(data.num_nodes)
    return out


def save_graph(data: Data | HeteroData, directory: str | os.PathLike, time_attr: str | None = None):
    """Converts ``data`` and writes it to ``directory`` (created if needed).

    Saved: every tensor attribute of every node type and edge type (of a Data, its node and
    edge attributes) and each edge type's adjacency; ``time_attr`` is a node or an edge
    attribute. Anything the batches could not use is refused rather than dropped silently:
    non-tensor attributes and graph-level attributes raise ValueError, before anything is
    written.

    Saving over an earlier graph in the same directory is safe, also while that graph is
    open: the files get new names, ``graph.json`` is replaced last, and only then are the
    earlier graph's files removed (processes that have them mapped keep reading them).
    """
    if not isinstance(data, Data | HeteroData):
        raise TypeError(f"save_graph takes a Data or HeteroData, not {type(data).__name__}")
    graph = convert(data, time_attr, keep_col=True)
    homogeneous = isinstance(data, Data)
    if homogeneous:
        data = _as_hetero(data)  # the same node type and edge type as the graph's
    for key in _global_keys(data):
        raise ValueError(f"graph attribute '{key}' cannot be saved; delete it first")
    node_arrays = [
        _store_arrays(data[t], _node_owner(t, homogeneous), ("num_nodes",))
        for t in graph.node_types
    ]
    edge_arrays = _edge_arrays(data, graph, homogeneous)
    path = Path(directory)
    path.mkdir(parents=True, exist_ok=True)
    token = secrets.token_hex(4)
    node_entries = []
    for i, (node_type, arrays) in enumerate(zip(graph.node_types, node_arrays, strict=True)):
        attrs = _write_attrs(path, f"node_{i}_{{}}_{token}.npy", arrays)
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
                "attrs": _write_attrs(path, f"edge_{i}_attr_{{}}_{token}.npy", edge_arrays[i]),
            }
        )
    metadata: dict[str, Any] = {"format": FORMAT, "version": VERSION}
    if homogeneous:
        metadata.update(version=DATA_VERSION, graph="Data")
    metadata.update(
        {
            "time_attr": time_attr,
            "node_types": node_entries,
            "edge_types": edge_entries,
        }
    )
    # Written last, so the directory always holds one complete graph.
    temporary = path / (METADATA + ".tmp")
    temporary.unlink(missing_ok=True)  # a link left there is removed, never written through
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC
    with os.fdopen(os.open(temporary, flags, 0o644), "w", encoding="utf-8") as file:
        file.write(json.dumps(metadata, indent=1))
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


def _shown(value: Any) -> str:
    """A short repr of a value read from the metadata, safe for any nesting or length."""
    return _SHORT.repr(value)


_SHORT = reprlib.Repr()
_SHORT.maxlevel, _SHORT.maxstring, _SHORT.maxother = 3, 80, 80
# Metadata is a few hundred bytes per node type and attribute; anything larger is refused.
METADATA_LIMIT = 16 << 20
_HEADER_LIMIT = 10_000  # bytes of a .npy header (numpy's own default limit)
_NPY_HEADERS = {
    (1, 0): np.lib.format.read_array_header_1_0,
    (2, 0): np.lib.format.read_array_header_2_0,
}
_OPEN_FLAGS = os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC


class _Folder:
    """A saved graph's directory, opened once: every file is opened relative to it, as a
    regular file directly inside it (never through a link out of it, never a FIFO or a
    device), so nothing outside the directory is read and no open blocks."""

    def __init__(self, path: Path) -> None:
        self.path = path
        try:
            self.real = os.path.realpath(path)
            self.fd = os.open(
                self.real, os.O_RDONLY | os.O_DIRECTORY | os.O_NONBLOCK | os.O_CLOEXEC
            )
        except (OSError, ValueError) as error:
            raise _fail(path, f"cannot open the directory: {error}") from error

    def __enter__(self) -> _Folder:
        return self

    def __exit__(self, *exc: object) -> None:
        os.close(self.fd)

    def open_regular(self, name: str, failure: str) -> io.BufferedReader:
        """The regular file ``name`` of the directory, open for reading. A link is followed
        only to a file of the directory itself."""
        target = os.path.realpath(os.path.join(self.real, name))
        _expect(
            os.path.dirname(target) == self.real,
            self.path,
            f"{failure}: {name!r} resolves outside the directory",
        )
        base = os.path.basename(target)
        try:
            # Nothing but a regular file is opened (opening a device can act on it); the
            # directory is the one opened above, and the final name is no link.
            if stat.S_ISREG(os.stat(base, dir_fd=self.fd, follow_symlinks=False).st_mode):
                fd = os.open(base, _OPEN_FLAGS, dir_fd=self.fd)
            else:
                fd = None
        except OSError as error:
            raise _fail(self.path, f"{failure}: {error}") from error
        # Checked again on the open file: the name may have been replaced meanwhile.
        if fd is not None and not stat.S_ISREG(os.fstat(fd).st_mode):
            os.close(fd)
            fd = None
        if fd is None:
            raise _fail(self.path, f"{failure}: {name!r} is not a regular file")
        return os.fdopen(fd, "rb")


def _plain_name(directory: Path, name: Any, what: str) -> str:
    """A file name from the metadata: a plain '.npy' name, nothing that leads elsewhere."""
    _expect(
        isinstance(name, str) and _FILE_NAME.fullmatch(name) is not None,
        directory,
        f"{what}: file name {_shown(name)} is not a plain '.npy' name",
    )
    return name


def _size(shape: tuple[int, ...], dtype: np.dtype) -> int:
    size = dtype.itemsize
    for extent in shape:
        size *= extent
    return size


def _load(folder: _Folder, name: Any, what: str, dtype: np.dtype, shape: tuple, mappings: list):
    """The array of a .npy file of the directory, mapped copy-on-write; its header must
    give exactly ``dtype`` and ``shape`` and the file hold exactly that many bytes."""
    directory = folder.path
    name = _plain_name(directory, name, what)
    failure = f"{what}: cannot load {name!r}"
    with folder.open_regular(name, failure) as file:
        try:
            version = np.lib.format.read_magic(file)
            if version not in _NPY_HEADERS:
                raise ValueError(f"unsupported .npy format version {version}")
            header = _NPY_HEADERS[version](file, max_header_size=_HEADER_LIMIT)
        except Exception as error:  # a header from outside: any failure means a bad file
            raise _fail(directory, f"{failure}: bad .npy header: {error!r}"[:500]) from error
        file_shape, fortran_order, file_dtype = header
        _expect(not file_dtype.hasobject, directory, f"{failure}: it holds Python objects")
        _expect(
            file_dtype == dtype and tuple(file_shape) == shape,
            directory,
            f"{what}: {name!r} holds {file_dtype} of shape {tuple(file_shape)}, the metadata "
            f"says {dtype} of shape {shape}",
        )
        _expect(not fortran_order, directory, f"{failure}: it is in Fortran order")
        offset = file.tell()
        size = os.fstat(file.fileno()).st_size
        _expect(
            size == offset + _size(shape, dtype),
            directory,
            f"{failure}: {size - offset} bytes of data, its header gives " f"{_size(shape, dtype)}",
        )
        try:
            mapping = mmap.mmap(file.fileno(), size, access=mmap.ACCESS_COPY)
        except (OSError, ValueError) as error:
            raise _fail(directory, f"{failure}: {error}") from error
    mappings.append(mapping)
    return np.ndarray(shape, dtype=dtype, buffer=mapping, offset=offset)


def _advise_random(mappings: list) -> None:
    """Tells the kernel that the mappings are read at random: sampling and gathering read a
    few rows here and there, and readahead would fill the memory with pages never read
    (on a graph larger than memory it evicts the pages the next read needs). Only advice:
    a kernel that refuses it changes nothing."""
    advice = getattr(mmap, "MADV_RANDOM", None)
    if advice is None:
        return
    for mapping in mappings:
        try:
            mapping.madvise(advice)
        except (OSError, ValueError):
            pass


def _is_count(value: Any) -> bool:
    return isinstance(value, int) and not isinstance(value, bool) and 0 <= value < 1 << 63


def _read_metadata(folder: _Folder) -> tuple[dict[str, Any], str]:
    """The metadata and the digest of its bytes, which names this save of the directory."""
    directory = folder.path
    with folder.open_regular(METADATA, f"cannot read {METADATA}") as file:
        try:
            raw = file.read(METADATA_LIMIT + 1)
        except OSError as error:
            raise _fail(directory, f"cannot read {METADATA}: {error}") from error
    _expect(
        len(raw) <= METADATA_LIMIT, directory, f"{METADATA} is larger than {METADATA_LIMIT} bytes"
    )
    save_id = hashlib.sha256(raw).hexdigest()
    try:
        metadata = json.loads(raw.decode("utf-8"))
    except UnicodeDecodeError as error:
        raise _fail(directory, f"{METADATA} is not UTF-8 text: {error}") from error
    except json.JSONDecodeError as error:
        raise _fail(directory, f"{METADATA} is not valid JSON: {error}") from error
    except ValueError as error:  # an integer of thousands of digits
        raise _fail(directory, f"{METADATA} holds a value that cannot be read: {error}") from error
    except RecursionError as error:
        raise _fail(directory, f"{METADATA} nests too deeply to be read") from error
    _expect(isinstance(metadata, dict), directory, f"{METADATA} is not an object")
    _expect(
        metadata.get("format") == FORMAT and metadata.get("version") in _READABLE,
        directory,
        f"{METADATA} is not a version {_VERSIONS_READ} nexagra_pyg saved graph",
    )
    keys = {"format", "version", "time_attr", "node_types", "edge_types"}
    if metadata["version"] >= DATA_VERSION:
        keys.add("graph")
    _expect(
        set(metadata) == keys,
        directory,
        f"{METADATA} has unexpected keys {_shown(sorted(set(metadata)))}",
    )
    _expect(
        metadata.get("graph", "HeteroData") in _KINDS,
        directory,
        f"bad graph kind {_shown(metadata.get('graph'))}",
    )
    time_attr = metadata["time_attr"]
    _expect(time_attr is None or isinstance(time_attr, str), directory, "bad time_attr")
    _expect(isinstance(metadata["node_types"], list), directory, "node_types is not a list")
    _expect(isinstance(metadata["edge_types"], list), directory, "edge_types is not a list")
    return metadata, save_id


def _open_nodes(folder: _Folder, metadata: dict[str, Any], mappings: list):
    directory = folder.path
    data = HeteroData()
    num_nodes: dict[str, int] = {}
    arrays: dict[tuple[str, str], np.ndarray] = {}
    for entry in metadata["node_types"]:
        _expect(
            isinstance(entry, dict) and set(entry) == {"name", "num_nodes", "attrs"},
            directory,
            f"bad node type entry {_shown(entry)}",
        )
        name, count, attrs = entry["name"], entry["num_nodes"], entry["attrs"]
        _expect(
            isinstance(name, str) and bool(name), directory, f"bad node type name {_shown(name)}"
        )
        _expect(name not in num_nodes, directory, f"node type '{name}' appears twice")
        _expect(_is_count(count), directory, f"node type '{name}': bad num_nodes {_shown(count)}")
        num_nodes[name] = count
        store = data[name]
        for key, array in _open_attrs(folder, attrs, f"node type '{name}'", mappings):
            arrays[name, key] = array
            store[key] = torch.from_numpy(array)
        store.num_nodes = count
    return data, num_nodes, arrays


def _open_attrs(folder: _Folder, attrs: Any, owner: str, mappings: list):
    """(name, mapped array) of every attribute entry of a node or edge type."""
    directory = folder.path
    _expect(isinstance(attrs, list), directory, f"{owner}: attrs is not a list")
    seen: set[str] = set()
    for attr in attrs:
        _expect(
            isinstance(attr, dict) and set(attr) == {"name", "file", "dtype", "shape"},
            directory,
            f"{owner}: bad attribute entry {_shown(attr)}",
        )
        key, dtype, shape = attr["name"], attr["dtype"], attr["shape"]
        _expect(
            isinstance(key, str) and key.isidentifier() and key not in seen,
            directory,
            f"{owner}: bad or repeated attribute name {_shown(key)}",
        )
        what = f"attribute '{key}' of {owner}"
        _expect(
            isinstance(dtype, str) and dtype in _DTYPES,
            directory,
            f"{what}: dtype {_shown(dtype)} is not supported",
        )
        _expect(
            isinstance(shape, list) and all(_is_count(n) for n in shape),
            directory,
            f"{what}: bad shape {_shown(shape)}",
        )
        seen.add(key)
        yield key, _load(folder, attr["file"], what, _DTYPES[dtype], tuple(shape), mappings)


def _open_edges(folder: _Folder, metadata: dict[str, Any], data: HeteroData, num_nodes, mappings):
    directory = folder.path
    edge_types, colptr, row, col = [], {}, {}, {}
    arrays: dict[tuple[tuple[str, ...], str], np.ndarray] = {}
    names: dict[str, tuple[str, ...]] = {}
    fields = {"type", "num_edges", "edge_index", "colptr"}
    if metadata["version"] >= 2:
        fields.add("attrs")
    for entry in metadata["edge_types"]:
        _expect(
            isinstance(entry, dict) and set(entry) == fields,
            directory,
            f"bad edge type entry {_shown(entry)}",
        )
        edge_type, count = entry["type"], entry["num_edges"]
        _expect(
            isinstance(edge_type, list)
            and len(edge_type) == 3
            and all(isinstance(part, str) and part for part in edge_type),
            directory,
            f"bad edge type {_shown(edge_type)}",
        )
        edge_type = tuple(edge_type)
        what = f"edge type {edge_type}"
        _expect(edge_type not in edge_types, directory, f"{what} appears twice")
        key = edge_type_key(edge_type)
        _expect(
            key not in names,
            directory,
            f"edge types {names.get(key)} and {edge_type} have the same name {key!r} once "
            "joined with '__'",
        )
        names[key] = edge_type
        _expect(_is_count(count), directory, f"{what}: bad num_edges {_shown(count)}")
        for end in (edge_type[0], edge_type[2]):
            _expect(end in num_nodes, directory, f"{what}: unknown node type '{end}'")
        num_dst = num_nodes[edge_type[2]]
        index = _load(folder, entry["edge_index"], what, np.dtype(np.int64), (2, count), mappings)
        pointers = _load(
            folder, entry["colptr"], what, np.dtype(np.int64), (num_dst + 1,), mappings
        )
        _expect(
            pointers[0] == 0 and pointers[-1] == count,
            directory,
            f"{what}: colptr does not run from 0 to num_edges",
        )
        edge_types.append(edge_type)
        # The sampler reads the mapped arrays themselves, which nothing but this graph
        # holds: a move of the edge_index tensor's storage (share_memory_()) leaves them.
        colptr[key], row[key], col[key] = pointers, index[0], index[1]
        store = data[edge_type]
        store.edge_index = torch.from_numpy(index)
        for name, array in _open_attrs(folder, entry.get("attrs", []), what, mappings):
            arrays[edge_type, name] = array
            store[name] = torch.from_numpy(array)
    return edge_types, colptr, row, col, arrays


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
        times = graph.edge_time.get(key)
        if times is None and edge_type[0] in graph.node_time:
            times = graph.node_time[edge_type[0]][sources]
        if times is not None and sources.size > 1:
            steps = np.diff(times)
            same_column = destinations[1:] == destinations[:-1]
            _expect(
                not bool(np.any((steps < 0) & same_column)),
                directory,
                f"{what}: sources of a destination are not in time order",
            )


def _times(directory: Path, times: np.ndarray, count: int, owner: str) -> np.ndarray:
    per = "edge" if owner.startswith("edge") else "node"
    _expect(
        times.dtype.kind in "iu" and times.shape == (count,),
        directory,
        f"time attribute of {owner} is not one integer per {per}",
    )
    # int64 times are the mapped array itself; narrower ones are widened (a copy).
    return times if times.dtype == np.int64 else times.astype(np.int64)


def _as_data(directory: Path, data: HeteroData, edge_types: list) -> Data:
    """The saved Data from its one node type and one edge type."""
    _expect(
        tuple(data.node_types) == (HOMOGENEOUS_TYPE,) and edge_types == [HOMOGENEOUS_EDGE_TYPE],
        directory,
        f"a saved Data has the node type '{HOMOGENEOUS_TYPE}' and the edge type "
        f"{HOMOGENEOUS_EDGE_TYPE} only",
    )
    nodes, edges = data[HOMOGENEOUS_TYPE], data[HOMOGENEOUS_EDGE_TYPE]
    both = sorted(set(nodes.keys()) & set(edges.keys()))
    _expect(not both, directory, f"attributes {_shown(both)} are both node and edge attributes")
    out = Data()
    for store in (nodes, edges):
        for key, value in store.items():
            out[key] = value
    return out


def _open(
    directory: str | os.PathLike, verify: bool, save_id: str | None = None
) -> tuple[Data | HeteroData, ConvertedGraph]:
    path = Path(directory)
    mappings: list[mmap.mmap] = []
    with _Folder(path) as folder:
        metadata, found_id = _read_metadata(folder)
        _expect(
            save_id is None or found_id == save_id,
            path,
            "the directory holds another save than the one this graph was opened from "
            "(it was saved again since); open it again",
        )
        data, num_nodes, arrays = _open_nodes(folder, metadata, mappings)
        opened_edges = _open_edges(folder, metadata, data, num_nodes, mappings)
        edge_types, colptr, row, col, edge_arrays = opened_edges
        real = folder.real
    time_attr = metadata["time_attr"]
    node_time: dict[str, np.ndarray] = {}
    edge_time: dict[str, np.ndarray] = {}
    if time_attr is not None:
        for node_type in num_nodes:
            times = arrays.get((node_type, time_attr))
            if times is not None:
                node_time[node_type] = _times(
                    path, times, num_nodes[node_type], f"node type '{node_type}'"
                )
        for edge_type in edge_types:
            times = edge_arrays.get((edge_type, time_attr))
            if times is not None:
                edge_time[edge_type_key(edge_type)] = _times(
                    path,
                    times,
                    row[edge_type_key(edge_type)].size,
                    f"edge type {type_name(edge_type)}",
                )
        _expect(
            bool(node_time) != bool(edge_time),
            path,
            f"time attribute '{time_attr}' is on "
            + ("both nodes and edges" if node_time else "no node or edge type"),
        )
    homogeneous = metadata.get("graph") == "Data"
    graph = ConvertedGraph(
        is_hetero=not homogeneous,
        node_types=tuple(num_nodes),
        edge_types=tuple(edge_types),
        num_nodes=num_nodes,
        colptr=colptr,
        row=row,
        node_time=node_time,
        time_attr=time_attr,
        directory=real,
        save_id=found_id,
        edge_time=edge_time,
        time_level=None if time_attr is None else ("edge" if edge_time else "node"),
    )
    opened: Data | HeteroData = _as_data(path, data, edge_types) if homogeneous else data
    if verify:
        _verify(path, graph, col)
    # After the verification pass, which reads in order and gains from readahead.
    _advise_random(mappings)
    return opened, graph


def open_graph(directory: str | os.PathLike, verify: bool = True) -> Data | HeteroData:
    """Opens a graph written by :func:`save_graph` (a Data or HeteroData, as it was saved),
    memory-mapped (see the module docs).

    The directory is treated as input from outside: only regular files directly inside it
    are read, the metadata is checked (size, names, shapes, dtypes, file names, edge type
    names), every ``.npy`` header must match it and every file hold exactly its data; with
    ``verify`` (the default) also every node id, colptr step and column time order are
    checked, a vectorised pass over the adjacency. The mappings are then advised for random
    access (``madvise(MADV_RANDOM)``). Raises :class:`SavedGraphError` on any fault.
    """
    data, graph = _open(directory, verify)
    attach(data, graph)
    return data


def reopen_converted(
    directory: str, save_id: str | None, weight_attr: str | None = None
) -> ConvertedGraph:
    """The converted graph of a directory, mapped again in another process (a sampler that
    was unpickled); raises :class:`SavedGraphError` if the directory now holds another save."""
    data, graph = _open(directory, verify=False, save_id=save_id)
    return graph if weight_attr is None else with_weights(graph, data, weight_attr)


def with_weights(
    graph: ConvertedGraph, data: Data | HeteroData, weight_attr: str
) -> ConvertedGraph:
    """An opened graph with the weights of its edge attribute ``weight_attr`` (its edges
    are in row order, so the attribute is aligned with ``row`` as it is)."""
    weights = {}
    for edge_type, key in zip(graph.edge_types, graph.keys, strict=True):
        store = data[edge_type] if graph.is_hetero else data
        if weight_attr in store:
            what = f"edge type {type_name(edge_type)}"
            weights[key] = edge_weights(store[weight_attr], weight_attr, what, graph.row[key].size)
    if not weights:
        raise ValueError(f"weight_attr '{weight_attr}' is not an attribute of any edge type")
    return dataclasses.replace(graph, edge_weight=weights, weight_attr=weight_attr)
