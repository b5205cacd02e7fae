#include "bindings/register_sampler.h"

#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <vector>

#include "bindings/graph_input.h"
#include "bindings/sample_call.h"
#include "sampler/neighbor_sampler.h"

namespace nexagra::bindings {

namespace py = pybind11;

namespace {

std::unique_ptr<NeighborSampler> construct(std::vector<std::string> node_types,
                                           std::vector<EdgeTypeTriple> edge_types,
                                           const py::dict& colptr, const py::dict& row,
                                           const py::object& node_time, std::int32_t seed) {
  const py::dict times = py::isinstance<py::dict>(node_time)
                             ? py::reinterpret_borrow<py::dict>(node_time)
                             : py::dict(node_time);  // dict(node_time); its error propagates
  std::vector<std::string> keys;
  keys.reserve(edge_types.size());
  for (const EdgeTypeTriple& edge_type : edge_types) keys.push_back(edge_type_key(edge_type));
  GraphArrays arrays = read_graph_arrays(node_types, keys, colptr, row, times);
  return std::make_unique<NeighborSampler>(std::move(node_types), std::move(edge_types),
                                           std::move(arrays), seed);
}

}  // namespace

void register_sampler(py::module_& module) {
  py::class_<NeighborSampler>(module, "NeighborSampler")
      .def(py::init(&construct), py::arg("node_types"), py::arg("edge_types"), py::arg("colptr"),
           py::arg("row"), py::arg("node_time"), py::arg("seed") = 123)
      .def("sample", &sample, py::arg("num_neighbors"), py::arg("sampling_time_offsets"),
           py::arg("entity_table"), py::arg("seed_node"), py::arg("seed_time"));
}

}  // namespace nexagra::bindings
