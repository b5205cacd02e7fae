/*
 * Builds the nexagra Python module by handing it to register_sampler.
 */
#include <pybind11/pybind11.h>

#include "bindings/register_sampler.h"

PYBIND11_MODULE(nexagra, module) { nexagra::bindings::register_sampler(module); }
