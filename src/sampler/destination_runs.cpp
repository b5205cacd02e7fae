#include "sampler/destination_runs.h"

#include <cstring>

namespace nexagra {

namespace {

// Runs are short (a fan-out's worth), so each is written in whole blocks of
// four values, at least two, the last block spilling into the next run's
// place, which that run then overwrites; only runs near the end are written
// value by value.
using Block = std::int64_t __attribute__((vector_size(32)));

__attribute__((target_clones("avx2", "default"))) void expand_runs(std::int64_t* out,
                                                                   std::int64_t total,
                                                                   const DestinationRuns::Run* runs,
                                                                   std::size_t count) {
  // Runs ending at or before `blocks_end` leave room for two whole blocks
  // and a spilling last one (negative when the result is shorter than two).
  const std::int64_t blocks_end = total - 8;
  std::int64_t position = 0;
  for (std::size_t r = 0; r < count; ++r) {
    const auto value = static_cast<std::int64_t>(runs[r].destination);
    const auto n = static_cast<std::int64_t>(runs[r].count);
    std::int64_t* const at = out + position;
    if (position + n <= blocks_end) {
      const Block block = {value, value, value, value};
      std::memcpy(at, &block, sizeof block);
      std::memcpy(at + 4, &block, sizeof block);
      for (std::int64_t i = 8; i < n; i += 4) std::memcpy(at + i, &block, sizeof block);
    } else {
      for (std::int64_t i = 0; i < n; ++i) at[i] = value;
    }
    position += n;
  }
}

}  // namespace

void DestinationRuns::expand(std::int64_t* out, std::size_t count) const {
  expand_runs(out, static_cast<std::int64_t>(count), runs_.data(), runs_.size());
}

}  // namespace nexagra
