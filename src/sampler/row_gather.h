#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <thread>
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
// those of `first` or `pool`, the first of them free, else threads of its
// own). The outputs do not depend on the number of threads. An index outside
// its source is returned (the first such index of the first job that has
// one) and no output is written.
std::optional<RowGatherError> gather_rows(const std::vector<RowGatherJob>& jobs,
                                          std::size_t num_threads, HelperPool& pool,
                                          HelperPool* first = nullptr);

// The same gather, started on num_threads - 1 threads (those of `first`
// when it is given and free, such as a pool whose threads just ran and are
// still awake, else those of `pool` when it is free, else threads of its
// own) while the caller goes on with other work; wait() makes the caller's
// thread the last of the `num_threads` and returns once every row is written
// (or, on a bad index, none). The arrays of the jobs must stay where they are
// until then; the destructor waits.
class BackgroundRowGather {
 public:
  BackgroundRowGather(std::vector<RowGatherJob> jobs, std::size_t num_threads, HelperPool& pool,
                      HelperPool* first = nullptr);
  ~BackgroundRowGather();
  BackgroundRowGather(const BackgroundRowGather&) = delete;
  BackgroundRowGather& operator=(const BackgroundRowGather&) = delete;

  // The outcome of gather_rows; the same on every call.
  std::optional<RowGatherError> wait();

 private:
  // Jobs that read one index (the same array, the same count): the index is
  // checked once for all of them.
  struct Group {
    std::vector<std::size_t> jobs;  // in job order
    std::int64_t source_rows;       // the fewest rows of their sources
  };

  // A run of rows of one group (checked by one thread) or of one job's
  // output (copied by one thread).
  struct Piece {
    std::size_t owner;
    std::int64_t begin;
    std::int64_t end;
    std::optional<RowGatherError> error;
  };

  // What each thread runs: it checks pieces until none is left unclaimed,
  // waits for the others' checks, then copies pieces likewise.
  void work();
  // The first bad index of the first job that has one, looked for job by job.
  std::optional<RowGatherError> first_error() const;

  std::vector<RowGatherJob> jobs_;
  std::vector<Group> groups_;
  std::vector<Piece> checks_;
  std::vector<Piece> pieces_;
  std::atomic<std::size_t> next_check_{0};
  std::atomic<std::size_t> checked_{0};
  std::atomic<bool> bad_{false};
  std::atomic<std::size_t> next_copy_{0};
  std::function<void()> task_;
  HelperPool* pooled_ = nullptr;  // the pool whose threads run it, if any
  std::vector<std::jthread> helpers_;
  bool waited_ = false;
  std::optional<RowGatherError> outcome_;
};

}  // namespace nexagra
