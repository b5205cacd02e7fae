#include "bindings/graph_input.h"

#include "bindings/check_array.h"
#include "bindings/conversions.h"

namespace nexagra::bindings {

namespace {

Int64Span fetch(const py::dict& dict, const py::str& key, GraphArrays& arrays) {
  const py::object value = dict[key];  // KeyError for a missing key
  py::array_t<std::int64_t> native = as_native_int64(as_array(value));
  const Int64Span span = span_of(native);
  arrays.owners.push_back(keep_alive(std::move(native)));
  return span;
}

}  // namespace

GraphArrays read_graph_arrays(const std::vector<std::string>& node_types,
                              const std::vector<std::string>& edge_type_keys,
                              const py::dict& colptr, const py::dict& row,
                              const py::dict& node_time) {
  check_array_dict(colptr, "colptr", edge_type_keys, 1, true);
  check_array_dict(row, "row", edge_type_keys, 1, true);
  GraphArrays arrays;
  arrays.temporal = py::len(node_time) > 0;
  check_array_dict(node_time, "node_time", node_types, 1, true);

  for (const std::string& key : edge_type_keys) {
    const py::str name = make_str(key);
    arrays.colptr[key] = fetch(colptr, name, arrays);
    arrays.row[key] = fetch(row, name, arrays);
  }
  for (const std::string& type : node_types) {
    const py::str name = make_str(type);
    if (node_time.contains(name)) arrays.node_time[type] = fetch(node_time, name, arrays);
  }
  return arrays;
}

}  // namespace nexagra::bindings
