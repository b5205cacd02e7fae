#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>
#include <tuple>

#include "bindings/sampler_handle.h"
#include "sampler/neighbor_sampler.h"

namespace nexagra::bindings {

namespace py = pybind11;

using SampleResult = std::tuple<py::dict, py::dict, py::dict, py::dict, py::dict, py::dict>;

// NeighborSampler.sample: checks the request, runs the hops, returns the six
// result dicts. Refuses to start while another call on the sampler runs.
SampleResult sample(SamplerHandle self, const py::dict& num_neighbors,
                    const py::dict& sampling_time_offsets, const std::string& entity_table,
                    const py::array& seed_node, const py::array& seed_time);

}  // namespace nexagra::bindings
