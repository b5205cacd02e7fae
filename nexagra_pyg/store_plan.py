"""Which values of a graph's node store a batch gathers, planned once per graph and store.

PyG decides per key whether a value is a node attribute (``is_node_attr``) and along which
dimension it is gathered (``__cat_dim__``); for the same values the answers stay the same,
so a batch reuses them while the store holds the very values it was planned for (compared
by identity): setting, replacing or removing a value, or another store or graph, plans it
again. The plan itself says nothing of the values' memory; its ``memory`` slot keeps what a
batch made of it, for the batch to check against the values as they are.
"""

from __future__ import annotations

import weakref
from typing import Any

from torch_geometric.data.storage import BaseStorage

# (key, value, dim) of each gathered value in store order; value None: the node count.
Attributes = tuple[tuple[str, Any, int], ...]

_MISSING = object()


class StorePlan:
    """The node attributes of one store, as planned for the values it holds now."""

    __slots__ = ("attributes", "memory", "name", "store", "values")

    def __init__(self, store: BaseStorage, node_type: Any) -> None:
        self.store = store
        self.name = "the nodes" if node_type is None else f"'{node_type}'"
        self.values = store.to_dict()
        parent = store._parent()
        attributes = []
        for key, value in store.items():
            if key == "num_nodes":
                attributes.append((key, None, 0))
            elif store.is_node_attr(key):
                attributes.append((key, value, parent.__cat_dim__(key, value, store)))
        self.attributes: Attributes = tuple(attributes)
        # What a batch last made of the values' memory, kept by its maker with what it read
        # of the values to tell when to make it again (None: nothing yet).
        self.memory: Any = None

    def fits(self, store: BaseStorage) -> bool:
        """Whether ``store`` is the store planned, holding the same values."""
        if store is not self.store:
            return False
        current = store.to_dict()
        if len(current) != len(self.values):
            return False
        get = current.get
        return all(get(key, _MISSING) is value for key, value in self.values.items())


# Per graph (by id, while it lives): its stores' plans by node type (None for a Data).
_plans: dict[int, tuple[weakref.ref, dict[Any, StorePlan]]] = {}


class _Forget:
    """The callback dropping the plans of a freed graph (not those of a later one)."""

    __slots__ = ("key",)

    def __init__(self, key: int) -> None:
        self.key = key

    def __call__(self, ref: weakref.ref) -> None:
        entry = _plans.get(self.key)
        if entry is not None and entry[0] is ref:
            del _plans[self.key]


def store_plan(data: Any, node_type: Any, store: BaseStorage) -> StorePlan:
    """The plan of node store ``store`` (``node_type`` of ``data``; None for a Data),
    made again when it no longer fits."""
    key = id(data)
    entry = _plans.get(key)
    if entry is None or entry[0]() is not data:
        ref = weakref.ref(data, _Forget(key))
        entry = _plans[key] = (ref, {})
    plans = entry[1]
    plan = plans.get(node_type)
    if plan is None or not plan.fits(store):
        plan = plans[node_type] = StorePlan(store, node_type)
    return plan
