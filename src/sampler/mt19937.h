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

  // The next outputs, at most `count` (at least one) of them, as a run of
  // `*block`; returns how many. Consumed as if by that many operator() calls.
  std::uint32_t take_block(std::uint64_t count, const std::uint32_t** block) {
    if (pos_ >= kN) refill();
    const std::uint32_t available = kN - pos_;
    const std::uint32_t n = count < available ? static_cast<std::uint32_t>(count) : available;
    *block = out_.data() + pos_;
    pos_ += n;
    return n;
  }

  // Hands the next `count` outputs to `take`, in order, a block at a time:
  // the same values as `count` calls of operator().
  template <class Take>
  void generate(std::uint64_t count, Take&& take) {
    while (count > 0) {
      if (pos_ >= kN) refill();
      const std::uint32_t available = kN - pos_;
      const std::uint32_t n = count < available ? static_cast<std::uint32_t>(count) : available;
      const std::uint32_t* block = out_.data() + pos_;
      pos_ += n;
      count -= n;
      for (std::uint32_t i = 0; i < n; ++i) take(block[i]);
    }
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

  // Twists the state and tempers the next block of outputs.
  void refill();

  std::array<std::uint32_t, kN> state_{};
  std::array<std::uint32_t, kN> out_{};
  std::uint32_t pos_ = kN;
};

}  // namespace nexagra
