#pragma once

#include <cstdint>

namespace nexagra {

__extension__ using Uint128 = unsigned __int128;

// Counter-based random draws: every value is a function of a key, not of a
// position in a stream. The key of a frontier entry's draws is made from the
// call's 64-bit seed, the hop, the edge type, the entry's batch and node id;
// its i-th draw mixes the key with i. So a result never depends on the order
// in which entries, batches or threads run.
//
// The mixer is the 64-bit finaliser of SplitMix64 (a bijection with full
// avalanche), applied to key + (i + 1) * golden ratio; keys are chained
// through the same finaliser, one component at a time.
inline std::uint64_t mix64(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBull;
  x ^= x >> 31;
  return x;
}

inline std::uint64_t mix_key(std::uint64_t key, std::uint64_t component) {
  return mix64(key ^ mix64(component + 0x9E3779B97F4A7C15ull));
}

// The draws of one frontier entry (or one edge type and hop, before the
// entry's own components are mixed in).
class KeyedStream {
 public:
  KeyedStream() = default;
  explicit KeyedStream(std::uint64_t key) : key_(key) {}

  KeyedStream with(std::uint64_t component) const { return KeyedStream(mix_key(key_, component)); }

  // The next raw 64-bit value.
  std::uint64_t next() {
    counter_ += 0x9E3779B97F4A7C15ull;
    return mix64(key_ + counter_);
  }

  // Exactly uniform in [0, bound), bound > 0: the high half of next() * bound,
  // with the rare low halves that would bias it drawn again (Lemire).
  std::uint64_t below(std::uint64_t bound) {
    Uint128 m = static_cast<Uint128>(next()) * bound;
    auto low = static_cast<std::uint64_t>(m);
    if (low < bound) [[unlikely]] {
      const std::uint64_t threshold = (0 - bound) % bound;
      while (low < threshold) {
        m = static_cast<Uint128>(next()) * bound;
        low = static_cast<std::uint64_t>(m);
      }
    }
    return static_cast<std::uint64_t>(m >> 64);
  }

  // Uniform in (0, 1], 53 bits.
  double unit() { return static_cast<double>((next() >> 11) + 1) * (1.0 / 9007199254740992.0); }

 private:
  std::uint64_t key_ = 0;
  std::uint64_t counter_ = 0;
};

}  // namespace nexagra
