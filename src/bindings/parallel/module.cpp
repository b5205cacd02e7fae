// The nexagra_parallel module: the parallel sampler's Python face.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings/parallel/floor_loop.h"
#include "bindings/parallel/parallel_sampler_binding.h"
#include "bindings/parallel/row_gather_binding.h"

// Runs when nexagra_parallel is first imported. The name given here must match the file name of
// the built extension, and an exception out of a register call makes the import fail.
PYBIND11_MODULE(nexagra_parallel, module) {
  module.doc() =
      "Neighbour sampling on all cores: every selection mode, shared or per-batch "
      "relabelling, keyed draws from a seed per call.";
  nexagra::bindings::register_parallel_sampler(module);
  nexagra::bindings::register_floor_loop(module);
  nexagra::bindings::register_row_gather(module);
}
