#pragma once

#include <pybind11/pybind11.h>

namespace nexagra::bindings {

// Adds the NeighborSampler class, its constructor and `sample` to the module.
void register_sampler(pybind11::module_& module);

}  // namespace nexagra::bindings
