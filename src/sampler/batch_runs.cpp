#include "sampler/batch_runs.h"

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

}  // namespace

void BatchRuns::expand(std::int64_t* out, std::size_t count) const {
  expand_batches(out, count, std::min<std::size_t>(seeds_, count), runs_.data(), runs_.size());
}

}  // namespace nexagra
