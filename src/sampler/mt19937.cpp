#include "sampler/mt19937.h"

namespace nexagra {

// Vector loops; built for AVX2 as well where the CPU has it (same outputs).
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("avx2", "default")))
#endif
void Mt19937::refill() {
  std::uint32_t i = 0;
  for (; i < kN - kM; ++i) state_[i] = twist(state_[i], state_[i + 1], state_[i + kM]);
  for (; i < kN - 1; ++i) state_[i] = twist(state_[i], state_[i + 1], state_[i + kM - kN]);
  state_[kN - 1] = twist(state_[kN - 1], state_[0], state_[kM - 1]);
  for (std::uint32_t j = 0; j < kN; ++j) {
    std::uint32_t y = state_[j];
    y ^= y >> 11;
    y ^= (y << 7) & 0x9D2C5680u;
    y ^= (y << 15) & 0xEFC60000u;
    y ^= y >> 18;
    out_[j] = y;
  }
  pos_ = 0;
}

}  // namespace nexagra
