#pragma once

#include <cstddef>
#include <cstdint>

namespace nexagra {

// Asks for the cache line of `address` without waiting for it. A hint only:
// it never faults and changes no result. Always inlined: GCC dropped the
// calls it had not inlined early (the row prefetches of the pick loops of
// long columns were gone).
[[gnu::always_inline]] inline void prefetch(const void* address) {
  __builtin_prefetch(address, 0, 3);
}

// Asks for the cache line `bytes` past `at`, for writing; the address is
// formed as an integer, so it may lie past the end of the array.
[[gnu::always_inline]] inline void prefetch_for_write(const void* at, std::size_t bytes) {
  const auto address = reinterpret_cast<std::uintptr_t>(at) + bytes;
  __builtin_prefetch(reinterpret_cast<const void*>(address), 1, 3);
}

}  // namespace nexagra
