#pragma once

#include <cstddef>
#include <cstdint>

namespace nexagra {

// Asks for the cache line of `address` without waiting for it. A hint only:
// it never faults and changes no result.
inline void prefetch(const void* address) { __builtin_prefetch(address, 0, 3); }

// Asks for the cache line `values` int64 values past `at`, for writing; the
// address is formed as an integer, so it may lie past the end of the array.
inline void prefetch_for_write(const std::int64_t* at, std::size_t values) {
  const auto address = reinterpret_cast<std::uintptr_t>(at) + values * sizeof(std::int64_t);
  __builtin_prefetch(reinterpret_cast<const void*>(address), 1, 3);
}

}  // namespace nexagra
