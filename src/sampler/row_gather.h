#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "sampler/helper_pool.h"

namespace nexagra {

// Rows of one source array copied into an output, byte for byte: row
// index[i] of the source to row i of the output, or, without an index, row i
// to row i. Rows are `row_bytes` bytes, one after the other in both arrays.
struct RowGatherJob {
  const std::byte* source = nullptr;
  std::int64_t source_rows = 0;
  const std::int64_t* index = nullptr;  // or null: every row in order
  std::int64_t count = 0;               // rows of the output
  std::byte* out = nullptr;
  std::size_t row_bytes = 0;
};

// The first index outside its source: job, position in the index, value.
struct RowGatherError {
  std::size_t job;
  std::int64_t position;
  std::int64_t value;
};

// Runs every job, spread over up to `num_threads` threads (the caller's and
// those of `pool` when it is free, else threads of its own). The outputs do
// not depend on the number of threads. An index outside its source is
// returned (the first such index of the first job that has one) and no
// output is written.
std::optional<RowGatherError> gather_rows(const std::vector<RowGatherJob>& jobs,
                                          std::size_t num_threads, HelperPool& pool);

}  // namespace nexagra
