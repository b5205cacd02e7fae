#pragma once

#include <cstdint>
#include <vector>

namespace nexagra {

// The offsets already drawn by one run of Floyd's method. Sized by k, not
// by the column length; emptied in O(k) by forgetting the slots it used.
class PickedOffsetSet {
 public:
  // Prepares an empty set for up to `k` offsets.
  void reset(std::uint64_t k) {
    clear();
    std::size_t want = 16;
    while (want < 2 * k) want *= 2;
    if (slots_.size() < want) slots_.assign(want, kEmpty);
    mask_ = want - 1;
    used_.clear();
  }

  // Inserts `offset`; returns false when it was already there.
  bool insert(std::uint64_t offset) {
    std::size_t pos = static_cast<std::size_t>(offset * 0x9E3779B97F4A7C15ull >> 20) & mask_;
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

  bool contains(std::uint64_t offset) const {
    std::size_t pos = static_cast<std::size_t>(offset * 0x9E3779B97F4A7C15ull >> 20) & mask_;
    for (;;) {
      if (slots_[pos] == kEmpty) return false;
      if (slots_[pos] == offset) return true;
      pos = (pos + 1) & mask_;
    }
  }

  void clear() {
    for (std::size_t pos : used_) slots_[pos] = kEmpty;
    used_.clear();
  }

 private:
  static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};
  std::vector<std::uint64_t> slots_;
  std::vector<std::size_t> used_;
  std::size_t mask_ = 0;
};

}  // namespace nexagra
