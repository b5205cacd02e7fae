#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace nexagra {

// The offsets already drawn by one run of Floyd's method over n candidates.
// Its cost depends on k, never on n: a bitmap when n is small enough that
// wiping it costs no more than the k draws, a short scanned list for small
// k, an open-addressing table otherwise. Each is emptied in O(k).
class PickedOffsetSet {
 public:
  enum class Mode { bitmap, list, table };

  // Prepares an empty set for up to `k` offsets below `n`.
  Mode reset(std::uint64_t k, std::uint64_t n) {
    bitmap_words_ = 0;
    count_ = 0;
    const std::uint64_t words = (n + 63) / 64;
    if (words <= kBitmapWords && words <= 2 * k + 2) {
      bitmap_words_ = static_cast<std::size_t>(words);
      return Mode::bitmap;
    }
    if (k <= kListLimit) return Mode::list;
    std::size_t want = 64;
    while (want < 2 * k) want *= 2;
    if (slots_.size() < want) slots_.assign(want, kEmpty);
    mask_ = want - 1;
    shift_ = 64u - static_cast<unsigned>(__builtin_ctzll(want));
    return Mode::table;
  }

  bool bitmap_insert(std::uint64_t offset) {
    std::uint64_t& word = bits_[offset >> 6];
    const std::uint64_t bit = std::uint64_t{1} << (offset & 63);
    const bool fresh = (word & bit) == 0;
    word |= bit;
    return fresh;
  }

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
    for (std::size_t i = 0; i < bitmap_words_; ++i) bits_[i] = 0;
    bitmap_words_ = 0;
    for (std::size_t pos : used_) slots_[pos] = kEmpty;
    used_.clear();
    count_ = 0;
  }

 private:
  static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};
  static constexpr std::size_t kBitmapWords = 64;
  static constexpr std::uint64_t kListLimit = 32;

  std::size_t bitmap_words_ = 0;
  std::size_t count_ = 0;
  std::array<std::uint64_t, kBitmapWords> bits_{};
  std::array<std::uint64_t, kListLimit> list_{};
  std::vector<std::uint64_t> slots_;
  std::vector<std::size_t> used_;
  std::size_t mask_ = 0;
  unsigned shift_ = 64;
};

}  // namespace nexagra
