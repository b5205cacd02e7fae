#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "sampler/keyed_draws.h"
#include "sampler/mt19937.h"
#include "sampler/picked_offset_set.h"

namespace nexagra {

// r = x mod (j + 1) for the next raw draw x. x < 2**32, so below 2**32 a
// 32-bit remainder gives the same value, faster.
inline std::uint64_t floyd_draw(Mt19937& generator, std::uint64_t j) {
  const std::uint64_t x = generator();
  const std::uint64_t bound = j + 1;
  return bound <= 0xFFFFFFFFull ? static_cast<std::uint32_t>(x) % static_cast<std::uint32_t>(bound)
                                : x % bound;
}

// Empties the byte map after picks among n offsets.
[[gnu::always_inline]] inline void wipe_bytemap(std::uint8_t* seen, std::uint64_t n) {
  if (n <= 64) {
    std::memset(seen, 0, 64);  // a fixed size: a few inline vector stores
  } else {
    std::memset(seen, 0, static_cast<std::size_t>(n));
  }
}

// Floyd's method over the list or table of picked offsets, for columns too
// long for the byte map: `draw(j)` gives r in [0, j]; when r was picked
// before, j is picked instead. `emit` receives each pick in pick order.
template <class Draw, class Emit>
[[gnu::always_inline]] inline void floyd_with_set(PickedOffsetSet& picked, std::uint64_t n,
                                                  std::uint64_t k, Draw&& draw, Emit&& emit) {
  auto run = [&](auto insert) {
    for (std::uint64_t j = n - k; j < n; ++j) {
      const std::uint64_t r = draw(j);
      if (insert(r)) {
        emit(r);
      } else {
        insert(j);
        emit(j);
      }
    }
  };
  switch (picked.reset(k)) {
    case PickedOffsetSet::Mode::list:
      run([&picked](std::uint64_t offset) { return picked.list_insert(offset); });
      break;
    case PickedOffsetSet::Mode::table:
      run([&picked](std::uint64_t offset) { return picked.table_insert(offset); });
      break;
  }
  picked.clear();
}

// k distinct offsets in [0, n) by Floyd's method, 0 < k < n: for j from
// n - k to n - 1, draw x, take r = x mod (j + 1), and pick j instead when r
// was picked before. One raw draw per pick, plain remainder, no rejection.
// `emit` receives each pick at once, in pick order.
template <class Emit>
void floyd_picks(Mt19937& generator, PickedOffsetSet& picked, std::uint64_t n, std::uint64_t k,
                 Emit&& emit) {
  if (PickedOffsetSet::fits_bytemap(k, n)) {
    // Short columns: a plain loop over a byte per offset, wiped at the end
    // (n is at most 64 k here). j is never marked yet. n <= 4096, so the
    // remainder is a 32-bit one.
    std::uint8_t* const seen = picked.bytemap();
    auto j = static_cast<std::uint32_t>(n - k);
    generator.generate(k, [&](std::uint32_t x) {
      std::uint32_t r = x % (j + 1);
      if (seen[r] != 0) r = j;
      seen[r] = 1;
      emit(r);
      ++j;
    });
    wipe_bytemap(seen, n);
    return;
  }
  floyd_with_set(
      picked, n, k, [&generator](std::uint64_t j) { return floyd_draw(generator, j); }, emit);
}

// floyd_picks() for a column short enough for the byte map (fits_bytemap):
// the address in `column` of each pick, in pick order, into `out`, each one
// fetched into the cache as it is chosen. Plain locals, so the loop keeps
// everything in registers. Inlined into the planning stage, which keeps its
// state in registers around it.
[[gnu::always_inline]] inline void floyd_bytemap_addresses(Mt19937& generator,
                                                           PickedOffsetSet& picked,
                                                           const std::int64_t* column,
                                                           std::uint64_t n, std::uint64_t k,
                                                           const std::int64_t** out) {
  std::uint8_t* const seen = picked.bytemap();
  auto j = static_cast<std::uint32_t>(n - k);
  for (std::uint64_t left = k; left > 0;) {
    const std::uint32_t* block = nullptr;
    const std::uint32_t got = generator.take_block(left, &block);
    left -= got;
    for (std::uint32_t i = 0; i < got; ++i, ++j) {
      std::uint32_t r = block[i] % (j + 1);
      if (seen[r] != 0) r = j;
      seen[r] = 1;
      const std::int64_t* const address = column + r;
      __builtin_prefetch(address, 0, 3);
      *out++ = address;
    }
  }
  wipe_bytemap(seen, n);
}

// j when the byte `taken` marks r as picked before, else r. Repeats are
// frequent on short columns and come at random: a conditional move, not a
// branch that mispredicts (measured); the compiler makes a branch of a plain
// select here, so x86-64 gets it in two instructions.
[[gnu::always_inline]] inline std::uint64_t repeat_takes(const std::uint8_t& taken, std::uint64_t r,
                                                         std::uint64_t j) {
#if defined(__x86_64__)
  asm("cmpb $0, %1\n\tcmovne %2, %0" : "+r"(r) : "m"(taken), "r"(j) : "cc");
  return r;
#else
  const std::uint64_t repeat = 0u - static_cast<std::uint64_t>(taken);
  return r ^ ((r ^ j) & repeat);
#endif
}

// Floyd's method over the byte map (fits_bytemap(k, n), so n <= 4096) with
// keyed draws: 32-bit values, a block of up to 64 at a time, two from each
// raw value, low half first; a rejected one draws again from the stream past
// its block. The raw values come straight from their place in the stream:
// no block of them is stored and read back.
template <class Emit>
[[gnu::always_inline]] inline void floyd_keyed_bytemap(KeyedStream& draws, std::uint8_t* seen,
                                                       std::uint64_t n, std::uint64_t k,
                                                       Emit&& emit) {
  constexpr std::uint64_t kBlock = 64;
  auto j = static_cast<std::uint32_t>(n - k);
  auto pick = [&](std::uint32_t x) __attribute__((always_inline)) {
    std::uint64_t r = draws.below_from(x, j + 1);
    r = repeat_takes(seen[r], r, j);
    seen[r] = 1;
    emit(r);
    ++j;
  };
  // got > 0 picks, two from each raw value; an odd count leaves the last
  // high half unused. One loop with an exit after each pick: no separate
  // step for the odd one (fewer instructions per entry, measured).
  auto block = [&](std::uint64_t got) __attribute__((always_inline)) {
    std::uint64_t at = draws.skip((got + 1) / 2);
    const std::uint32_t end = j + static_cast<std::uint32_t>(got);
    for (;;) {
      const std::uint64_t x = KeyedStream::raw_after(at);
      pick(static_cast<std::uint32_t>(x));
      if (j == end) break;
      pick(static_cast<std::uint32_t>(x >> 32));
      if (j == end) break;
    }
  };
  // Fan-outs up to a block (the usual ones) take one block, with no loop
  // around it.
  if (k <= kBlock) [[likely]] {
    block(k);
  } else {
    for (std::uint64_t left = k; left > 0;) {
      const std::uint64_t got = std::min(left, kBlock);
      block(got);
      left -= got;
    }
  }
  wipe_bytemap(seen, n);
}

// floyd_bytemap_addresses() with keyed draws: the same picks as
// floyd_keyed_picks() for the same stream.
[[gnu::always_inline]] inline void floyd_keyed_bytemap_addresses(KeyedStream& draws,
                                                                 PickedOffsetSet& picked,
                                                                 const std::int64_t* column,
                                                                 std::uint64_t n, std::uint64_t k,
                                                                 const std::int64_t** out) {
  floyd_keyed_bytemap(draws, picked.bytemap(), n, k, [column, &out](std::uint64_t offset) {
    const std::int64_t* const address = column + offset;
    __builtin_prefetch(address, 0, 3);
    *out++ = address;
  });
}

// floyd_picks() with keyed draws: r is exactly uniform in [0, j] (rejection,
// no remainder bias). Same picks for the same stream, in pick order.
template <class Emit>
[[gnu::always_inline]] inline void floyd_keyed_picks(KeyedStream& draws, PickedOffsetSet& picked,
                                                     std::uint64_t n, std::uint64_t k,
                                                     Emit&& emit) {
  if (PickedOffsetSet::fits_bytemap(k, n)) {
    floyd_keyed_bytemap(draws, picked.bytemap(), n, k, emit);
    return;
  }
  floyd_with_set(picked, n, k, [&draws](std::uint64_t j) { return draws.below(j + 1); }, emit);
}

}  // namespace nexagra
