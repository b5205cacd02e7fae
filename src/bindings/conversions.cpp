#include "bindings/conversions.h"

#include <algorithm>
#include <cstring>

#include "sampler/widen_values.h"

namespace nexagra::bindings {

py::array as_array(py::handle value) {
  return py::array(py::reinterpret_borrow<py::object>(value));
}

bool is_int64_dtype(const py::array& array) {
  const py::dtype dtype = array.dtype();
  return dtype.kind() == 'i' && dtype.itemsize() == 8;
}

std::string key_text(py::handle key) {
  PyObject* raw = PyObject_Str(key.ptr());
  if (raw == nullptr) throw py::error_already_set();
  const auto text = py::reinterpret_steal<py::object>(raw);
  py::ssize_t size = 0;
  const char* bytes = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (bytes == nullptr) throw py::error_already_set();
  return std::string(bytes, static_cast<std::size_t>(size));
}

py::str make_str(const std::string& text) {
  PyObject* result =
      PyUnicode_DecodeUTF8(text.data(), static_cast<py::ssize_t>(text.size()), "strict");
  if (result == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(result);
}

py::array_t<std::int64_t> as_native_int64(const py::array& array) {
  if (array.size() == 0) return py::array_t<std::int64_t>(0);
  // array_t's converting constructor hands back the same array when it is
  // already C-contiguous, aligned native int64, and copies once otherwise:
  // the sampler reads the values through int64 pointers.
  constexpr int kFlags =
      py::array::c_style | py::array::forcecast | py::detail::npy_api::NPY_ARRAY_ALIGNED_;
  return py::array_t<std::int64_t, kFlags>(array);
}

Int64Span span_of(const py::array_t<std::int64_t>& array) {
  return Int64Span{array.data(), static_cast<std::int64_t>(array.size())};
}

std::shared_ptr<const void> keep_alive(py::object object) {
  PyObject* raw = object.release().ptr();
  return std::shared_ptr<const void>(
      raw, [](const void* held) { Py_DECREF(static_cast<PyObject*>(const_cast<void*>(held))); });
}

namespace {

// 32-byte vector moves where the processor has them.
__attribute__((target_clones("avx2", "default"))) void copy_values(
    std::int64_t* __restrict out, const std::int64_t* __restrict in, std::int64_t count) {
#pragma GCC unroll 8
  for (std::int64_t i = 0; i < count; ++i) out[i] = in[i];
}

// A new int64 array of `count` values from `first`, converted by `copy`. A
// plain loop (this file is built without the memcpy idiom): vector stores
// instead of a string instruction. A large result takes a while to copy, so
// Ctrl-C is answered between stretches of it.
template <class Value, class Copy>
py::array copied_array(std::int64_t count, const Value* first, Copy copy) {
  py::array_t<std::int64_t> result(static_cast<py::ssize_t>(count));
  constexpr std::int64_t kStretch = std::int64_t{1} << 21;
  std::int64_t* const out = result.mutable_data();
  for (std::int64_t begin = 0; begin < count; begin += kStretch) {
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    copy(out + begin, first + begin, std::min(kStretch, count - begin));
  }
  return result;
}

}  // namespace

py::array to_int64_array(std::int64_t count, const std::int64_t* first) {
  return copied_array(count, first, copy_values);
}

py::array to_int64_array(std::int64_t count, const std::uint32_t* first) {
  return copied_array(count, first, [](std::int64_t* out, const std::uint32_t* in, std::int64_t n) {
    widen_values(out, in, static_cast<std::size_t>(n));
  });
}

}  // namespace nexagra::bindings
