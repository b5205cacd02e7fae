// Orders of a row gather shaped like the loader's node attributes, side by side: one
// random index over a table, seven columns (one of 32-byte rows, six of 8-byte rows),
// each row index[i] of every column copied to row i of its output. Standalone, so that
// ways the library does not take can be timed next to the one it takes:
//
//   g++ -O2 -std=c++20 -pthread bench/gather_order.cpp -o /tmp/gather_order
//   /tmp/gather_order ROWS PICKED THREADS      e.g. 10000000 300000 8
//
// Ways (the threads claim pieces of about 64 KB of output, as row_gather.cpp does):
//   job aN     column by column, the source row N rows ahead prefetched (row_gather.cpp:
//              N = 32); "job none" prefetches nothing
//   index aN   one pass over the index for all columns: per row, every column
//   sorted     the index counting-sorted by source region first (the sort is timed), then
//              column by column in that order, scattering into the outputs
// It prints the median ms of 15 rounds (the ways alternate within each round) and the
// ratio to the first way. The machine is shared: read only the ratios.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace {

struct Job {
  const std::byte* source;
  std::int64_t rows;
  const std::int64_t* index;
  std::byte* out;
  std::size_t row_bytes;
};

struct Pair {
  std::int64_t at;
  std::int64_t position;
};

void prefetch(const void* address) { __builtin_prefetch(address, 0, 3); }

template <std::size_t kRowBytes>
void job_piece(const Job& job, std::int64_t begin, std::int64_t end, std::int64_t ahead) {
  for (std::int64_t i = begin; i < end; ++i) {
    if (i + ahead < end) {
      const std::byte* row = job.source + job.index[i + ahead] * kRowBytes;
      prefetch(row);
      prefetch(row + kRowBytes - 1);
    }
    std::memcpy(job.out + i * kRowBytes, job.source + job.index[i] * kRowBytes, kRowBytes);
  }
}

void index_piece(const std::vector<Job>& jobs, std::int64_t begin, std::int64_t end,
                 std::int64_t ahead) {
  const std::int64_t* index = jobs.front().index;
  for (std::int64_t i = begin; i < end; ++i) {
    if (i + ahead < end) {
      for (const Job& job : jobs) {
        const std::byte* row = job.source + index[i + ahead] * job.row_bytes;
        prefetch(row);
        prefetch(row + job.row_bytes - 1);
      }
    }
    const std::int64_t at = index[i];
    for (const Job& job : jobs) {
      if (job.row_bytes == 8) {
        std::memcpy(job.out + i * 8, job.source + at * 8, 8);
      } else {
        std::memcpy(job.out + i * 32, job.source + at * 32, 32);
      }
    }
  }
}

template <std::size_t kRowBytes>
void sorted_piece(const Job& job, const Pair* pairs, std::int64_t begin, std::int64_t end,
                  std::int64_t ahead) {
  for (std::int64_t i = begin; i < end; ++i) {
    if (i + ahead < end) prefetch(job.source + pairs[i + ahead].at * kRowBytes);
    std::memcpy(job.out + pairs[i].position * kRowBytes, job.source + pairs[i].at * kRowBytes,
                kRowBytes);
  }
}

std::vector<Pair> sorted_pairs(const std::vector<std::int64_t>& index, std::int64_t rows) {
  constexpr int kBits = 14;
  int shift = 0;
  while (((rows - 1) >> shift) >= (std::int64_t{1} << kBits)) ++shift;
  std::vector<std::int64_t> starts((std::size_t{1} << kBits) + 1, 0);
  for (const std::int64_t at : index) ++starts[static_cast<std::size_t>(at >> shift) + 1];
  for (std::size_t b = 1; b < starts.size(); ++b) starts[b] += starts[b - 1];
  std::vector<Pair> pairs(index.size());
  for (std::size_t i = 0; i < index.size(); ++i) {
    const std::int64_t at = index[i];
    pairs[static_cast<std::size_t>(starts[static_cast<std::size_t>(at >> shift)]++)] =
        Pair{at, static_cast<std::int64_t>(i)};
  }
  return pairs;
}

enum class Way { kJob, kIndex, kSorted };

struct Variant {
  Way way;
  std::int64_t ahead;
  const char* name;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s ROWS PICKED THREADS\n", argv[0]);
    return 2;
  }
  const std::int64_t rows = std::atoll(argv[1]);
  const std::int64_t picked = std::atoll(argv[2]);
  const int threads = std::atoi(argv[3]);
  std::mt19937_64 random(1);
  std::vector<std::int64_t> index(static_cast<std::size_t>(picked));
  for (auto& at : index)
    at = static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(rows));
  const std::vector<std::size_t> widths = {32, 8, 8, 8, 8, 8, 8};
  std::vector<std::vector<std::byte>> sources;
  std::vector<std::vector<std::byte>> outs;
  std::vector<Job> jobs;
  std::size_t row_bytes = 0;
  for (const std::size_t width : widths) {
    sources.emplace_back(static_cast<std::size_t>(rows) * width, std::byte{1});
    outs.emplace_back(static_cast<std::size_t>(picked) * width);
    jobs.push_back(Job{sources.back().data(), rows, index.data(), outs.back().data(), width});
    row_bytes += width;
  }
  struct Piece {
    std::size_t job;
    std::int64_t begin;
    std::int64_t end;
  };
  auto run = [&](const Variant& variant) {
    const auto began = std::chrono::steady_clock::now();
    std::vector<Pair> pairs;
    if (variant.way == Way::kSorted) pairs = sorted_pairs(index, rows);
    std::vector<Piece> pieces;
    for (std::size_t j = 0; j < jobs.size(); ++j) {
      const std::size_t bytes = variant.way == Way::kIndex ? row_bytes : jobs[j].row_bytes;
      const auto step = static_cast<std::int64_t>((std::size_t{64} << 10) / bytes);
      for (std::int64_t begin = 0; begin < picked; begin += step) {
        pieces.push_back(Piece{j, begin, std::min(picked, begin + step)});
      }
      if (variant.way == Way::kIndex) break;  // one pass covers every column
    }
    std::atomic<std::size_t> next{0};
    auto work = [&] {
      for (std::size_t p = next++; p < pieces.size(); p = next++) {
        const Piece& piece = pieces[p];
        const Job& job = jobs[piece.job];
        if (variant.way == Way::kIndex) {
          index_piece(jobs, piece.begin, piece.end, variant.ahead);
        } else if (variant.way == Way::kSorted) {
          if (job.row_bytes == 8) {
            sorted_piece<8>(job, pairs.data(), piece.begin, piece.end, variant.ahead);
          } else {
            sorted_piece<32>(job, pairs.data(), piece.begin, piece.end, variant.ahead);
          }
        } else if (job.row_bytes == 8) {
          job_piece<8>(job, piece.begin, piece.end, variant.ahead);
        } else {
          job_piece<32>(job, piece.begin, piece.end, variant.ahead);
        }
      }
    };
    std::vector<std::jthread> helpers;
    for (int t = 1; t < threads; ++t) helpers.emplace_back(work);
    work();
    helpers.clear();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began)
        .count();
  };
  const std::int64_t never = std::int64_t{1} << 40;
  const std::vector<Variant> variants = {
      {Way::kJob, 32, "job a32"},       {Way::kJob, never, "job none"},
      {Way::kJob, 8, "job a8"},         {Way::kJob, 16, "job a16"},
      {Way::kJob, 64, "job a64"},       {Way::kJob, 128, "job a128"},
      {Way::kJob, 256, "job a256"},     {Way::kIndex, 16, "index a16"},
      {Way::kIndex, 32, "index a32"},   {Way::kIndex, 64, "index a64"},
      {Way::kSorted, 32, "sorted a32"},
  };
  constexpr int kRounds = 15;
  std::vector<std::vector<double>> times(variants.size());
  for (int round = 0; round < kRounds; ++round) {
    for (std::size_t v = 0; v < variants.size(); ++v) times[v].push_back(run(variants[v]));
  }
  std::printf("%lld of %lld rows, %d threads, %zu bytes per row over 7 columns\n",
              static_cast<long long>(picked), static_cast<long long>(rows), threads, row_bytes);
  std::vector<double> medians;
  for (auto& t : times) {
    std::sort(t.begin(), t.end());
    medians.push_back(t[kRounds / 2]);
  }
  for (std::size_t v = 0; v < variants.size(); ++v) {
    const double gbs =
        static_cast<double>(picked * static_cast<std::int64_t>(row_bytes)) / medians[v] / 1e6;
    std::printf("  %-11s %8.3f ms  %5.2f GB/s  ratio %.2f\n", variants[v].name, medians[v], gbs,
                medians[v] / medians[0]);
  }
  return 0;
}
