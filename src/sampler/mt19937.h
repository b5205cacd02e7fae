#pragma once

#include <array>
#include <cstdint>

namespace nexagra {

// The standard 32-bit Mersenne Twister (same outputs as std::mt19937),
// refilled a block at a time with the tempering done in the refill loop, so
// a draw is a load and an increment.
class Mt19937 {
 public:
  explicit Mt19937(std::uint32_t seed = 5489u) { seed_with(seed); }

  void seed_with(std::uint32_t seed) {
    state_[0] = seed;
    for (std::uint32_t i = 1; i < kN; ++i) {
      state_[i] = 1812433253u * (state_[i - 1] ^ (state_[i - 1] >> 30)) + i;
    }
    pos_ = kN;
  }

  std::uint32_t operator()() {
    if (pos_ >= kN) refill();
    return out_[pos_++];
  }

 private:
  static constexpr std::uint32_t kN = 624;
  static constexpr std::uint32_t kM = 397;
  static constexpr std::uint32_t kUpper = 0x80000000u;
  static constexpr std::uint32_t kLower = 0x7FFFFFFFu;
  static constexpr std::uint32_t kMatrix = 0x9908B0DFu;

  static std::uint32_t twist(std::uint32_t a, std::uint32_t b, std::uint32_t far) {
    const std::uint32_t y = (a & kUpper) | (b & kLower);
    return far ^ (y >> 1) ^ ((0u - (y & 1u)) & kMatrix);
  }

  void refill() {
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

  std::array<std::uint32_t, kN> state_{};
  std::array<std::uint32_t, kN> out_{};
  std::uint32_t pos_ = kN;
};

}  // namespace nexagra
