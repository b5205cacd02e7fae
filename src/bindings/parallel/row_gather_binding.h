#pragma once

#include <pybind11/pybind11.h>

namespace nexagra::bindings {

// Registers nexagra_parallel.take_rows and start_take_rows: rows of arrays
// gathered by index arrays into the caller's outputs, on many threads, the
// latter while Python goes on.
void register_row_gather(pybind11::module_& module);

}  // namespace nexagra::bindings
