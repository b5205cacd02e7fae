"""PyTorch Geometric on nexagra: PyG 2.8's neighbour sampling, drawn by nexagra_parallel.

- :class:`NeighborSampler`: PyG's ``torch_geometric.sampler.NeighborSampler`` (same
  arguments, defaults and outputs) for ``Data`` and ``HeteroData``, drawing with
  ``nexagra_parallel.Sampler``; it serves ``torch_geometric.loader.NodeLoader`` and
  ``LinkLoader`` too.
- :class:`NeighborLoader`: PyG 2.8's ``NeighborLoader`` (same arguments, defaults and
  batches), with ``time_windows``, ``seed``, ``num_threads`` and ``prefetch`` besides.
- :class:`LinkNeighborLoader`: PyG 2.8's ``LinkNeighborLoader``, with the same additions.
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
