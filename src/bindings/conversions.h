#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sampler/int64_span.h"

namespace nexagra::bindings {

namespace py = pybind11;

// An ndarray unchanged; anything else through numpy's array conversion.
// numpy's error, if any, propagates unchanged.
py::array as_array(py::handle value);

// dtype kind 'i' with item size 8, either byte order.
bool is_int64_dtype(const py::array& array);

// UTF-8 bytes of str(key).
std::string key_text(py::handle key);

// A Python str from UTF-8 bytes, decoded strictly.
py::str make_str(const std::string& text);

// An int64 array as contiguous, aligned native int64 values: the array
// itself when it already is, otherwise one converted copy. Empty arrays of
// any dtype give an empty array.
py::array_t<std::int64_t> as_native_int64(const py::array& array);

Int64Span span_of(const py::array_t<std::int64_t>& array);

// Keeps a Python object alive for as long as the returned handle lives. The
// handle must be released with the interpreter lock held.
std::shared_ptr<const void> keep_alive(py::object object);

// A new owning int64 array with a copy of `count` values from `first`.
// Raises a pending KeyboardInterrupt (or a signal handler's error) instead
// of finishing the copy.
py::array to_int64_array(std::int64_t count, const std::int64_t* first);
// The same from unsigned 32-bit values, each widened to int64.
py::array to_int64_array(std::int64_t count, const std::uint32_t* first);

}  // namespace nexagra::bindings
