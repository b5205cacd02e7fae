"""PyTorch Geometric on nexagra: HeteroData in, HeteroData mini-batches out.

- :class:`NeighborSampler`: a ``torch_geometric.sampler.BaseSampler`` drawing with
  ``nexagra.NeighborSampler``, for ``torch_geometric.loader.NodeLoader``.
- :class:`LinkNeighborLoader`: PyG 2.8's ``LinkNeighborLoader`` over that sampler, with
  the same keywords besides as :class:`NeighborLoader`.
- :class:`NeighborLoader`: PyG 2.8's ``NeighborLoader`` (same arguments, defaults and
  batches), with ``time_windows``, ``seed``, ``num_threads`` and ``prefetch`` besides.
- :func:`save_graph` / :func:`open_graph`: a converted graph on disk, opened memory-mapped
  and shared by every process that opens it.
"""

from nexagra_pyg.conversion import ConvertedGraph, convert, edge_type_key, graph_of
from nexagra_pyg.link_loader import LinkNeighborLoader
from nexagra_pyg.loader import NeighborLoader
from nexagra_pyg.sampler import NeighborSampler
from nexagra_pyg.saved_graph import SavedGraphError, open_graph, save_graph

__all__ = [
    "ConvertedGraph",
    "LinkNeighborLoader",
    "NeighborLoader",
    "NeighborSampler",
    "SavedGraphError",
    "convert",
    "edge_type_key",
    "graph_of",
    "open_graph",
    "save_graph",
]
