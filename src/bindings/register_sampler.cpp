#include "bindings/register_sampler.h"

#include <pybind11/stl.h>

#include <memory>
#include <stdexcept>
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

constexpr const char* kInitTwice =
    "This NeighborSampler already holds a graph: its __init__ may run only once.";

// __init__: builds the sampler and gives it to the instance, unless Python
// code run meanwhile (a callback, another thread) initialised the instance.
void init(py::detail::value_and_holder& v_h, std::vector<std::string> node_types,
          std::vector<EdgeTypeTriple> edge_types, const py::dict& colptr, const py::dict& row,
          const py::object& node_time, std::int32_t seed) {
  std::unique_ptr<NeighborSampler> sampler =
      construct(std::move(node_types), std::move(edge_types), colptr, row, node_time, seed);
  if (v_h.holder_constructed()) throw std::runtime_error(kInitTwice);
  py::detail::initimpl::construct<py::class_<NeighborSampler>>(v_h, std::move(sampler),
                                                               Py_TYPE(v_h.inst) != v_h.type->type);
}

// The binding library's entry point of every bound function.
struct Dispatch : py::cpp_function {
  using py::cpp_function::dispatcher;
};

// Whether `self` is a NeighborSampler whose __init__ has already succeeded.
bool holds_graph(PyObject* self) {
  const py::detail::type_info* info = py::detail::get_type_info(typeid(NeighborSampler));
  if (info == nullptr || !PyObject_TypeCheck(self, info->type)) return false;
  auto* instance = reinterpret_cast<py::detail::instance*>(self);
  const py::detail::value_and_holder v_h = instance->get_value_and_holder(info, false);
  return v_h && v_h.holder_constructed();
}

// The bound __init__, except on an instance that already holds a graph: the
// binding library would return None there and change nothing.
PyObject* init_once(PyObject* record, PyObject* args, PyObject* kwargs) {
  if (PyTuple_GET_SIZE(args) > 0 && holds_graph(PyTuple_GET_ITEM(args, 0))) {
    PyErr_SetString(PyExc_RuntimeError, kInitTwice);
    return nullptr;
  }
  return Dispatch::dispatcher(record, args, kwargs);
}

// Routes calls of the bound __init__ through init_once; its signature, text
// and argument handling stay those of the binding library.
void refuse_second_init(const py::handle cls) {
  const py::object bound = cls.attr("__dict__")["__init__"];
  PyObject* function =
      PyInstanceMethod_Check(bound.ptr()) ? PyInstanceMethod_Function(bound.ptr()) : bound.ptr();
  if (!PyCFunction_Check(function)) py::pybind11_fail("NeighborSampler.__init__ is not bound");
  PyMethodDef* def = reinterpret_cast<PyCFunctionObject*>(function)->m_ml;
  def->ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(init_once));
}

}  // namespace

void register_sampler(py::module_& module) {
  py::class_<NeighborSampler> cls(module, "NeighborSampler");
  cls.def("__init__", &init, py::detail::is_new_style_constructor(), py::arg("node_types"),
          py::arg("edge_types"), py::arg("colptr"), py::arg("row"), py::arg("node_time"),
          py::arg("seed") = 123)
      .def("sample", &sample, py::arg("num_neighbors"), py::arg("sampling_time_offsets"),
           py::arg("entity_table"), py::arg("seed_node"), py::arg("seed_time"));
  refuse_second_init(cls);
}

}  // namespace nexagra::bindings
