"""Runs fuzz cases against nexagra in this process and prints one line per case.

Reads a pickled list of cases from stdin. A case is a dict with "ctor" (constructor
keyword arguments) and "calls" (a list of sample keyword arguments), every value an
argument recipe (see `build`); recipes, not objects, because pickling would turn strided
or byte-swapped arrays into plain ones. Each line lists the outcomes of the constructor
and of every call: "ok" or the exception's type name, with its message after a tab for
unexpected kinds. A crash shows as a missing line and a non-zero exit status.
"""

import pickle
import sys
import types

import numpy as np

from nexagra import NeighborSampler

EXPECTED = {
    "RuntimeError",
    "TypeError",
    "KeyError",
    "IndexError",
    "ValueError",
    "UnicodeDecodeError",
    "UnicodeEncodeError",
    "OverflowError",
    "MemoryError",
    "_ArrayMemoryError",
}


class IndexRaises:
    def __index__(self):
        raise ValueError("bound refuses")


class IndexHuge:
    def __index__(self):
        return 2**70


class IndexFive:
    def __index__(self):
        return 5


class StrRaises:
    def __str__(self):
        raise ValueError("key refuses")

    def __hash__(self):
        return 0


class ArrayRaises:
    def __array__(self, *args, **kwargs):
        raise ValueError("no array")


class RowRaises:
    def __getitem__(self, index):
        raise IndexError("no row")

    def __len__(self):
        return 1


OBJECTS = {
    "index_raises": IndexRaises,
    "index_huge": IndexHuge,
    "index_five": IndexFive,
    "str_raises": StrRaises,
    "array_raises": ArrayRaises,
    "row_raises": RowRaises,
    "nan": lambda: float("nan"),
    "inf": lambda: float("inf"),
    "object": object,
}


def layout(array, how):
    if how == "swapped":
        return array.astype(array.dtype.newbyteorder())
    if how == "strided":
        spread = np.zeros((2 * array.shape[0],) + array.shape[1:], dtype=array.dtype)
        spread[::2] = array
        return spread[::2]
    if how == "reversed":
        return np.ascontiguousarray(array[::-1])[::-1]
    if how == "fortran":
        return np.asfortranarray(array)
    if how == "transposed":
        return np.ascontiguousarray(array.T).T
    if how == "readonly":
        array.setflags(write=False)
        return array
    if how == "subclass":
        return array.view(np.matrix) if array.ndim == 2 else array.view(np.recarray)
    return array


def build(recipe):
    """Turns an argument recipe into the object it describes."""
    tag = recipe[0]
    if tag == "raw":
        return recipe[1]
    if tag == "arr":
        _, values, dtype, how, shape = recipe
        array = np.array(values, dtype=np.int64)
        if shape is not None:
            array = array.reshape(shape)
        array = array.astype(dtype)
        return layout(array, how) if array.ndim > 0 else array
    if tag == "obj":
        return OBJECTS[recipe[1]]()
    if tag == "list":
        return [build(item) for item in recipe[1]]
    if tag == "tuple":
        return tuple(build(item) for item in recipe[1])
    if tag == "dict":
        return {build(key): build(value) for key, value in recipe[1]}
    if tag == "subdict":
        return type("SubDict", (dict,), {})(build(("dict", recipe[1])))
    if tag == "proxy":
        return types.MappingProxyType(build(("dict", recipe[1])))
    raise ValueError(f"unknown recipe {tag}")


def outcome(error):
    name = type(error).__name__
    if name not in EXPECTED or str(error) == "Caught an unknown exception!":
        return f"{name}\t{str(error)[:300]!r}"
    return name


def check_result(result, sampler_types):
    """Structural invariants of a result; returns a problem or None."""
    if not (isinstance(result, tuple) and len(result) == 6):
        return "not a 6-tuple"
    for d in result:
        for value in d.values():
            if not (isinstance(value, np.ndarray) and value.dtype == np.int64 and value.ndim == 1):
                return "bad array"
    rows, cols, nodes, batches, node_counts, edge_counts = result
    for key in nodes:
        if len(nodes[key]) != len(batches[key]) or node_counts[key].sum() != len(nodes[key]):
            return f"node counts of {key}"
    for key in rows:
        if len(rows[key]) != len(cols[key]) or edge_counts[key].sum() != len(rows[key]):
            return f"edge counts of {key}"
        src, _, dst = sampler_types.get(key, (None, None, None))
        if dst in nodes and len(cols[key]) and cols[key].max() >= len(nodes[dst]):
            return f"cols of {key}"
        if src in nodes and len(rows[key]) and rows[key].max() >= len(nodes[src]):
            return f"rows of {key}"
    return None


def run_case(case):
    try:
        ctor = {name: build(recipe) for name, recipe in case["ctor"].items()}
        calls = [{name: build(recipe) for name, recipe in call.items()} for call in case["calls"]]
    except Exception as error:  # a recipe that numpy cannot build
        return f"build-error\t{error!r}"
    try:
        sampler = NeighborSampler(**ctor)
    except BaseException as error:
        return outcome(error)
    edge_types = {}
    try:
        edge_types = {"__".join(map(str, e)): tuple(map(str, e)) for e in ctor["edge_types"]}
    except Exception:
        pass
    outcomes = ["ok"]
    for call in calls:
        try:
            result = sampler.sample(**call)
        except BaseException as error:
            outcomes.append(outcome(error))
            continue
        problem = check_result(result, edge_types)
        outcomes.append("ok" if problem is None else f"BAD_RESULT\t{problem}")
    return " ".join(outcomes)


def main():
    cases = pickle.load(sys.stdin.buffer)
    for case in cases:
        print(run_case(case), flush=True)


if __name__ == "__main__":
    main()
