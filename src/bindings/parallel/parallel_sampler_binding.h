#pragma once

#include <pybind11/pybind11.h>

namespace nexagra::bindings {

// Registers nexagra_parallel.Sampler.
void register_parallel_sampler(pybind11::module_& module);

}  // namespace nexagra::bindings
