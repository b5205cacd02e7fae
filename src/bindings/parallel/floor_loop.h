#pragma once

#include <pybind11/pybind11.h>

namespace nexagra::bindings {

// Registers nexagra_parallel._floor_loop, the yardstick of bench/parallel_sampler.py.
void register_floor_loop(pybind11::module_& module);

}  // namespace nexagra::bindings
