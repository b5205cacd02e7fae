/*
 * Rejects arrays of the wrong shape or dtype, and dict entries with an unknown key, by throwing at
 * the first one found. check_array_dict walks a held snapshot of the entries, tests each key's
 * text, then converts the value and passes it to check_array. The name handed down grows on the
 * way, so the message tells the entry as well as the dict.
 */
#include "bindings/check_array.h"

#include <stdexcept>
#include <utility>
#include <vector>

#include "bindings/conversions.h"

namespace nexagra::bindings {

namespace {

// The dict's (key, value) pairs in iteration order, each held strongly.
// Nothing here runs Python code, so the borrowed pairs stay valid until held.
std::vector<std::pair<py::object, py::object>> held_items(const py::dict& dict) {
  std::vector<std::pair<py::object, py::object>> items;
  items.reserve(dict.size());
  for (auto item : dict) {
    items.emplace_back(py::reinterpret_borrow<py::object>(item.first),
                       py::reinterpret_borrow<py::object>(item.second));
  }
  return items;
}

}  // namespace

void check_array(const py::array& array, const std::string& name, py::ssize_t ndim,
                 bool check_dtype) {
  if (array.ndim() != ndim) {
    throw std::runtime_error(name + " is not " + std::to_string(ndim) + "D.");
  }
  // The dimension test has already run, so an empty list passes as 1D despite numpy's float64
  // dtype.
  if (array.size() == 0 || !check_dtype) return;
  if (!is_int64_dtype(array)) throw std::runtime_error(name + " must have dtype int64.");
}

void check_array_dict(const py::dict& dict, const std::string& name, const AllowedKeys& allowed,
                      py::ssize_t ndim, bool check_dtype) {
  if (dict.size() == 0) return;
  for (const auto& [key, value] : held_items(dict)) {
    const std::string text = key_text(key);
    if (!allowed(text)) {
      throw std::runtime_error("Invalid type '" + text + "' found in " + name + ".");
    }
    const py::array array = as_array(value);
    check_array(array, "Type '" + text + "' in " + name, ndim, check_dtype);
  }
}

}  // namespace nexagra::bindings
