/*
 * Zero-extends 32-bit values to 64 bits, using an AVX2 variant where the processor supports it.
 */
#include "sampler/widen_values.h"

namespace nexagra {

__attribute__((target_clones("avx2", "default"))) void widen_values(
    std::int64_t* __restrict out, const std::uint32_t* __restrict in, std::size_t count) {
#pragma GCC unroll 8
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::int64_t>(in[i]);
}

}  // namespace nexagra
