#include "sampler/row_gather.h"

#include <algorithm>
#include <cstring>
#include <system_error>
#include <utility>

#include "sampler/prefetch.h"

namespace nexagra {

namespace {

// Output bytes per piece.
constexpr std::size_t kPieceBytes = std::size_t{64} << 10;
// Rows ahead whose source lines are asked for before they are copied.
constexpr std::int64_t kAhead = 32;
// Source bytes of a row asked for ahead; the rest of a wider row follows by
// the hardware's own prefetching.
constexpr std::size_t kAheadBytes = 256;

void prefetch_row(const std::byte* row, std::size_t row_bytes) {
  const std::size_t bytes = std::min(row_bytes, kAheadBytes);
  for (std::size_t offset = 0; offset < bytes; offset += 64) prefetch(row + offset);
  prefetch(row + bytes - 1);
}

// Rows [begin, end) of job `j`; the first index outside the source stops the
// copy and is returned. kRowBytes 0: the row width is only known at run time.
template <std::size_t kRowBytes>
std::optional<RowGatherError> copy_piece(const RowGatherJob& job, std::size_t j, std::int64_t begin,
                                         std::int64_t end) {
  const std::size_t row_bytes = kRowBytes != 0 ? kRowBytes : job.row_bytes;
  std::byte* const out = job.out;
  const std::byte* const source = job.source;
  if (job.index == nullptr) {
    const auto first = static_cast<std::size_t>(begin) * row_bytes;
    const auto bytes = static_cast<std::size_t>(end - begin) * row_bytes;
    std::memcpy(out + first, source + first, bytes);
    return std::nullopt;
  }
  const std::int64_t* const index = job.index;
  const auto rows = static_cast<std::uint64_t>(job.source_rows);
  for (std::int64_t i = begin; i < end; ++i) {
    if (i + kAhead < end) {
      const std::int64_t ahead = index[i + kAhead];
      if (static_cast<std::uint64_t>(ahead) < rows) {
        prefetch_row(source + static_cast<std::size_t>(ahead) * row_bytes, row_bytes);
      }
    }
    const std::int64_t at = index[i];
    if (static_cast<std::uint64_t>(at) >= rows) return RowGatherError{j, i, at};
    std::memcpy(out + static_cast<std::size_t>(i) * row_bytes,
                source + static_cast<std::size_t>(at) * row_bytes, row_bytes);
  }
  return std::nullopt;
}

// The first index of rows [begin, end) of job `j` outside its source, if any.
std::optional<RowGatherError> check_piece(const RowGatherJob& job, std::size_t j,
                                          std::int64_t begin, std::int64_t end) {
  if (job.index == nullptr) return std::nullopt;
  const auto rows = static_cast<std::uint64_t>(job.source_rows);
  for (std::int64_t i = begin; i < end; ++i) {
    if (static_cast<std::uint64_t>(job.index[i]) >= rows) {
      return RowGatherError{j, i, job.index[i]};
    }
  }
  return std::nullopt;
}

// Whether an index of rows [begin, end) is `rows` or more (or negative).
bool any_outside(const std::int64_t* index, std::int64_t begin, std::int64_t end,
                 std::int64_t rows) {
  const auto limit = static_cast<std::uint64_t>(rows);
  bool outside = false;
  for (std::int64_t i = begin; i < end; ++i) {
    outside |= static_cast<std::uint64_t>(index[i]) >= limit;
  }
  return outside;
}

std::optional<RowGatherError> copy_rows(const RowGatherJob& job, std::size_t j, std::int64_t begin,
                                        std::int64_t end) {
  switch (job.row_bytes) {
    case 0:
      return std::nullopt;
    case 1:
      return copy_piece<1>(job, j, begin, end);
    case 2:
      return copy_piece<2>(job, j, begin, end);
    case 4:
      return copy_piece<4>(job, j, begin, end);
    case 8:
      return copy_piece<8>(job, j, begin, end);
    case 16:
      return copy_piece<16>(job, j, begin, end);
    case 32:
      return copy_piece<32>(job, j, begin, end);
    case 64:
      return copy_piece<64>(job, j, begin, end);
    default:
      return copy_piece<0>(job, j, begin, end);
  }
}

}  // namespace

BackgroundRowGather::BackgroundRowGather(std::vector<RowGatherJob> jobs, std::size_t num_threads,
                                         HelperPool& pool, HelperPool* first)
    : jobs_(std::move(jobs)) {
  for (std::size_t j = 0; j < jobs_.size(); ++j) {
    const RowGatherJob& job = jobs_[j];
    if (job.index == nullptr) continue;  // nothing to check
    auto same_index = [&](const Group& group) {
      const RowGatherJob& leader = jobs_[group.jobs.front()];
      return leader.index == job.index && leader.count == job.count;
    };
    const auto found = std::find_if(groups_.begin(), groups_.end(), same_index);
    if (found == groups_.end()) {
      groups_.push_back(Group{{j}, job.source_rows});
    } else {
      found->jobs.push_back(j);
      found->source_rows = std::min(found->source_rows, job.source_rows);
    }
  }
  // Pieces of about kPieceBytes of output: enough to make taking one cheap,
  // few enough for the threads to share them out evenly.
  auto split = [](std::vector<Piece>& pieces, std::size_t owner, std::int64_t count,
                  std::size_t row_bytes) {
    const auto step = static_cast<std::int64_t>(
        std::max<std::size_t>(1, kPieceBytes / std::max<std::size_t>(row_bytes, 8)));
    for (std::int64_t begin = 0; begin < count; begin += step) {
      pieces.push_back(Piece{owner, begin, std::min(count, begin + step), std::nullopt});
    }
  };
  for (std::size_t g = 0; g < groups_.size(); ++g) {
    split(checks_, g, jobs_[groups_[g].jobs.front()].count, 8);
  }
  for (std::size_t j = 0; j < jobs_.size(); ++j) {
    split(pieces_, j, jobs_[j].count, jobs_[j].row_bytes);
  }
  const std::size_t threads = std::min(num_threads, std::max<std::size_t>(pieces_.size(), 1));
  if (threads <= 1) return;  // wait() does it all
  task_ = [this] { work(); };
  for (HelperPool* candidate : {first, &pool}) {
    if (candidate != nullptr && candidate->start(threads - 1, task_)) {
      pooled_ = candidate;
      break;
    }
  }
  if (pooled_ == nullptr) {
    // The pool serves another call (or this is a forked child): threads of
    // this gather's own, joined when it is waited for.
    helpers_.reserve(threads - 1);
    try {
      for (std::size_t t = 1; t < threads; ++t) helpers_.emplace_back(task_);
    } catch (const std::system_error&) {
      // No more threads to be had: the ones started and the caller do it all.
    }
  }
}

BackgroundRowGather::~BackgroundRowGather() { wait(); }

void BackgroundRowGather::work() {
  const std::size_t checks = checks_.size();
  // Every index is checked before any row is written, so that a bad index
  // leaves the outputs untouched.
  for (std::size_t p = next_check_.fetch_add(1, std::memory_order_relaxed); p < checks;
       p = next_check_.fetch_add(1, std::memory_order_relaxed)) {
    Piece& piece = checks_[p];
    const Group& group = groups_[piece.owner];
    if (any_outside(jobs_[group.jobs.front()].index, piece.begin, piece.end, group.source_rows)) {
      for (const std::size_t j : group.jobs) {
        piece.error = check_piece(jobs_[j], j, piece.begin, piece.end);
        if (piece.error) break;
      }
      bad_.store(true, std::memory_order_relaxed);
    }
    checked_.fetch_add(1, std::memory_order_release);
  }
  while (checked_.load(std::memory_order_acquire) < checks) pause_briefly();
  if (bad_.load(std::memory_order_relaxed)) return;
  // The copy checks again: another thread may write the index arrays
  // meanwhile.
  const std::size_t count = pieces_.size();
  for (std::size_t p = next_copy_.fetch_add(1, std::memory_order_relaxed); p < count;
       p = next_copy_.fetch_add(1, std::memory_order_relaxed)) {
    Piece& piece = pieces_[p];
    piece.error = copy_rows(jobs_[piece.owner], piece.owner, piece.begin, piece.end);
  }
}

std::optional<RowGatherError> BackgroundRowGather::first_error() const {
  for (std::size_t j = 0; j < jobs_.size(); ++j) {
    auto error = check_piece(jobs_[j], j, 0, jobs_[j].count);
    if (error) return error;
  }
  return std::nullopt;
}

std::optional<RowGatherError> BackgroundRowGather::wait() {
  if (waited_) return outcome_;
  work();
  if (pooled_ != nullptr) pooled_->finish();
  helpers_.clear();  // joins them
  waited_ = true;
  if (bad_.load(std::memory_order_relaxed)) {
    // Groups do not keep the order of the jobs: the first bad job is looked
    // for again, job by job (if the index changed meanwhile, the first check
    // that saw a bad one tells it).
    outcome_ = first_error();
    for (auto piece = checks_.begin(); !outcome_ && piece != checks_.end(); ++piece) {
      outcome_ = piece->error;
    }
    return outcome_;
  }
  // Pieces come in job order and positions in order: the first piece with an
  // error (an index changed after its check) holds the first bad index.
  for (const Piece& piece : pieces_) {
    if (piece.error) {
      outcome_ = piece.error;
      break;
    }
  }
  return outcome_;
}

std::optional<RowGatherError> gather_rows(const std::vector<RowGatherJob>& jobs,
                                          std::size_t num_threads, HelperPool& pool,
                                          HelperPool* first) {
  BackgroundRowGather gather(jobs, num_threads, pool, first);
  return gather.wait();
}

}  // namespace nexagra
