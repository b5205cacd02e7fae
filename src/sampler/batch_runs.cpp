#include "sampler/batch_runs.h"

#include <algorithm>

namespace nexagra {

namespace {

__attribute__((target_clones("avx2", "default"))) void expand_batches(std::int64_t* out,
                                                                      std::size_t count,
                                                                      std::size_t seeds,
                                                                      const BatchRuns::Run* runs,
                                                                      std::size_t num_runs) {
  for (std::size_t i = 0; i < seeds; ++i) out[i] = static_cast<std::int64_t>(i);
  for (std::size_t r = 0; r < num_runs; ++r) {
    const std::size_t end = r + 1 < num_runs ? runs[r + 1].first : count;
    const auto batch = static_cast<std::int64_t>(runs[r].batch);
    for (std::size_t i = runs[r].first; i < end; ++i) out[i] = batch;
  }
}

// out[i - first] = batch of i + offset for i in [first, last): the seeds
// below `seeds` are their own batches, the indices before the first run
// batch 0 (as a Reader reads them), those from run r on (the run of
// max(first, seeds), when it has one) that run's batch.
__attribute__((target_clones("avx2", "default"))) void expand_batch_range(
    std::int64_t* out, std::size_t first, std::size_t last, std::size_t seeds,
    const BatchRuns::Run* runs, std::size_t num_runs, std::size_t r, std::int64_t offset) {
  std::size_t i = first;
  for (; i < std::min(last, seeds); ++i) out[i - first] = static_cast<std::int64_t>(i) + offset;
  const std::size_t head = std::min<std::size_t>(last, num_runs > 0 ? runs[0].first : last);
  for (; i < head; ++i) out[i - first] = offset;
  for (; i < last && r < num_runs; ++r) {
    const std::size_t end =
        std::min<std::size_t>(last, r + 1 < num_runs ? runs[r + 1].first : last);
    const auto batch = static_cast<std::int64_t>(runs[r].batch) + offset;
    for (; i < end; ++i) out[i - first] = batch;
  }
}

}  // namespace

void BatchRuns::expand_range(std::int64_t* out, std::size_t first, std::size_t last,
                             std::int64_t offset) const {
  if (first >= last) return;
  const Run* const begin = runs_.data();
  const Run* const end = begin + runs_.size();
  // The last run starting at or before the first index past the seeds.
  const std::size_t from = std::max<std::size_t>(first, seeds_);
  const Run* const found = std::upper_bound(
      begin, end, from, [](std::size_t index, const Run& run) { return index < run.first; });
  const auto r = static_cast<std::size_t>(found == begin ? 0 : found - begin - 1);
  expand_batch_range(out, first, last, seeds_, begin, runs_.size(), r, offset);
}

void BatchRuns::expand(std::int64_t* out, std::size_t count) const {
  expand_batches(out, count, std::min<std::size_t>(seeds_, count), runs_.data(), runs_.size());
}

}  // namespace nexagra
