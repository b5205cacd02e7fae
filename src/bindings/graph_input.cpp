/*
 * Turns three Python dicts into spans of native int64 values for the sampler. read_graph_arrays
 * first checks all three dicts whole, then fetch looks each name up again, rechecks its array and
 * converts it. Each span goes into a map of GraphArrays, and a reference to its array goes into
 * owners.
 */
#include "bindings/graph_input.h"

#include <string_view>
#include <unordered_set>

#include "bindings/check_array.h"
#include "bindings/conversions.h"

namespace nexagra::bindings {

namespace {

// Lookups of key texts in a list of names, by hashing.
class NameSet {
 public:
  explicit NameSet(const std::vector<std::string>& names) : names_(names.begin(), names.end()) {}
  // The function captures this, so the NameSet must outlive it.
  AllowedKeys allowed() const {
    return [this](const std::string& text) { return names_.contains(text); };
  }

 private:
  std::unordered_set<std::string_view> names_;  // views into the caller's list
};

Int64Span fetch(const py::dict& dict, const py::str& key, const std::string& key_text,
                const char* name, GraphArrays& arrays) {
  const py::object value = dict[key];  // KeyError for a missing key
  const py::array array = as_array(value);
  // Checked when validation began; Python code run since may have replaced it.
  check_array(array, "Type '" + key_text + "' in " + name, 1, true);
  py::array_t<std::int64_t> native = as_native_int64(array);
  const Int64Span span = span_of(native);
  // The span points into this array's buffer; without the owner a converted copy would be freed on
  // return and leave it dangling.
  arrays.owners.push_back(keep_alive(std::move(native)));
  return span;
}

}  // namespace

GraphArrays read_graph_arrays(const std::vector<std::string>& node_types,
                              const std::vector<std::string>& edge_type_keys,
                              const py::dict& colptr, const py::dict& row,
                              const py::dict& node_time) {
  const NameSet edge_keys(edge_type_keys);
  const NameSet type_names(node_types);
  check_array_dict(colptr, "colptr", edge_keys.allowed(), 1, true);
  check_array_dict(row, "row", edge_keys.allowed(), 1, true);
  GraphArrays arrays;
  arrays.temporal = py::len(node_time) > 0;
  check_array_dict(node_time, "node_time", type_names.allowed(), 1, true);

  for (const std::string& key : edge_type_keys) {
    const py::str name = make_str(key);
    arrays.colptr[key] = fetch(colptr, name, key, "colptr", arrays);
    arrays.row[key] = fetch(row, name, key, "row", arrays);
  }
  for (const std::string& type : node_types) {
    const py::str name = make_str(type);
    // A type without times is skipped, whereas a missing colptr or row entry raises KeyError in
    // fetch.
    if (node_time.contains(name)) {
      arrays.node_time[type] = fetch(node_time, name, type, "node_time", arrays);
    }
  }
  return arrays;
}

}  // namespace nexagra::bindings
