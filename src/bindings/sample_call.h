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
// result dicts. A call from another thread waits until the running call on
// the sampler ends; a re-entry from the thread running it is refused.
SampleResult sample(SamplerHandle self, const py::dict& num_neighbors,
                    const py::dict& sampling_time_offsets, const std::string& entity_table,
                    const py::array& seed_node, const py::array& seed_time);

}  // namespace nexagra::bindings
