#pragma once

#include <cstdint>

namespace nexagra {

// Asks for the cache line of `address` without waiting for it. A hint only:
// it never faults and changes no result.
inline void prefetch(const void* address) { __builtin_prefetch(address, 0, 3); }

// The cache lines of values [first, first + count), at most `max_lines` of
// them from the front.
inline void prefetch_values(const std::int64_t* first, std::int64_t count, int max_lines) {
  constexpr std::uintptr_t kLine = 64;
  if (count <= 0) return;
  auto line = reinterpret_cast<std::uintptr_t>(first) & ~(kLine - 1);
  const auto last = reinterpret_cast<std::uintptr_t>(first + (count - 1));
  for (int i = 0; i < max_lines && line <= last; ++i, line += kLine) {
    prefetch(reinterpret_cast<const void*>(line));
  }
}

}  // namespace nexagra
