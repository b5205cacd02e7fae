#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <functional>
#include <string>

namespace nexagra::bindings {

namespace py = pybind11;

// Checks the number of dimensions and, for a non-empty array when asked,
// that the dtype is a signed 8-byte integer. Throws std::runtime_error.
void check_array(const py::array& array, const std::string& name, py::ssize_t ndim,
                 bool check_dtype);

// Whether a key text names one of the allowed keys (a hash lookup).
using AllowedKeys = std::function<bool(const std::string&)>;

// Checks every entry of `dict` in iteration order: its key text must be
// allowed and its value, made an array, must pass check_array. The entries
// are those the dict held when the check began, each held by a reference of
// its own: str() of a key or the conversion of a value runs Python code that
// may change the dict.
void check_array_dict(const py::dict& dict, const std::string& name, const AllowedKeys& allowed,
                      py::ssize_t ndim, bool check_dtype);

}  // namespace nexagra::bindings
