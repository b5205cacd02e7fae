#include "bindings/check_array.h"

#include <algorithm>
#include <stdexcept>

#include "bindings/conversions.h"

namespace nexagra::bindings {

void check_array(const py::array& array, const std::string& name, py::ssize_t ndim,
                 bool check_dtype) {
  if (array.ndim() != ndim) {
    throw std::runtime_error(name + " is not " + std::to_string(ndim) + "D.");
  }
  if (array.size() == 0 || !check_dtype) return;
  if (!is_int64_dtype(array)) throw std::runtime_error(name + " must have dtype int64.");
}

void check_array_dict(const py::dict& dict, const std::string& name,
                      const std::vector<std::string>& allowed_keys, py::ssize_t ndim,
                      bool check_dtype) {
  for (auto item : dict) {
    const std::string key = key_text(item.first);
    if (std::find(allowed_keys.begin(), allowed_keys.end(), key) == allowed_keys.end()) {
      throw std::runtime_error("Invalid type '" + key + "' found in " + name + ".");
    }
    const py::array value = as_array(item.second);
    check_array(value, "Type '" + key + "' in " + name, ndim, check_dtype);
  }
}

}  // namespace nexagra::bindings
