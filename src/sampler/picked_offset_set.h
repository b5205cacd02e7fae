#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "sampler/retention.h"

namespace nexagra {

// The offsets already drawn by one run of Floyd's method over n candidates.
// Its cost depends on k, never on n: a byte per offset when n is at most
// 4096 and at most 64 k (a fixed 4 KiB map, wiped over n bytes: no more
// work than the k draws), a short scanned list for small k, an
// open-addressing table otherwise.
class PickedOffsetSet {
 public:
  enum class Mode { list, table };

  // Whether the byte map serves k offsets below n.
  static bool fits_bytemap(std::uint64_t k, std::uint64_t n) {
    return n <= kBytemapSize && n <= 64 * k;
  }

  // The byte map, all zero; its user wipes the first n bytes when done.
  std::uint8_t* bytemap() { return seen_.data(); }

  // Prepares an empty list or table for up to `k` offsets.
  Mode reset(std::uint64_t k) {
    clear();
    mode_ = k <= kListLimit ? Mode::list : Mode::table;
    if (mode_ == Mode::table) {
      std::size_t want = 64;
      while (want < 2 * k) want *= 2;
      if (slots_.size() < want) slots_.assign(want, kEmpty);
      largest_ = std::max(largest_, want);
      mask_ = want - 1;
      shift_ = 64u - static_cast<unsigned>(__builtin_ctzll(want));
    }
    return mode_;
  }

  // Each insert returns false when the offset was already there.
  bool list_insert(std::uint64_t offset) {
    for (std::size_t i = 0; i < count_; ++i) {
      if (list_[i] == offset) return false;
    }
    list_[count_++] = offset;
    return true;
  }

  bool table_insert(std::uint64_t offset) {
    std::size_t pos = static_cast<std::size_t>((offset * 0x9E3779B97F4A7C15ull) >> shift_);
    for (;;) {
      if (slots_[pos] == kEmpty) {
        slots_[pos] = offset;
        used_.push_back(pos);
        return true;
      }
      if (slots_[pos] == offset) return false;
      pos = (pos + 1) & mask_;
    }
  }

  void clear() {
    for (std::size_t pos : used_) slots_[pos] = kEmpty;
    used_.clear();
    count_ = 0;
  }

  // Empty at the end of a call; a table far larger than the recent calls'
  // fan-outs needed is given back (Retention).
  // Returns whether it freed its table.
  bool end_call() noexcept {
    clear();
    const bool excess = kept_.after_call(largest_, slots_.size(), 4096);
    if (excess) {
      std::vector<std::uint64_t>().swap(slots_);
      std::vector<std::size_t>().swap(used_);
    }
    largest_ = 0;
    return excess;
  }

 private:
  static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};
  static constexpr std::uint64_t kBytemapSize = 4096;
  static constexpr std::uint64_t kListLimit = 32;

  Mode mode_ = Mode::list;
  std::size_t count_ = 0;
  std::array<std::uint8_t, kBytemapSize> seen_{};
  std::array<std::uint64_t, kListLimit> list_{};
  std::vector<std::uint64_t> slots_;
  std::vector<std::size_t> used_;
  std::size_t mask_ = 0;
  unsigned shift_ = 64;
  std::size_t largest_ = 0;  // most slots a run of this call asked for
  Retention kept_;
};

}  // namespace nexagra
