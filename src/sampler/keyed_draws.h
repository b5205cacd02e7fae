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
// Keys are chained through the 64-bit finaliser of SplitMix64 (a bijection
// with full avalanche), one component at a time; a frontier entry adds its
// batch and node in one step. The i-th draw of a key is wyrand's i-th output
// from that key.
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
  // The key of a frontier entry, one mix per entry: the batch (below 2**32)
  // and the node id enter through odd multipliers before the mix.
  KeyedStream with_pair(std::uint64_t batch, std::uint64_t node) const {
    return KeyedStream(mix64(key_ + batch * kBatchFactor + node * 0x9E3779B97F4A7C15ull));
  }
  // The stream whose with_pair(b, node) is this one's with_pair(b + offset,
  // node): the batch enters linearly before the mix, so an offset of the
  // batches is added to the key once, not per entry.
  KeyedStream batches_from(std::uint64_t offset) const {
    return KeyedStream(key_ + offset * kBatchFactor);
  }

  // The next raw 64-bit value.
  std::uint64_t next() {
    counter_ += kStep;
    return draw(key_ + counter_);
  }

  // The next raw 32-bit value: the halves of next(), low half first.
  std::uint32_t next32() {
    if (has_half_) {
      has_half_ = false;
      return half_;
    }
    const std::uint64_t x = next();
    half_ = static_cast<std::uint32_t>(x >> 32);
    has_half_ = true;
    return static_cast<std::uint32_t>(x);
  }

  // Exactly uniform in [0, bound), bound > 0: the high part of a raw value
  // times bound, with the rare low parts that would bias it drawn again
  // (Lemire). Bounds below 2**32 take 32-bit values, two per next().
  std::uint64_t below(std::uint64_t bound) {
    if (bound <= 0xFFFFFFFFull) [[likely]] {
      const auto bound32 = static_cast<std::uint32_t>(bound);
      std::uint64_t m = static_cast<std::uint64_t>(next32()) * bound;
      auto low = static_cast<std::uint32_t>(m);
      if (low < bound32) [[unlikely]] {
        const std::uint32_t threshold = (0u - bound32) % bound32;
        while (low < threshold) {
          m = static_cast<std::uint64_t>(next32()) * bound;
          low = static_cast<std::uint32_t>(m);
        }
      }
      return m >> 32;
    }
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

  // Raw values for loops that hold their place in a register: skip(count)
  // passes over the next `count` values of next() and returns the place
  // before them, from which raw_after() gives them in turn.
  std::uint64_t skip(std::uint64_t count) {
    const std::uint64_t at = key_ + counter_;
    counter_ += count * kStep;
    return at;
  }
  static std::uint64_t raw_after(std::uint64_t& at) {
    at += kStep;
    return draw(at);
  }

  // below(bound) for bound < 2**32 when the first raw value is x already.
  // The rare redraws are out of line, which keeps the callers' loops short
  // (fewer instructions per pick, measured).
  std::uint32_t below_from(std::uint32_t x, std::uint32_t bound) {
    const std::uint64_t m = static_cast<std::uint64_t>(x) * bound;
    if (static_cast<std::uint32_t>(m) < bound) [[unlikely]]
      return redraw_below(m, bound);
    return static_cast<std::uint32_t>(m >> 32);
  }

  // Uniform in (0, 1], 53 bits.
  double unit() { return static_cast<double>((next() >> 11) + 1) * (1.0 / 9007199254740992.0); }

 private:
  // The draws of a key are those of wyrand from the key: one 128-bit product
  // per value, folded (the key itself went through mix64).
  static constexpr std::uint64_t kStep = 0xA0761D6478BD642Full;
  static constexpr std::uint64_t kBatchFactor = 0xD1B54A32D192ED03ull;
  static std::uint64_t draw(std::uint64_t x) {
    const Uint128 m = static_cast<Uint128>(x) * (x ^ 0xE7037ED1A0B428DBull);
    return static_cast<std::uint64_t>(m >> 64) ^ static_cast<std::uint64_t>(m);
  }

  // below_from() past a product m whose low part is below bound: m is kept
  // unless it is below the threshold that makes the draw biased.
  [[gnu::noinline, gnu::cold]] std::uint32_t redraw_below(std::uint64_t m, std::uint32_t bound) {
    const std::uint32_t threshold = (0u - bound) % bound;
    while (static_cast<std::uint32_t>(m) < threshold) {
      m = static_cast<std::uint64_t>(next32()) * bound;
    }
    return static_cast<std::uint32_t>(m >> 32);
  }

  std::uint64_t key_ = 0;
  std::uint64_t counter_ = 0;
  std::uint32_t half_ = 0;
  bool has_half_ = false;
};

}  // namespace nexagra
