#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

namespace nexagra {

// The offsets already drawn by one run of Floyd's method over n candidates.
// Its size depends on k, never on n beyond a fixed small bitmap: a bitmap
// for n up to 4096, a short scanned list for small k, an open-addressing
// table otherwise. Each is emptied in O(k).
class PickedOffsetSet {
 public:
  // Prepares an empty set for up to `k` offsets below `n`.
  void reset(std::uint64_t k, std::uint64_t n) {
    clear();
    if (n <= kBitmapBits) {
      mode_ = Mode::bitmap;
      wide_clear_ = k > kBitmapWords;
      return;
    }
    if (k <= kListScanLimit) {
      mode_ = Mode::list;
      return;
    }
    mode_ = Mode::table;
    std::size_t want = 64;
    while (want < 2 * k) want *= 2;
    if (slots_.size() < want) slots_.assign(want, kEmpty);
    mask_ = want - 1;
    shift_ = 64u - static_cast<unsigned>(__builtin_ctzll(want));
  }

  // Inserts `offset`; returns false when it was already there.
  bool insert(std::uint64_t offset) {
    switch (mode_) {
      case Mode::bitmap: {
        std::uint64_t& word = bits_[offset >> 6];
        const std::uint64_t bit = std::uint64_t{1} << (offset & 63);
        if (word & bit) return false;
        word |= bit;
        if (!wide_clear_) list_[count_++] = offset;
        return true;
      }
      case Mode::list:
        for (std::size_t i = 0; i < count_; ++i) {
          if (list_[i] == offset) return false;
        }
        list_[count_++] = offset;
        return true;
      case Mode::table:
        break;
    }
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
    if (mode_ == Mode::bitmap) {
      if (wide_clear_) {
        bits_.fill(0);
      } else {
        for (std::size_t i = 0; i < count_; ++i) bits_[list_[i] >> 6] = 0;
      }
    }
    for (std::size_t pos : used_) slots_[pos] = kEmpty;
    used_.clear();
    count_ = 0;
    wide_clear_ = false;
  }

 private:
  enum class Mode { bitmap, list, table };
  static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};
  static constexpr std::size_t kBitmapWords = 64;
  static constexpr std::uint64_t kBitmapBits = kBitmapWords * 64;
  static constexpr std::size_t kListLimit = kBitmapWords;
  static constexpr std::uint64_t kListScanLimit = 32;

  Mode mode_ = Mode::list;
  bool wide_clear_ = false;
  std::size_t count_ = 0;
  std::array<std::uint64_t, kBitmapWords> bits_{};
  std::array<std::uint64_t, kListLimit> list_{};
  std::vector<std::uint64_t> slots_;
  std::vector<std::size_t> used_;
  std::size_t mask_ = 0;
  unsigned shift_ = 64;
};

}  // namespace nexagra
