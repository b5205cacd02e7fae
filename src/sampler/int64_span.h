#pragma once

#include <cstdint>

namespace nexagra {

// A read-only run of contiguous native int64 values owned by someone else.
struct Int64Span {
  const std::int64_t* data = nullptr;
  std::int64_t size = 0;

  std::int64_t operator[](std::int64_t i) const { return data[i]; }
  bool contains(std::int64_t i) const { return i >= 0 && i < size; }
};

// The same for float64 values.
struct DoubleSpan {
  const double* data = nullptr;
  std::int64_t size = 0;
};

}  // namespace nexagra
