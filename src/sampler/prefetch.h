#pragma once

#include <cstdint>

namespace nexagra {

// Asks for the cache line of `address` without waiting for it. A hint only:
// it never faults and changes no result.
inline void prefetch(const void* address) { __builtin_prefetch(address, 0, 3); }

}  // namespace nexagra
