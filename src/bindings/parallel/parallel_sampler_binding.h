#pragma once

#include <pybind11/pybind11.h>

namespace nexagra {
class HelperPool;
}  // namespace nexagra

namespace nexagra::bindings {

// Registers nexagra_parallel.Sampler.
void register_parallel_sampler(pybind11::module_& module);

// The pool threads of `object` when it is a nexagra_parallel.Sampler, else
// null.
HelperPool* sampler_helpers(pybind11::handle object);

}  // namespace nexagra::bindings
