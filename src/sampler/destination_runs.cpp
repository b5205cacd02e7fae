#include "sampler/destination_runs.h"

namespace nexagra {

namespace {

// Runs are short (a fan-out's worth), so each is written in whole blocks of
// four values, the last block spilling into the next run's place, which that
// run then overwrites; only runs near the end are written value by value.
__attribute__((target_clones("avx2", "default"))) void expand_runs(
    std::int64_t* out, std::int64_t* const end, const DestinationRuns::Run* runs,
    std::size_t count) {
  for (std::size_t r = 0; r < count; ++r) {
    const auto value = static_cast<std::int64_t>(runs[r].destination);
    const std::size_t n = runs[r].count;
    if (static_cast<std::size_t>(end - out) >= n + 3) {
      for (std::size_t i = 0; i < n; i += 4) {
        out[i] = value;
        out[i + 1] = value;
        out[i + 2] = value;
        out[i + 3] = value;
      }
    } else {
      for (std::size_t i = 0; i < n; ++i) out[i] = value;
    }
    out += n;
  }
}

}  // namespace

void DestinationRuns::expand(std::int64_t* out, std::size_t count) const {
  expand_runs(out, out + count, runs_.data(), runs_.size());
}

}  // namespace nexagra
