#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

namespace nexagra::bindings {

namespace py = pybind11;

// Checks the number of dimensions and, for a non-empty array when asked,
// that the dtype is a signed 8-byte integer. Throws std::runtime_error.
void check_array(const py::array& array, const std::string& name, py::ssize_t ndim,
                 bool check_dtype);

// Checks every entry of `dict` in iteration order: its key text must be one
// of `allowed_keys` and its value, made an array, must pass check_array.
void check_array_dict(const py::dict& dict, const std::string& name,
                      const std::vector<std::string>& allowed_keys, py::ssize_t ndim,
                      bool check_dtype);

}  // namespace nexagra::bindings
