#pragma once

#include <algorithm>
#include <cstddef>

namespace nexagra {

// When memory kept for reuse between calls is given back. `typical` is a
// decaying high-water mark of what the recent calls used: after each call it
// becomes max(this call's use, typical / 2). Capacity beyond kSlack times
// that is excess and is trimmed, down to the typical use: after one huge
// call, a few ordinary calls bring the memory back to their own size, while
// a run of equal calls (whose capacity is at most twice their use) keeps
// everything and allocates nothing.
class Retention {
 public:
  static constexpr std::size_t kSlack = 4;

  // Records one call's use; true when `capacity` is excess now. Capacities
  // up to `floor` are always kept.
  bool after_call(std::size_t used, std::size_t capacity, std::size_t floor = 0) {
    typical_ = std::max(used, typical_ / 2);
    return capacity > floor && capacity > kSlack * typical_;
  }

 private:
  std::size_t typical_ = 0;
};

}  // namespace nexagra
