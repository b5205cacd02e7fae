"""Link-level sampling: seed edges, their negatives, and the metadata PyG's ``LinkLoader``
reads.

Both ends of every seed edge become seed nodes. With ``disjoint`` each end is its own seed
(and ``batch`` is taken modulo the number of positive edges, so that an edge's two ends and
its negatives share one subgraph number); otherwise the seeds are the distinct ends and the
label indices point into them. Negatives ("binary": random node pairs; "triplet": random
destinations for each positive source) are drawn by a ``torch.Generator`` seeded from the
sampler's ``call_seed(b"negatives", <the batch>)``: the sampler's ``seed`` and epoch fix
them, and which loader worker draws a batch does not change them. With node times, a
negative is a node whose time is not later than the time of the edge it stands against.
"""

from __future__ import annotations

import math
from typing import Any, Literal

import numpy as np
import torch
from torch import Tensor
from torch_geometric.sampler import (
    EdgeSamplerInput,
    HeteroSamplerOutput,
    NegativeSampling,
    SamplerOutput,
)

Endpoint = Literal["src", "dst"]

# Redraws of negatives later than their edge before falling back to the earliest node.
_TIME_RETRIES = 5


def _framed(data: bytes) -> bytes:
    return len(data).to_bytes(8, "little") + data


def _tensor_bytes(tensor: Tensor) -> bytes:
    return _framed(str(tensor.dtype).encode()) + _framed(tensor.contiguous().numpy().tobytes())


def batch_name(inputs: EdgeSamplerInput) -> bytes:
    """Bytes naming a batch of seed edges: its edge type, ends and times (one to one)."""
    name = b""
    for node_type in inputs.input_type or ():
        name += _framed(node_type.encode("utf-8", "surrogatepass"))
    name = _framed(name) + _tensor_bytes(inputs.row) + _tensor_bytes(inputs.col)
    if inputs.time is not None:
        name += _tensor_bytes(inputs.time)
    return name


def _is_integer(tensor: Any) -> bool:
    return (
        isinstance(tensor, Tensor)
        and not tensor.dtype.is_floating_point
        and not tensor.dtype.is_complex
        and tensor.dtype != torch.bool
    )


def _check_ends(ends: Tensor, which: str, node_type: str | None, count: int) -> Tensor:
    where = "edge_label_index" if node_type is None else f"edge_label_index ('{node_type}')"
    if not _is_integer(ends) or ends.dim() != 1:
        raise TypeError(f"{where}: the {which} nodes must be a 1-D integer tensor")
    ends = ends.to(torch.int64)
    if ends.numel() and (int(ends.min()) < 0 or int(ends.max()) >= count):
        bad = ends[(ends < 0) | (ends >= count)][0]
        raise ValueError(
            f"{where}: {which} node id {int(bad)} is out of range (the graph has {count} nodes)"
        )
    return ends


def _weight_name(neg_sampling: NegativeSampling, endpoint: Endpoint) -> str:
    """The attribute holding the endpoint's weights: ``src_weight`` / ``dst_weight``, or
    before PyG 2.5 the one ``weight`` of both ends."""
    name = f"{endpoint}_weight"
    if not hasattr(neg_sampling, name) and hasattr(neg_sampling, "weight"):
        return "weight"
    return name


def _weight(neg_sampling: NegativeSampling, endpoint: Endpoint) -> Tensor | None:
    """The endpoint's weights, or None."""
    return getattr(neg_sampling, _weight_name(neg_sampling, endpoint), None)


def _check_weight(neg_sampling: NegativeSampling, endpoint: Endpoint, count: int) -> None:
    weight = _weight(neg_sampling, endpoint)
    if weight is None:
        if count == 0:
            raise ValueError(f"cannot draw negatives: the {endpoint} node type has no nodes")
        return
    name = f"neg_sampling.{_weight_name(neg_sampling, endpoint)}"
    if not isinstance(weight, Tensor) or weight.dim() != 1 or not weight.is_floating_point():
        raise TypeError(f"{name} must be a 1-D floating-point tensor (one weight per node)")
    if weight.numel() != count:
        raise ValueError(f"{name} has {weight.numel()} entries for {count} nodes")
    if not bool(torch.isfinite(weight).all()) or bool((weight < 0).any()):
        raise ValueError(f"{name} must hold finite weights that are not negative")
    if not float(weight.sum()) > 0:
        raise ValueError(f"{name} sums to zero: no node can be drawn")


def _draw(
    neg_sampling: NegativeSampling,
    count: int,
    endpoint: Endpoint,
    num_nodes: int,
    generator: torch.Generator,
) -> Tensor:
    """``count`` nodes drawn as ``NegativeSampling.sample`` does, from ``generator``."""
    weight = _weight(neg_sampling, endpoint)
    if weight is None:
        return torch.randint(num_nodes, (count,), generator=generator)
    return torch.multinomial(weight.cpu(), count, replacement=True, generator=generator)


def negatives(
    seed: Tensor,
    neg_sampling: NegativeSampling,
    num_nodes: int,
    seed_time: Tensor | None,
    node_time: Tensor | None,
    endpoint: Endpoint,
    generator: torch.Generator,
) -> Tensor:
    """``ceil(len(seed) * amount)`` negatives for one end of the seed edges; negative ``i``
    stands against edge ``i % len(seed)``. With node times, a draw later than its edge is
    redrawn (five times at most), then replaced by the earliest node."""
    num_neg = math.ceil(seed.numel() * neg_sampling.amount)
    if node_time is None:
        return _draw(neg_sampling, num_neg, endpoint, num_nodes, generator)
    if seed_time is None:
        raise ValueError(
            "negatives of a graph with node times need edge_label_time (the time of each "
            "seed edge)"
        )
    per_edge = math.ceil(neg_sampling.amount)
    seed_time = seed_time.view(1, -1).expand(per_edge, -1)
    out = _draw(neg_sampling, per_edge * seed.numel(), endpoint, num_nodes, generator)
    out = out.view(per_edge, seed.numel())
    late = node_time[out] > seed_time
    for _ in range(_TIME_RETRIES):
        num_late = int(late.sum())
        if num_late == 0:
            break
        out[late] = redrawn = _draw(neg_sampling, num_late, endpoint, num_nodes, generator)
        late[late.clone()] = node_time[redrawn] > seed_time[late]
    else:
        if bool(late.any()):
            out[late] = node_time.argmin()
    return out.reshape(-1)[:num_neg]


def _modulo(batch: Tensor | None, num_pos: int) -> Tensor | None:
    """``batch % num_pos`` on one thread (numpy): torch's threaded integer modulo costs more
    than it saves on a batch's worth of nodes."""
    if batch is None:
        return None
    return torch.from_numpy(np.remainder(batch.numpy(), num_pos))


def _time_of(node_time: Any, node_type: str | None) -> Tensor | None:
    if isinstance(node_time, dict):
        return node_time.get(node_type)
    return node_time


def _nodes_of(num_nodes: Any, node_type: str | None) -> int:
    return int(num_nodes[node_type]) if isinstance(num_nodes, dict) else int(num_nodes)


def _check_inputs(sampler: Any, inputs: EdgeSamplerInput, neg_sampling: Any):
    """(src, dst, label, time, input type) checked against the sampler."""
    input_type = inputs.input_type
    if sampler.is_hetero:
        if input_type is None:
            raise ValueError(
                "edge_label_index has no edge type: give it as (edge type, edge index) for a "
                "HeteroData graph"
            )
        input_type = tuple(input_type)
        for node_type in (input_type[0], input_type[-1]):
            if node_type not in sampler.num_nodes:
                raise KeyError(
                    f"edge_label_index has edge type {input_type}, whose node type "
                    f"'{node_type}' is not a node type of the graph"
                )
    elif input_type is not None:
        raise ValueError(
            f"edge_label_index has edge type {input_type}, but the graph is homogeneous"
        )
    src_type = dst_type = None
    if input_type is not None:
        src_type, dst_type = input_type[0], input_type[-1]
    src = _check_ends(inputs.row, "source", src_type, _nodes_of(sampler.num_nodes, src_type))
    dst = _check_ends(inputs.col, "destination", dst_type, _nodes_of(sampler.num_nodes, dst_type))
    if src.numel() != dst.numel():
        raise ValueError(
            f"edge_label_index has {src.numel()} source and {dst.numel()} destination nodes"
        )
    if src.numel() == 0:
        raise ValueError("edge_label_index holds no edges")
    label = inputs.label
    if label is not None and (not isinstance(label, Tensor) or label.size(0) != src.numel()):
        raise ValueError(f"edge_label must be a tensor with one entry per edge ({src.numel()})")
    time = inputs.time
    if time is not None:
        if not _is_integer(time) or time.dim() != 1:
            raise TypeError("edge_label_time must be a 1-D integer tensor")
        if time.numel() != src.numel():
            raise ValueError(f"edge_label_time has {time.numel()} entries for {src.numel()} edges")
        if not sampler.disjoint:
            raise ValueError(
                "edge_label_time needs a temporal sampler (time_attr) or disjoint=True"
            )
    if neg_sampling is not None:
        if neg_sampling.is_triplet() and label is not None:
            raise ValueError(
                "'edge_label' needs to be undefined for 'triplet'-based negative sampling: "
                "use 'src_index', 'dst_pos_index' and 'dst_neg_index' of the batch instead"
            )
        if neg_sampling.is_binary():
            _check_weight(neg_sampling, "src", _nodes_of(sampler.num_nodes, src_type))
        _check_weight(neg_sampling, "dst", _nodes_of(sampler.num_nodes, dst_type))
    return src, dst, label, time, input_type


def edge_sample(
    sampler: Any,
    inputs: EdgeSamplerInput,
    neg_sampling: NegativeSampling | None = None,
) -> SamplerOutput | HeteroSamplerOutput:
    """PyG's link-level sampling over ``sampler._sample``; the output carries the metadata
    ``LinkLoader.filter_fn`` reads: ``(input_id, edge_label_index, edge_label,
    edge_label_time)``, or ``(input_id, src_index, dst_pos_index, dst_neg_index,
    edge_label_time)`` for triplet negatives. No bidirectional step."""
    neg_sampling = NegativeSampling.cast(neg_sampling)
    src, dst, edge_label, edge_label_time, input_type = _check_inputs(sampler, inputs, neg_sampling)
    disjoint = sampler.disjoint
    input_id = inputs.input_id
    if input_id is None:
        input_id = torch.arange(src.numel())
    src_type = dst_type = None
    if input_type is not None:
        src_type, dst_type = input_type[0], input_type[-1]
    num_pos = src.numel()
    num_neg = 0
    src_time = dst_time = edge_label_time
    triplet = neg_sampling is not None and neg_sampling.is_triplet()

    if neg_sampling is not None:
        num_neg = math.ceil(num_pos * neg_sampling.amount)
        generator = torch.Generator()
        generator.manual_seed(sampler.call_seed(b"negatives", batch_name(inputs)))

        def draw(ends: Tensor, endpoint: Endpoint, node_type: str | None) -> Tensor:
            return negatives(
                ends,
                neg_sampling,
                _nodes_of(sampler.num_nodes, node_type),
                edge_label_time,
                _time_of(sampler.node_time, node_type),
                endpoint,
                generator,
            )

        if triplet:
            dst = torch.cat([dst, draw(dst, "dst", dst_type)])
            if edge_label_time is not None:
                dst_time = edge_label_time.repeat(1 + neg_sampling.amount)
        else:
            src_neg = draw(src, "src", src_type)
            dst_neg = draw(dst, "dst", dst_type)
            src = torch.cat([src, src_neg])
            dst = torch.cat([dst, dst_neg])
            if edge_label is None:
                edge_label = torch.ones(num_pos)
            zeros = edge_label.new_zeros((num_neg,) + edge_label.size()[1:])
            edge_label = torch.cat([edge_label, zeros])
            if edge_label_time is not None:
                repeats = 1 + math.ceil(neg_sampling.amount)
                src_time = dst_time = edge_label_time.repeat(repeats)[: num_pos + num_neg]

    two_types = input_type is not None and src_type != dst_type
    key = b"links"
    if two_types:
        if not disjoint:
            src, inverse_src = src.unique(return_inverse=True)
            dst, inverse_dst = dst.unique(return_inverse=True)
        seed: Any = {src_type: src, dst_type: dst}
        seed_time: Any = None
        if edge_label_time is not None:
            seed_time = {src_type: src_time, dst_type: dst_time}
        num_dst_seeds = dst.numel()
    else:
        seed = torch.cat([src, dst])
        if not disjoint:
            seed, inverse_seed = seed.unique(return_inverse=True)
        seed_time = None
        if edge_label_time is not None:
            seed_time = torch.cat([src_time, dst_time])
        num_dst_seeds = seed.numel()
        if input_type is not None:
            seed = {src_type: seed}
            if seed_time is not None:
                seed_time = {src_type: seed_time}

    out = sampler._sample(seed, seed_time, key=key)

    if disjoint:
        if isinstance(out.batch, dict):
            out.batch = {nt: _modulo(b, num_pos) for nt, b in out.batch.items()}
        else:
            out.batch = _modulo(out.batch, num_pos)

    if not triplet:
        if disjoint:
            positions = torch.arange(num_pos + num_neg)
            if two_types:
                edge_label_index = positions.repeat(2).view(2, -1)
            else:
                edge_label_index = torch.arange(2 * (num_pos + num_neg)).view(2, -1)
        elif two_types:
            edge_label_index = torch.stack([inverse_src, inverse_dst], dim=0)
        else:
            edge_label_index = inverse_seed.view(2, -1)
        out.metadata = (input_id, edge_label_index, edge_label, src_time)
        return out

    # Triplets: negative destination j of edge i sits at offset num_pos * j after the
    # positive destinations.
    if disjoint:
        src_index = torch.arange(num_pos)
        first = num_pos if two_types else 2 * num_pos
        dst_pos_index = torch.arange(first - num_pos, first)
        dst_neg_index = torch.arange(first, num_dst_seeds).view(-1, num_pos).t()
    elif two_types:
        src_index = inverse_src
        dst_pos_index = inverse_dst[:num_pos]
        dst_neg_index = inverse_dst[num_pos:]
    else:
        src_index = inverse_seed[:num_pos]
        dst_pos_index = inverse_seed[num_pos : 2 * num_pos]
        dst_neg_index = inverse_seed[2 * num_pos :]
    dst_neg_index = dst_neg_index.reshape(num_pos, -1).squeeze(-1)
    out.metadata = (input_id, src_index, dst_pos_index, dst_neg_index, src_time)
    return out
