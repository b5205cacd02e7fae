#pragma once

#include <cstddef>
#include <cstdint>

namespace nexagra {

// out[i] = in[i] for i < count, each value widened to int64; 32-byte vector
// stores where the processor has them.
void widen_values(std::int64_t* __restrict out, const std::uint32_t* __restrict in,
                  std::size_t count);

}  // namespace nexagra
