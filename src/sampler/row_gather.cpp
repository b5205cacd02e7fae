#include "sampler/row_gather.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <system_error>
#include <thread>

#include "sampler/prefetch.h"

namespace nexagra {

namespace {

// A run of one job's output rows, copied by one thread.
struct Piece {
  std::size_t job;
  std::int64_t begin;
  std::int64_t end;
  std::optional<RowGatherError> error;
};

// Output bytes per piece: enough to make taking a piece cheap, few enough for
// the threads to share out the pieces evenly.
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

// kRowBytes 0: the row width is only known at run time.
template <std::size_t kRowBytes>
void copy_piece(const RowGatherJob& job, Piece& piece) {
  const std::size_t row_bytes = kRowBytes != 0 ? kRowBytes : job.row_bytes;
  std::byte* const out = job.out;
  const std::byte* const source = job.source;
  if (job.index == nullptr) {
    const auto first = static_cast<std::size_t>(piece.begin) * row_bytes;
    const auto bytes = static_cast<std::size_t>(piece.end - piece.begin) * row_bytes;
    std::memcpy(out + first, source + first, bytes);
    return;
  }
  const std::int64_t* const index = job.index;
  const auto rows = static_cast<std::uint64_t>(job.source_rows);
  const std::int64_t end = piece.end;
  for (std::int64_t i = piece.begin; i < end; ++i) {
    if (i + kAhead < end) {
      const std::int64_t ahead = index[i + kAhead];
      if (static_cast<std::uint64_t>(ahead) < rows) {
        prefetch_row(source + static_cast<std::size_t>(ahead) * row_bytes, row_bytes);
      }
    }
    const std::int64_t at = index[i];
    if (static_cast<std::uint64_t>(at) >= rows) {
      piece.error = RowGatherError{piece.job, i, at};
      return;
    }
    std::memcpy(out + static_cast<std::size_t>(i) * row_bytes,
                source + static_cast<std::size_t>(at) * row_bytes, row_bytes);
  }
}

// The first index of the piece outside its source, if any, as its error.
void check_piece(const RowGatherJob& job, Piece& piece) {
  if (job.index == nullptr) return;
  const auto rows = static_cast<std::uint64_t>(job.source_rows);
  for (std::int64_t i = piece.begin; i < piece.end; ++i) {
    if (static_cast<std::uint64_t>(job.index[i]) >= rows) {
      piece.error = RowGatherError{piece.job, i, job.index[i]};
      return;
    }
  }
}

void copy_rows(const RowGatherJob& job, Piece& piece) {
  switch (job.row_bytes) {
    case 1:
      return copy_piece<1>(job, piece);
    case 2:
      return copy_piece<2>(job, piece);
    case 4:
      return copy_piece<4>(job, piece);
    case 8:
      return copy_piece<8>(job, piece);
    case 16:
      return copy_piece<16>(job, piece);
    case 32:
      return copy_piece<32>(job, piece);
    case 64:
      return copy_piece<64>(job, piece);
    default:
      return copy_piece<0>(job, piece);
  }
}

// Runs `fn` on every piece, spread over `threads` threads (the caller's and
// those of `pool` when it is free, else threads of its own).
template <class Fn>
void for_each_piece(std::vector<Piece>& pieces, std::size_t threads, HelperPool& pool, Fn fn) {
  std::atomic<std::size_t> next{0};
  const std::function<void()> work = [&] {
    for (std::size_t p = next.fetch_add(1, std::memory_order_relaxed); p < pieces.size();
         p = next.fetch_add(1, std::memory_order_relaxed)) {
      fn(pieces[p]);
    }
  };
  if (threads <= 1) {
    work();
  } else if (pool.start(threads - 1, work)) {
    work();
    pool.finish();
  } else {
    // The pool serves another call (or this is a forked child): threads of
    // this call's own, joined when they go.
    std::vector<std::jthread> helpers;
    helpers.reserve(threads - 1);
    try {
      for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(work);
    } catch (const std::system_error&) {
      // No more threads to be had: the ones started and this one do it all.
    }
    work();
  }
}

}  // namespace

std::optional<RowGatherError> gather_rows(const std::vector<RowGatherJob>& jobs,
                                          std::size_t num_threads, HelperPool& pool) {
  std::vector<Piece> pieces;
  for (std::size_t j = 0; j < jobs.size(); ++j) {
    const RowGatherJob& job = jobs[j];
    const auto step = static_cast<std::int64_t>(
        std::max<std::size_t>(1, kPieceBytes / std::max<std::size_t>(job.row_bytes, 8)));
    for (std::int64_t begin = 0; begin < job.count; begin += step) {
      pieces.push_back(Piece{j, begin, std::min(job.count, begin + step), std::nullopt});
    }
  }
  const std::size_t threads = std::clamp<std::size_t>(num_threads, 1, pieces.size());
  // Pieces come in job order and positions in order: the first piece with an
  // error holds the first bad index.
  auto first_error = [&]() -> std::optional<RowGatherError> {
    for (const Piece& piece : pieces) {
      if (piece.error) return piece.error;
    }
    return std::nullopt;
  };
  // Every index is checked before any row is written, so that a bad index
  // leaves the outputs untouched. The copy checks again: another thread may
  // write the index arrays meanwhile.
  for_each_piece(pieces, threads, pool, [&](Piece& piece) { check_piece(jobs[piece.job], piece); });
  if (auto error = first_error()) return error;
  for_each_piece(pieces, threads, pool, [&](Piece& piece) {
    if (jobs[piece.job].row_bytes != 0) copy_rows(jobs[piece.job], piece);
  });
  return first_error();
}

}  // namespace nexagra
