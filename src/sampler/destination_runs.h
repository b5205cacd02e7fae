#pragma once

#include <algorithm>
#include <cstdint>

#include "sampler/growable_buffer.h"

namespace nexagra {

// The destination (local index of the frontier node) of every record of one
// edge type in one call. A frontier entry's records are appended together
// and all have its local index, so they are stored as one (local index,
// count) pair per entry that recorded anything.
class DestinationRuns {
 public:
  struct Run {
    std::uint32_t destination;
    std::uint32_t count;
  };

  // The next `count` records have `destination`. Once per frontier entry
  // of the hop loop: inlined there.
  [[gnu::always_inline]] void append(std::uint32_t destination, std::size_t count) {
    constexpr std::size_t kMaxCount = UINT32_MAX;
    while (count > kMaxCount) [[unlikely]] {
      runs_.push(Run{destination, static_cast<std::uint32_t>(kMaxCount)});
      count -= kMaxCount;
    }
    runs_.push(Run{destination, static_cast<std::uint32_t>(count)});
  }

  // Appends the runs of `other`, their destinations moved up by `shift`.
  void append_shifted(const DestinationRuns& other, std::uint32_t shift) {
    const std::size_t count = other.runs_.size();
    runs_.reserve_extra(count);
    Run* out = runs_.tail();
    const Run* in = other.runs_.data();
    for (std::size_t i = 0; i < count; ++i) out[i] = Run{in[i].destination + shift, in[i].count};
    runs_.commit(out + count);
  }
  void clear() { runs_.clear(); }

  // The runs in record order.
  const Run* runs() const { return runs_.data(); }
  std::size_t run_count() const { return runs_.size(); }

  // Writes the destinations of the `count` records to `out`, in record order.
  void expand(std::int64_t* out, std::size_t count) const;

  // Empties the runs; returns whether excess capacity was freed.
  bool end_call() noexcept { return runs_.end_call(); }

 private:
  GrowableBuffer<Run> runs_;
};

}  // namespace nexagra
