#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "sampler/graph_arrays.h"

namespace nexagra::bindings {

namespace py = pybind11;

// Validates the three graph dicts, then fetches every array the sampler
// reads, each as contiguous native int64 kept alive with the sampler.
GraphArrays read_graph_arrays(const std::vector<std::string>& node_types,
                              const std::vector<std::string>& edge_type_keys,
                              const py::dict& colptr, const py::dict& row,
                              const py::dict& node_time);

}  // namespace nexagra::bindings
