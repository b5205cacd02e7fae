#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "sampler/growable_buffer.h"

namespace nexagra {

// The batch of every sampled node of one type in one call, by local index.
// A frontier entry's new nodes all take its batch, and the entries of a
// pass come batch by batch, so the batches are stored as runs: one (first
// local index, batch) pair wherever the batch changes. The seeds are their
// own batches (seed b is local index b of its type): that range needs no runs.
class BatchRuns {
 public:
  struct Run {
    std::uint32_t first;  // local index where the run starts
    std::uint32_t batch;
  };

  // A new call; the type's first `seeds` local indices are the seeds.
  void start_call(std::size_t seeds) {
    runs_.clear();
    seeds_ = static_cast<std::uint32_t>(seeds);
    last_batch_ = kNoBatch;
  }

  // Local indices from `first` on (the next ones appended) belong to `batch`.
  void extend(std::uint32_t first, std::uint32_t batch) {
    if (batch != last_batch_) {
      runs_.push(Run{first, batch});
      last_batch_ = batch;
    }
  }

  // Reads the batches of increasing local indices, from `first` on. Runs
  // added while it reads start past every index it is asked for, so the
  // runs it walks are those there when it was made.
  class Reader {
   public:
    Reader(const BatchRuns& runs, std::int64_t first)
        : runs_(&runs.runs_), seeds_(runs.seeds_), count_(runs.runs_.size()) {
      const Run* begin = runs_->data();
      const Run* found =
          std::upper_bound(begin, begin + count_, first,
                           [](std::int64_t index, const Run& run) { return index < run.first; });
      next_ = static_cast<std::size_t>(found - begin);
      if (next_ > 0) batch_ = found[-1].batch;
      next_first_ = next_ < count_ ? found->first : kNever;
    }

    std::uint32_t batch_of(std::int64_t index) {
      if (index < seeds_) return static_cast<std::uint32_t>(index);
      while (index >= next_first_) [[unlikely]]
        advance();
      return batch_;
    }

   private:
    static constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();

    void advance() {
      const Run* runs = runs_->data();  // the buffer may have moved
      batch_ = runs[next_].batch;
      ++next_;
      next_first_ = next_ < count_ ? runs[next_].first : kNever;
    }

    const GrowableBuffer<Run>* runs_;
    std::int64_t seeds_;
    std::size_t count_;
    std::size_t next_ = 0;  // first run past the indices read so far
    std::int64_t next_first_ = kNever;
    std::uint32_t batch_ = 0;
  };

  // Writes the batches of local indices [0, count) to `out`.
  void expand(std::int64_t* out, std::size_t count) const;
  // Writes the batches of local indices [first, last), plus `offset`, to
  // out[0, last - first).
  void expand_range(std::int64_t* out, std::size_t first, std::size_t last,
                    std::int64_t offset) const;

  // Empties the runs; returns whether excess capacity was freed.
  bool end_call() noexcept {
    seeds_ = 0;
    last_batch_ = kNoBatch;
    return runs_.end_call();
  }

 private:
  static constexpr std::uint32_t kNoBatch = 0xFFFFFFFFu;  // above every batch

  GrowableBuffer<Run> runs_;
  std::uint32_t seeds_ = 0;
  std::uint32_t last_batch_ = kNoBatch;  // batch of the last run
};

}  // namespace nexagra
