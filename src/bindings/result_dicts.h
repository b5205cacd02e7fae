#pragma once

#include <pybind11/pybind11.h>

#include <tuple>

#include "sampler/neighbor_sampler.h"

namespace nexagra::bindings {

namespace py = pybind11;

// The six result dicts (rows, cols, nodes, batches, node counts per hop, edge
// counts per hop) built from the sampler's filled call tables. Buffers are
// told when their values have been copied.
std::tuple<py::dict, py::dict, py::dict, py::dict, py::dict, py::dict> result_dicts(
    NeighborSampler& sampler);

}  // namespace nexagra::bindings
