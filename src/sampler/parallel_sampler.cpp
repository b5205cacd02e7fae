#include "sampler/parallel_sampler.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <new>
#include <thread>
#include <utility>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "sampler/free_memory.h"
#include "sampler/prefetch.h"
#include "sampler/structure_errors.h"
#include "sampler/widen_values.h"

namespace nexagra {

// The first hop of an edge type that ends at a node type: a seed of that
// type picks up to `k` (all when negative) of its column's entries, of those
// not later than its time when `times` is set.
struct FirstHop {
  std::size_t type;
  Int64Span colptr;
  Int64Span row;
  ParallelSampler::KeyTimes times;
  std::int64_t k;
};

namespace {

// Each call's table of hop parameters, read once per edge type and hop.
class TableParameters final : public HopParameterSource {
 public:
  TableParameters(const std::vector<HopParameters>& table, std::uint64_t num_hops)
      : table_(table), num_hops_(num_hops) {}
  HopParameters hop_parameters(std::size_t edge_key_id, std::uint64_t hop) override {
    return table_[edge_key_id * num_hops_ + hop];
  }

 private:
  const std::vector<HopParameters>& table_;
  std::uint64_t num_hops_;
};

// Shards per thread: at least kLeastShardsPerThread, so that a thread that
// starts late or runs slowly (on a busy machine) holds up only a small part
// of the work, at most kShardsPerThread, and none of fewer than
// kMinShardSeeds seeds between these two.
constexpr std::size_t kLeastShardsPerThread = 2;
constexpr std::size_t kShardsPerThread = 4;
constexpr std::size_t kMinShardSeeds = 32;

std::vector<FirstHop> first_hops_of(const ParallelSampler& sampler, const BatchedRequest& request) {
  std::vector<FirstHop> out;
  if (request.num_hops == 0) return out;
  const NeighborSampler& layout = sampler.layout();
  for (std::size_t p = 0; p < layout.edge_types().size(); ++p) {
    const std::int64_t dst = layout.edge_destination(p);
    if (dst < 0) continue;
    const std::size_t key = layout.edge_key_id(p);
    const HopParameters& first = request.hops[key * request.num_hops];
    const std::int64_t k = first.time_window ? -1 : first.k;
    // A window is not searched here: all of the column counts.
    const ParallelSampler::KeyTimes times =
        first.time_window ? ParallelSampler::KeyTimes{} : sampler.key_times(key);
    if (k != 0) {
      out.push_back(
          {static_cast<std::size_t>(dst), sampler.colptr(key), sampler.row(key), times, k});
    }
  }
  return out;
}

// Seeds per chunk of the work estimate.
constexpr std::size_t kEstimateSeeds = 32;

// A cache hint for base[i]; the address is formed as an integer, so that an
// invalid index only makes a useless hint.
void hint(const std::int64_t* base, std::int64_t i) {
  prefetch(reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(base) +
                                         static_cast<std::uintptr_t>(i) * sizeof(std::int64_t)));
}

// Adds to work[i] about the work seed nodes[i] makes through `hop` (i <
// count <= kEstimateSeeds): its first-hop picks, each of which leads to
// about as much work in the later hops. With seed times (`seed_times` not
// null) and times on the hop, only the entries not later than the seed's
// time count, as the hop loop takes them. The seeds' searches go in step,
// so that their cache misses overlap. Only a guide for cutting shards: an
// id or column out of range counts as no picks (the hop loop reports it).
void add_first_hop_work(const FirstHop& hop, const std::int64_t* nodes,
                        const std::int64_t* seed_times, std::size_t count, std::uint64_t* work) {
  std::array<std::int64_t, kEstimateSeeds> begin{};
  std::array<std::int64_t, kEstimateSeeds> first{};
  std::array<std::int64_t, kEstimateSeeds> last{};
  std::array<std::int64_t, kEstimateSeeds> at{};
  for (std::size_t i = 0; i < count; ++i) hint(hop.colptr.data, nodes[i]);
  for (std::size_t i = 0; i < count; ++i) {
    const std::int64_t node = nodes[i];
    std::int64_t b = 0;
    std::int64_t e = 0;
    if (node >= 0 && node + 1 < hop.colptr.size) {
      b = hop.colptr[node];
      e = hop.colptr[node + 1];
      if (b < 0 || e < b || e > hop.row.size) b = e = 0;
    }
    begin[i] = first[i] = b;
    last[i] = e;
  }
  const Int64Span times = hop.times.times;
  if (seed_times != nullptr && times.size > 0) {
    // first[i] ends as the first entry later than the seed's time.
    for (bool open = true; open;) {
      open = false;
      for (std::size_t i = 0; i < count; ++i) {
        at[i] = first[i] + (last[i] - first[i]) / 2;
        if (first[i] < last[i] && !hop.times.by_position) hint(hop.row.data, at[i]);
      }
      for (std::size_t i = 0; i < count; ++i) {
        if (first[i] == last[i]) continue;
        if (!hop.times.by_position) at[i] = hop.row[at[i]];
        hint(times.data, at[i]);
      }
      for (std::size_t i = 0; i < count; ++i) {
        if (first[i] == last[i]) continue;
        const std::int64_t time =
            times.contains(at[i]) ? times[at[i]] : std::numeric_limits<std::int64_t>::max();
        const std::int64_t mid = first[i] + (last[i] - first[i]) / 2;
        if (seed_times[i] < time) {
          last[i] = mid;
        } else {
          first[i] = mid + 1;
        }
        open = open || first[i] < last[i];
      }
    }
  }
  for (std::size_t i = 0; i < count; ++i) {
    const std::int64_t taken = last[i] - begin[i];
    const std::int64_t picks = hop.k < 0 ? taken : std::min(taken, hop.k);
    work[i] += static_cast<std::uint64_t>(std::max<std::int64_t>(picks, 0));
  }
}

// The merge walks, hop by hop, the edge types and per edge type the segments
// of the frontier of its destination type: one segment per seed group, then
// one per segment and edge type walked. Calls whose walk has at most
// kMaxLocalVisits steps have every shard find its ranges of them itself.
constexpr std::size_t kMaxLocalVisits = 4096;

// The edge type (position) of every step of the merge walk, in order; false
// (and the steps so far) when there are more than `limit`.
bool merge_walk(const NeighborSampler& layout, const BatchedRequest& request, std::size_t num_types,
                std::size_t limit, std::vector<std::size_t>& steps) {
  std::vector<std::size_t> segments(num_types, 0);
  for (const SeedGroup& group : request.seeds) ++segments[group.type];
  for (std::uint64_t hop = 0; hop < request.num_hops; ++hop) {
    std::vector<std::size_t> next(segments.size(), 0);
    for (std::size_t p = 0; p < layout.edge_types().size(); ++p) {
      const std::int64_t dst = layout.edge_destination(p);
      if (dst < 0) continue;
      const std::size_t count = segments[static_cast<std::size_t>(dst)];
      if (count > limit - std::min(limit, steps.size())) return false;
      steps.insert(steps.end(), count, p);
      next[layout.edge_source(p)] += count;
    }
    segments = std::move(next);
  }
  return true;
}

// Calls of one batch: frontier chunks per thread and the fewest entries
// worth a chunk of their own; records per work item of the relabelling.
constexpr std::size_t kChunksPerThread = 4;
constexpr std::size_t kMinChunkEntries = 64;
constexpr std::size_t kRecordsPerItem = std::size_t{1} << 14;
// How long the calling thread looks for the others to finish before it
// sleeps: about as long as a shard may take.
constexpr std::chrono::microseconds kFinishLinger{3000};
// Values copied between two looks at the stop flag while a result is written.
constexpr std::size_t kFillChunk = std::size_t{1} << 20;

// The first local index of chunk c of `chunks` of the table's frontier: the
// chunks are equal parts of it, in order.
std::size_t chunk_begin(const NodeTable& table, std::size_t c, std::size_t chunks) {
  const auto begin = static_cast<std::size_t>(table.frontier_begin);
  const auto length = static_cast<std::size_t>(table.frontier_end) - begin;
  return begin + length * c / chunks;
}

// A result array of `size` values, on huge pages where the system gives
// them on request (as numpy's own large arrays are): fewer page faults and
// TLB misses while it is written.
void assign_result(UnsetArray<std::int64_t>& array, std::size_t size) {
  array.assign_unset(size);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::size_t kHuge = std::size_t{1} << 21;
  const std::size_t bytes = size * sizeof(std::int64_t);
  if (bytes < 2 * kHuge) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(array.data());
  const std::uintptr_t start = (begin + kHuge - 1) / kHuge * kHuge;
  const std::uintptr_t end = (begin + bytes) / kHuge * kHuge;
  // Only a hint: a refusal leaves the pages as they are.
  if (start < end) (void)madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
#endif
}

// The copies that write a shard's pieces of a merged result, in vector code
// where the processor has it.
// out[i] = first + i for i < count: the merged indices of a piece's nodes.
__attribute__((target_clones("avx2", "default"))) void count_up(std::uint32_t* __restrict out,
                                                                std::uint32_t first,
                                                                std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) out[i] = first + static_cast<std::uint32_t>(i);
}

// out[i] = map[in[i]] for i < count.
__attribute__((target_clones("avx2", "default"))) void map_values(
    std::int64_t* __restrict out, const std::uint32_t* __restrict in,
    const std::uint32_t* __restrict map, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) out[i] = map[in[i]];
}

// The larger of `top` and 1 + the largest of rows[0, count).
__attribute__((target_clones("avx2", "default"))) std::uint32_t row_top(
    const std::uint32_t* __restrict rows, std::size_t count, std::uint32_t top) {
  for (std::size_t i = 0; i < count; ++i) top = std::max(top, rows[i] + 1);
  return top;
}

// out[i] = ids[positions[i]] for i < count: the edge ids of records. Every
// read is a miss into an array as large as `row`; the line kGatherAhead
// records on is asked for first (on W1 48 beat the plain loop and 16).
constexpr std::size_t kGatherAhead = 48;
void gather_ids(std::int64_t* __restrict out, const std::int64_t* __restrict positions,
                const std::int64_t* __restrict ids, std::size_t count) {
  std::size_t i = 0;
  for (; i + kGatherAhead < count; ++i) {
    prefetch(ids + positions[i + kGatherAhead]);
    out[i] = ids[positions[i]];
  }
  for (; i < count; ++i) out[i] = ids[positions[i]];
}

// Writes the destinations of the records [first, last), mapped by `map`, to
// out[0, last - first): from run `run` (which holds record `first`) on.
// Runs are short: each is written in blocks of four, the last one spilling
// into the next run's place (which that run then overwrites), never past
// `last`.
using Block = std::int64_t __attribute__((vector_size(32)));
__attribute__((target_clones("avx2", "default"))) void write_runs(
    std::int64_t* out, std::size_t first, std::size_t last, const std::size_t* starts,
    const std::uint32_t* destination, std::size_t run, const std::uint32_t* map) {
  for (std::size_t i = first; i < last; ++run) {
    const std::size_t end = std::min(last, starts[run + 1]);
    const auto value = static_cast<std::int64_t>(map[destination[run]]);
    const Block block = {value, value, value, value};
    std::size_t j = i;
    for (; j < end && j + 4 <= last; j += 4) std::memcpy(out + (j - first), &block, sizeof block);
    for (; j < end; ++j) out[j - first] = value;
    i = end;
  }
}

// Thrown by the interrupt poll of a shard whose call is being stopped.
struct CallStopped {};

thread_local const std::atomic<bool>* shard_stop = nullptr;
// On a shard's thread: the lowest index of a shard that failed, and its own.
thread_local const std::atomic<std::size_t>* first_failed = nullptr;
thread_local std::size_t shard_index = 0;
// On the calling thread: the caller's poll and when it is due next.
thread_local const std::function<bool()>* caller_poll = nullptr;
thread_local std::chrono::steady_clock::time_point caller_poll_due;
thread_local std::chrono::milliseconds caller_poll_interval{20};

void poll_caller();

void poll_stop() {
  poll_caller();
  if (shard_stop != nullptr && shard_stop->load(std::memory_order_relaxed)) throw CallStopped{};
  if (first_failed != nullptr && first_failed->load(std::memory_order_relaxed) < shard_index) {
    throw CallStopped{};
  }
}

// Runs fn(first, last) over [begin, end) in chunks, polling between them;
// false when the call is being stopped.
template <class Fn>
bool for_chunks(std::size_t begin, std::size_t end, const std::atomic<bool>& stop, Fn&& fn) {
  for (std::size_t first = begin; first < end; first += kFillChunk) {
    poll_caller();
    if (stop.load(std::memory_order_relaxed)) return false;
    fn(first, std::min(end, first + kFillChunk));
  }
  return true;
}

// Calls `poll` when it is due, on the calling thread only (where the
// caller's poll is set).
void poll_caller() {
  if (caller_poll == nullptr) return;
  const auto now = std::chrono::steady_clock::now();
  if (now >= caller_poll_due) {
    caller_poll_due = now + caller_poll_interval;
    (*caller_poll)();
  }
}

// Sets the caller's poll for the calling thread while it lives.
class CallerPoll {
 public:
  CallerPoll(const std::function<bool()>* poll, std::chrono::milliseconds interval) {
    caller_poll = poll;
    caller_poll_interval = interval;
    caller_poll_due = std::chrono::steady_clock::now() + interval;
  }
  ~CallerPoll() { caller_poll = nullptr; }
  CallerPoll(const CallerPoll&) = delete;
  CallerPoll& operator=(const CallerPoll&) = delete;
};

// Runs `body(slot)` on `threads` threads at once: slot 0 on the calling
// thread (whose interrupt polls call `poll` every `interval`), the others on
// the pool's threads when they are free, else on threads of its own; then
// the calling thread calls `poll` every `interval` until all are done.
template <class Body>
void run_slots(HelperPool& pool, std::size_t threads, Body&& body,
               const std::function<bool()>* poll, std::chrono::milliseconds interval) {
  threads = std::max<std::size_t>(threads, 1);
  std::atomic<std::size_t> next_slot{1};
  std::mutex mutex;
  std::condition_variable done;
  std::atomic<std::size_t> finished{0};
  auto finish = [&] {
    const std::lock_guard lock(mutex);
    finished.fetch_add(1, std::memory_order_release);
    done.notify_all();
  };
  auto helper = [&] {
    body(next_slot.fetch_add(1));
    finish();
  };
  const std::function<void()> task = helper;
  const bool pooled = threads > 1 && pool.start(threads - 1, task);
  std::vector<std::thread> helpers;
  if (!pooled) {
    helpers.reserve(threads - 1);
    for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(helper);
  }
  {
    const CallerPoll polled(poll, interval);
    body(0);
  }
  finish();
  // The others are about done as a rule: look a while before sleeping (a
  // wake-up costs about a tenth of a millisecond, more on a busy machine).
  look_until(kFinishLinger, [&] { return finished.load(std::memory_order_acquire) == threads; });
  {
    // Taken also when all are done: the last one has then let go of it.
    std::unique_lock lock(mutex);
    while (finished < threads) {
      if (poll == nullptr) {
        done.wait(lock, [&] { return finished == threads; });
        break;
      }
      if (done.wait_for(lock, interval, [&] { return finished == threads; })) break;
      lock.unlock();
      (*poll)();
      lock.lock();
    }
  }
  for (std::thread& helper_thread : helpers) helper_thread.join();
  if (pooled) pool.finish();
}

// Runs `work(i)` for every i in [0, count) on `threads` threads (as
// run_slots), each taking the next undone i.
template <class Work>
void run_threads(HelperPool& pool, std::size_t count, std::size_t threads, Work&& work,
                 const std::function<bool()>* poll, std::chrono::milliseconds interval) {
  threads = std::clamp<std::size_t>(threads, 1, std::max<std::size_t>(count, 1));
  std::atomic<std::size_t> next{0};
  run_slots(
      pool, threads,
      [&](std::size_t) {
        for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) work(i);
      },
      poll, interval);
}

// Runs `step`; false when it failed, its error then kept in `error` (and
// whether memory ran out in `out_of_memory`).
template <class Step>
bool planned(std::exception_ptr& error, bool& out_of_memory, Step&& step) noexcept {
  try {
    step();
  } catch (const std::bad_alloc&) {
    error = std::current_exception();
    out_of_memory = true;
    return false;
  } catch (...) {
    error = std::current_exception();
    return false;
  }
  return true;
}

}  // namespace

ParallelSampler::ParallelSampler(std::vector<std::string> node_types,
                                 std::vector<EdgeTypeTriple> edge_types, GraphArrays arrays)
    : node_types_(std::move(node_types)), edge_types_(std::move(edge_types)) {
  arrays_ = std::move(arrays);
  arrays_.owners.clear();
  layout_ = std::make_unique<NeighborSampler>(node_types_, edge_types_, arrays_, 0);
  const std::vector<std::string>& keys = layout_->unique_edge_keys();
  for (const std::string& key : keys) {
    colptr_.push_back(arrays_.colptr.at(key));
    row_.push_back(arrays_.row.at(key));
  }
  auto node_times_of = [&](const std::string& name) {
    const auto found = arrays_.node_time.find(name);
    return found != arrays_.node_time.end() ? found->second : Int64Span{};
  };
  for (std::size_t t = 0; t < layout_->num_named_types(); ++t)
    node_times_.push_back(node_times_of(layout_->unique_node_types()[t]));
  key_times_.resize(keys.size());
  for (std::size_t p = 0; p < edge_types_.size(); ++p) {
    const std::size_t key = layout_->edge_key_id(p);
    const auto edge_time = arrays_.edge_time.find(keys[key]);
    if (edge_time != arrays_.edge_time.end()) {
      key_times_[key] = {edge_time->second, true};
    } else if (arrays_.temporal) {
      key_times_[key] = {node_times_of(std::get<0>(edge_types_[p])), false};
    }
  }
}

void ParallelSampler::open_call() {
  const std::lock_guard lock(mutex_);
  ++calls_;
  ++calls_open_;
}

std::uint64_t ParallelSampler::expiry() const {
  // Calls from many threads at once take turns with the workers: each is
  // passed over by the others' calls in between.
  return calls_ + kKeepCalls * std::max<std::size_t>(calls_open_, 1);
}

std::vector<std::unique_ptr<NeighborSampler>> ParallelSampler::acquire(
    const std::vector<std::size_t>& fits) {
  std::vector<std::unique_ptr<NeighborSampler>> taken(fits.size());
  // The largest work chooses first.
  std::vector<std::size_t> order(fits.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return fits[a] > fits[b]; });
  {
    const std::lock_guard lock(mutex_);
    for (const std::size_t i : order) {
      const std::size_t want = std::max<std::size_t>(fits[i], 1);
      std::size_t best = idle_.size();
      double best_ratio = std::numeric_limits<double>::infinity();
      // The most recent first: of equal fits, the one whose pages were
      // touched last.
      for (std::size_t j = idle_.size(); j-- > 0;) {
        const std::size_t fit = std::max<std::size_t>(idle_[j].fit, 1);
        const double ratio =
            static_cast<double>(std::max(fit, want)) / static_cast<double>(std::min(fit, want));
        if (ratio < best_ratio) {
          best = j;
          best_ratio = ratio;
        }
      }
      if (best_ratio > static_cast<double>(kFitRatio)) continue;
      taken[i] = std::move(idle_[best].held);
      idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(best));
    }
  }
  // The others are made outside the lock; if that fails, those taken go with
  // their tables.
  for (std::unique_ptr<NeighborSampler>& worker : taken) {
    if (!worker) worker = std::make_unique<NeighborSampler>(node_types_, edge_types_, arrays_, 0);
  }
  return taken;
}

void ParallelSampler::release(std::unique_ptr<NeighborSampler> worker, std::size_t fit) noexcept {
  const std::lock_guard lock(mutex_);
  try {
    idle_.push_back({std::move(worker), fit, expiry()});
  } catch (...) {
    // Dropped with the lock held: freeing takes no lock of ours.
  }
}

template <class T>
void ParallelSampler::take_expired(std::vector<Idle<T>>& idle,
                                   std::vector<std::unique_ptr<T>>& out) noexcept {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < idle.size(); ++i) {
    if (idle[i].expires > calls_) {
      if (kept != i) idle[kept] = std::move(idle[i]);
      ++kept;
      continue;
    }
    try {
      out.push_back(std::move(idle[i].held));
    } catch (...) {
      idle[i].held.reset();  // freed with the lock held: freeing takes no lock of ours
    }
  }
  idle.resize(kept);
}

void ParallelSampler::close_call() noexcept {
  std::vector<std::unique_ptr<NeighborSampler>> dropped;
  std::vector<std::unique_ptr<SharedTables>> dropped_tables;
  {
    const std::lock_guard lock(mutex_);
    --calls_open_;
    take_expired(idle_, dropped);
    take_expired(idle_tables_, dropped_tables);
  }
  // What goes is freed outside the lock, and its memory handed back to the
  // system.
  if (!dropped.empty() || !dropped_tables.empty()) {
    dropped.clear();
    dropped_tables.clear();
    return_memory(false);
  }
}

void ParallelSampler::return_memory(bool now) noexcept {
  // Handing freed memory back walks every heap of the process, which takes
  // about a millisecond on many threads: after a failed call at once, else
  // at most every kReturnInterval (the memory stays for the process's own
  // use meanwhile).
  const auto time = std::chrono::steady_clock::now();
  {
    const std::lock_guard lock(mutex_);
    if (!now && time - last_return_ < kReturnInterval) return;
    last_return_ = time;
  }
  return_free_memory();
}

std::unique_ptr<ParallelSampler::SharedTables> ParallelSampler::acquire_tables() {
  {
    const std::lock_guard lock(mutex_);
    if (!idle_tables_.empty()) {
      std::unique_ptr<SharedTables> tables = std::move(idle_tables_.back().held);
      idle_tables_.pop_back();
      return tables;
    }
  }
  return std::make_unique<SharedTables>();
}

void ParallelSampler::release_tables(std::unique_ptr<SharedTables> tables) noexcept {
  const std::lock_guard lock(mutex_);
  try {
    idle_tables_.push_back({std::move(tables), 0, expiry()});
  } catch (...) {
    // Dropped with the lock held: freeing takes no lock of ours.
  }
}

ParallelCall::ParallelCall(ParallelSampler& sampler, const BatchedRequest& request)
    : sampler_(sampler), request_(request), key_(KeyedStream(request.seed)) {
  // Contiguous runs of batches with about equal work; a few per thread,
  // which take them largest first as they finish, so that uneven shards
  // even out.
  const std::size_t batches = std::max<std::size_t>(request.num_batches, 1);
  std::size_t seeds = 0;
  for (const SeedGroup& group : request.seeds) {
    group_start_.push_back(seeds);
    seeds += static_cast<std::size_t>(group.nodes.size);
  }
  // Shards of fewer seeds cost more in merging (and in the fixed costs of a
  // shard) than they even out.
  const std::size_t threads = request.num_threads;
  const std::size_t wanted =
      threads <= 1 ? 1
                   : std::min(kShardsPerThread * threads,
                              std::max(kLeastShardsPerThread * threads, seeds / kMinShardSeeds));
  wanted_shards_ = std::clamp<std::size_t>(wanted, 1, batches);
  chunk_fit_ = seeds / (kChunksPerThread * std::max<std::size_t>(threads, 1));
  sampler_.open_call();
  try {
    // The workers are taken for shards of equal seeds; their seeds once cut
    // are what they go back with.
    spare_fit_ = seeds / wanted_shards_;
    spare_ = sampler_.acquire(std::vector<std::size_t>(wanted_shards_, spare_fit_));
    if (wanted_shards_ > 1) {
      seed_work_.resize(seeds);
      first_hops_ = first_hops_of(sampler_, request_);
      estimate_chunks_ = (seeds + kEstimateSeeds - 1) / kEstimateSeeds;
      phase_.store(kEstimating);
    } else {
      cut_shards({0, batches}, {});
    }
    plan_walk(wanted_shards_);
  } catch (...) {
    // The destructor does not run: the workers go with their tables.
    sampler_.close_call();
    throw;
  }
}

void ParallelCall::estimate_chunk(std::size_t chunk) noexcept {
  const std::size_t begin = chunk * kEstimateSeeds;
  const std::size_t end = std::min(seed_work_.size(), begin + kEstimateSeeds);
  std::array<std::int64_t, kEstimateSeeds> times{};
  for (std::size_t g = 0; g < request_.seeds.size(); ++g) {
    const SeedGroup& group = request_.seeds[g];
    const std::size_t start = group_start_[g];
    const std::size_t lo = std::max(begin, start);
    const std::size_t hi = std::min(end, start + static_cast<std::size_t>(group.nodes.size));
    if (lo >= hi) continue;
    const std::size_t count = hi - lo;
    const std::int64_t* const nodes = group.nodes.data + (lo - start);
    const std::int64_t* const batches = group.batches.data + (lo - start);
    // The seeds' times: their batch's, else their own node time.
    const Int64Span node_times = group.type < sampler_.layout().num_named_types()
                                     ? sampler_.node_times(group.type)
                                     : Int64Span{};
    bool timed = true;
    for (std::size_t i = 0; i < count && timed; ++i) {
      if (request_.batch_time.size > 0) {
        timed = request_.batch_time.contains(batches[i]);
        if (timed) times[i] = request_.batch_time[batches[i]];
      } else {
        timed = node_times.contains(nodes[i]);
        if (timed) times[i] = node_times[nodes[i]];
      }
    }
    std::uint64_t* const work = seed_work_.data() + lo;
    std::fill(work, work + count, 1);  // the seed itself
    for (const FirstHop& hop : first_hops_) {
      if (hop.type == group.type)
        add_first_hop_work(hop, nodes, timed ? times.data() : nullptr, count, work);
    }
  }
}

bool ParallelCall::cut_by_estimate() noexcept {
  return planned(plan_error_, plan_out_of_memory_, [&] {
    const std::size_t batches = std::max<std::size_t>(request_.num_batches, 1);
    std::vector<std::uint64_t> work(batches + 1, 0);  // by batch + 1, then summed up to it
    for (std::size_t g = 0; g < request_.seeds.size(); ++g) {
      const SeedGroup& group = request_.seeds[g];
      const std::uint64_t* const seed_work = seed_work_.data() + group_start_[g];
      for (std::int64_t i = 0; i < group.batches.size; ++i)
        work[static_cast<std::size_t>(group.batches.data[i]) + 1] += seed_work[i];
    }
    for (std::size_t b = 0; b < batches; ++b) work[b + 1] += work[b];
    const std::uint64_t total = work[batches];
    std::vector<std::size_t> bounds{0};
    for (std::size_t s = 1; s < wanted_shards_; ++s) {
      const std::uint64_t want = total * s / wanted_shards_;
      const auto at =
          static_cast<std::size_t>(std::lower_bound(work.begin(), work.end(), want) - work.begin());
      // No empty shards: a batch of much work may take several shares.
      if (at > bounds.back() && at < batches) bounds.push_back(at);
    }
    bounds.push_back(batches);
    cut_shards(bounds, work);
  });
}

void ParallelCall::cut_shards(const std::vector<std::size_t>& bounds,
                              const std::vector<std::uint64_t>& work) {
  const std::size_t made = bounds.size() - 1;
  shard_order_.resize(made);
  for (std::size_t s = 0; s < made; ++s) shard_order_[s] = s;
  if (!work.empty()) {
    std::stable_sort(shard_order_.begin(), shard_order_.end(), [&](std::size_t a, std::size_t b) {
      return work[bounds[a + 1]] - work[bounds[a]] > work[bounds[b + 1]] - work[bounds[b]];
    });
  }
  shards_.resize(made);
  for (std::size_t s = 0; s < made; ++s) {
    Shard& shard = shards_[s];
    const std::size_t lo = bounds[s];
    const std::size_t hi = bounds[s + 1];
    SampleRequest& r = shard.request;
    r.num_hops = request_.num_hops;
    r.num_batches = hi - lo;
    r.batch_offset = lo;
    r.keyed = &key_;
    r.record_positions = request_.record_positions;
    r.detailed_errors = true;
    r.poll_interrupt = poll_stop;
    if (request_.batch_time.size > 0) {
      r.batch_time = Int64Span{request_.batch_time.data + lo, static_cast<std::int64_t>(hi - lo)};
    }
    shard.local_batches.resize(request_.seeds.size());
    for (std::size_t g = 0; g < request_.seeds.size(); ++g) {
      const SeedGroup& group = request_.seeds[g];
      const std::int64_t* const first = group.batches.data;
      const std::int64_t* const last = first + group.batches.size;
      const std::int64_t* const begin =
          std::lower_bound(first, last, static_cast<std::int64_t>(lo));
      const std::int64_t* const end = std::lower_bound(begin, last, static_cast<std::int64_t>(hi));
      std::vector<std::int64_t>& local = shard.local_batches[g];
      local.reserve(static_cast<std::size_t>(end - begin));
      for (const std::int64_t* b = begin; b != end; ++b) {
        local.push_back(*b - static_cast<std::int64_t>(lo));
      }
      r.seed_groups.push_back(
          SeedGroup{group.type, Int64Span{group.nodes.data + (begin - first), end - begin},
                    Int64Span{local.data(), static_cast<std::int64_t>(local.size())}});
      shard.fit += local.size();
    }
  }
  // The workers last; those left over go back unused.
  for (std::size_t s = 0; s < made; ++s) {
    shards_[s].worker = std::move(spare_[s]);
  }
  spare_.erase(spare_.begin(), spare_.begin() + static_cast<std::ptrdiff_t>(made));
}

void ParallelCall::plan_walk(std::size_t num_shards) {
  // One batch on several threads: chunks of each hop's frontier. (Every key
  // names one edge type here, so a key has one pass per hop.)
  const NeighborSampler& layout = sampler_.layout();
  chunked_ = request_.num_batches <= 1 && request_.num_threads > 1 &&
             layout.edge_types().size() == layout.unique_edge_keys().size();
  if (num_shards > 1) {
    const std::size_t num_types = spare_.front()->node_tables().size();
    local_plan_ = merge_walk(layout, request_, num_types, kMaxLocalVisits, walk_);
    if (!local_plan_) walk_ = {};
    std::vector<std::size_t> seen(layout.unique_edge_keys().size(), 0);
    listing_of_.resize(layout.edge_types().size());
    for (std::size_t p = 0; p < listing_of_.size(); ++p)
      listing_of_[p] = seen[layout.edge_key_id(p)]++;
  }
}

ParallelCall::~ParallelCall() {
  // Freed capacity goes back to the system once for the call, not once per
  // worker that gave some up.
  bool freed = false;
  bool out_of_memory = false;
  for (Shard& shard : shards_) {
    if (!shard.worker) continue;
    // A shard that ran out of memory does not keep what it grabbed.
    if (!shard.ended) shard.freed = shard.worker->end_call(shard.out_of_memory, true);
    freed = shard.freed || freed;
    out_of_memory = out_of_memory || shard.out_of_memory;
  }
  for (std::size_t c = 0; c < chunk_workers_.size(); ++c) {
    freed = chunk_workers_[c]->end_call(chunk_out_of_memory_[c] != 0, true) || freed;
    out_of_memory = out_of_memory || chunk_out_of_memory_[c] != 0;
  }
  out_of_memory = out_of_memory || plan_out_of_memory_;
  if (freed) sampler_.return_memory(out_of_memory);
  // Back in the reverse order of taking: of workers that fit alike, the
  // pool hands out the last one back first.
  for (auto worker = chunk_workers_.rbegin(); worker != chunk_workers_.rend(); ++worker) {
    sampler_.release(std::move(*worker), chunk_fit_);
  }
  for (auto worker = spare_.rbegin(); worker != spare_.rend(); ++worker) {
    sampler_.release(std::move(*worker), spare_fit_);
  }
  for (auto shard = shards_.rbegin(); shard != shards_.rend(); ++shard) {
    if (shard->worker) sampler_.release(std::move(shard->worker), shard->fit);
  }
  if (tables_) sampler_.release_tables(std::move(tables_));
  sampler_.close_call();
}

void ParallelCall::run_shard(std::size_t index) {
  Shard& shard = shards_[index];
  shard_stop = &stop_;
  first_failed = &first_failed_;
  shard_index = index;
  NeighborSampler& worker = *shard.worker;
  try {
    // A failed shard stops those after it, which cannot fail the call
    // first; those before it go on and report their own failure if any.
    if (first_failed_.load(std::memory_order_relaxed) < index) throw CallStopped{};
    worker.begin_call();
    TableParameters parameters(request_.hops, request_.num_hops);
    worker.run(shard.request, parameters);
    if (shards_.size() > 1) {
      // The destinations of every record, for the merge.
      auto& tables = worker.edge_tables();
      shard.cols.resize(tables.size());
      for (std::size_t key = 0; key < tables.size(); ++key) {
        const DestinationRuns& from = tables[key].cols;
        Shard::Runs& runs = shard.cols[key];
        runs.destination.assign_unset(from.run_count());
        runs.start.assign_unset(from.run_count() + 1);
        std::size_t made = 0;
        std::size_t at = 0;
        for (std::size_t r = 0; r < from.run_count(); ++r) {
          const DestinationRuns::Run run = from.runs()[r];
          if (run.count == 0) continue;
          runs.destination[made] = run.destination;
          runs.start[made] = at;
          at += run.count;
          ++made;
        }
        runs.start[made] = at;
        runs.count = made;
      }
      shard.made.assign(tables.size(), Shard::MadeScan{});
      if (local_plan_) plan_shard(shard);
    }
  } catch (const std::bad_alloc&) {
    shard.error = std::current_exception();
    shard.out_of_memory = true;
  } catch (...) {
    shard.error = std::current_exception();
  }
  if (shard.error) {
    std::size_t failed = first_failed_.load(std::memory_order_relaxed);
    while (index < failed && !first_failed_.compare_exchange_weak(failed, index)) {
    }
  }
  shard_stop = nullptr;
  first_failed = nullptr;
}

void ParallelCall::run_chunked(const std::function<bool()>* poll,
                               std::chrono::milliseconds interval) {
  Shard& shard = shards_[0];
  NeighborSampler& main = *shard.worker;
  // Work items on the call's threads; a failed item fails the call after
  // all are done (the first item's error first, the stop last).
  const ParallelFor parallel_for = [&](std::size_t count,
                                       const std::function<void(std::size_t)>& work) {
    std::vector<std::exception_ptr> errors(count);
    run_threads(
        sampler_.helpers(), count, request_.num_threads,
        [&](std::size_t i) {
          shard_stop = &stop_;
          try {
            work(i);
          } catch (...) {
            errors[i] = std::current_exception();
          }
        },
        poll, interval);
    std::exception_ptr stop;
    for (const std::exception_ptr& error : errors) {
      if (!error) continue;
      try {
        std::rethrow_exception(error);
      } catch (const CallStopped&) {
        stop = error;
      }
    }
    if (stop) std::rethrow_exception(stop);
  };
  shard_stop = &stop_;
  try {
    main.begin_call();
    main.enter(shard.request);
    auto& nodes = main.node_tables();
    tables_ = sampler_.acquire_tables();
    tables_->resize(nodes.size());
    for (std::size_t t = 0; t < nodes.size(); ++t) {
      (*tables_)[t].start(nodes[t].nodes.data(), nodes[t].nodes.size());
    }
    TableParameters parameters(request_.hops, request_.num_hops);
    const std::size_t named = sampler_.layout().num_named_types();
    for (std::uint64_t hop = 0; hop < request_.num_hops; ++hop) {
      std::size_t entries = 0;
      for (std::size_t t = 0; t < named; ++t) {
        entries += static_cast<std::size_t>(nodes[t].frontier_end - nodes[t].frontier_begin);
      }
      const std::size_t chunks = std::clamp<std::size_t>(
          std::min(kChunksPerThread * request_.num_threads, entries / kMinChunkEntries), 1,
          std::max<std::size_t>(entries, 1));
      if (chunk_workers_.size() < chunks) {
        std::vector<std::unique_ptr<NeighborSampler>> more =
            sampler_.acquire(std::vector<std::size_t>(chunks - chunk_workers_.size(), chunk_fit_));
        for (std::unique_ptr<NeighborSampler>& worker : more) {
          chunk_out_of_memory_.push_back(0);
          chunk_workers_.push_back(std::move(worker));
          chunk_workers_.back()->begin_call();
        }
      }
      std::vector<std::vector<Int64Span>> slices(chunks, std::vector<Int64Span>(named));
      for (std::size_t t = 0; t < named; ++t) {
        for (std::size_t c = 0; c < chunks; ++c) {
          const std::size_t from = chunk_begin(nodes[t], c, chunks);
          const std::size_t to = chunk_begin(nodes[t], c + 1, chunks);
          slices[c][t] =
              Int64Span{nodes[t].nodes.data() + from, static_cast<std::int64_t>(to - from)};
        }
      }
      // A failing chunk fails the call with the error a single pass over the
      // frontier meets first: that of the earliest edge type, then chunk.
      std::vector<std::exception_ptr> errors(chunks);
      std::vector<std::size_t> passes(chunks, 0);
      parallel_for(chunks, [&](std::size_t c) {
        NeighborSampler& worker = *chunk_workers_[c];
        try {
          worker.start_collecting(shard.request, slices[c]);
          worker.collect_hop(hop, parameters, shard.request);
        } catch (const CallStopped&) {
          throw;
        } catch (const std::bad_alloc&) {
          errors[c] = std::current_exception();
          chunk_out_of_memory_[c] = 1;
        } catch (...) {
          errors[c] = std::current_exception();
        }
        if (errors[c]) {
          for (const EdgeTable& table : worker.edge_tables()) passes[c] += table.hop_counts.size();
        }
      });
      std::size_t failed = chunks;
      for (std::size_t c = 0; c < chunks; ++c) {
        if (errors[c] && (failed == chunks || passes[c] < passes[failed])) failed = c;
      }
      if (failed < chunks) std::rethrow_exception(errors[failed]);
      relabel_hop(slices, parallel_for);
      main.end_hop();
    }
  } catch (const std::bad_alloc&) {
    shard.error = std::current_exception();
    shard.out_of_memory = true;
  } catch (...) {
    shard.error = std::current_exception();
  }
  // The tables are emptied for the next call, also after a failure.
  if (tables_) {
    for (SharedRelabel& table : *tables_) table.end_call(&parallel_for);
  }
  shard_stop = nullptr;
}

void ParallelCall::relabel_hop(const std::vector<std::vector<Int64Span>>& slices,
                               const ParallelFor& parallel_for) {
  NeighborSampler& main = *shards_[0].worker;
  const NeighborSampler& layout = sampler_.layout();
  auto& nodes = main.node_tables();
  auto& edges = main.edge_tables();
  const std::size_t chunks = slices.size();
  const std::size_t num_positions = layout.edge_types().size();
  const bool positions = request_.record_positions;
  // Per edge type: its records from every chunk, in frontier order, go to
  // the end of its rows (and positions).
  std::vector<std::size_t> totals(num_positions, 0);
  for (std::size_t p = 0; p < num_positions; ++p) {
    const std::size_t key = layout.edge_key_id(p);
    for (std::size_t c = 0; c < chunks; ++c) {
      totals[p] +=
          static_cast<std::size_t>(chunk_workers_[c]->edge_tables()[key].hop_counts.back());
    }
    edges[key].rows.reserve_extra(totals[p]);
    if (positions) edges[key].positions.reserve_extra(totals[p]);
  }
  if (positions) {
    parallel_for(num_positions * chunks, [&](std::size_t item) {
      const std::size_t p = item / chunks;
      const std::size_t key = layout.edge_key_id(p);
      std::size_t offset = 0;
      for (std::size_t c = 0; c < item % chunks; ++c) {
        offset += static_cast<std::size_t>(chunk_workers_[c]->edge_tables()[key].hop_counts.back());
      }
      const EdgeTable& in = chunk_workers_[item % chunks]->edge_tables()[key];
      std::copy(in.positions.data(), in.positions.data() + in.positions.size(),
                edges[key].positions.tail() + offset);
    });
  }
  // Per source type: one stream of the records of its edge types in order.
  std::vector<std::size_t> node_begin(num_positions, 0);
  std::vector<std::size_t> new_nodes(num_positions, 0);
  std::vector<SharedRelabel::Stretch> stretches;
  std::vector<std::size_t> position_of;  // by stretch
  std::vector<std::size_t> firsts;
  const std::vector<std::string>& names = layout.unique_node_types();
  for (std::size_t t = 0; t < nodes.size(); ++t) {
    stretches.clear();
    position_of.clear();
    std::size_t total = 0;
    for (std::size_t p = 0; p < num_positions; ++p) {
      if (layout.edge_source(p) != t) continue;
      const std::size_t key = layout.edge_key_id(p);
      std::uint32_t* rows = edges[key].rows.tail();
      for (std::size_t c = 0; c < chunks; ++c) {
        const EdgeTable& in = chunk_workers_[c]->edge_tables()[key];
        const auto count = static_cast<std::size_t>(in.hop_counts.back());
        const std::int64_t* const ids =
            chunk_workers_[c]->node_tables()[t].nodes.data() + in.hop_node_begin.back();
        for (std::size_t from = 0; from < count; from += kRecordsPerItem) {
          stretches.push_back({ids + from, std::min(kRecordsPerItem, count - from), rows + from});
          position_of.push_back(p);
        }
        rows += count;
      }
      total += totals[p];
    }
    const std::size_t start = nodes[t].nodes.size();
    if (total == 0) {
      for (std::size_t p = 0; p < num_positions; ++p) {
        if (layout.edge_source(p) == t) node_begin[p] = start;
      }
      continue;
    }
    nodes[t].nodes.reserve_extra(total);
    const std::size_t added =
        (*tables_)[t].pass(stretches, nodes[t].nodes.data(), static_cast<std::uint32_t>(start),
                           LocalIndexMap::kMaxEntries, t < names.size() ? names[t] : std::string(),
                           firsts, parallel_for);
    for (std::size_t s = 0; s < stretches.size(); ++s) new_nodes[position_of[s]] += firsts[s];
    std::size_t at = start;
    for (std::size_t p = 0; p < num_positions; ++p) {
      if (layout.edge_source(p) != t) continue;
      node_begin[p] = at;
      at += new_nodes[p];
    }
    nodes[t].nodes.commit(nodes[t].nodes.tail() + added);
    if (added > 0) nodes[t].batches.extend(static_cast<std::uint32_t>(start), 0);
  }
  // The records' tables, as one pass over the whole frontier leaves them.
  for (std::size_t p = 0; p < num_positions; ++p) {
    const std::size_t key = layout.edge_key_id(p);
    const auto dst = static_cast<std::size_t>(layout.edge_destination(p));
    EdgeTable& out = edges[key];
    out.rows.commit(out.rows.tail() + totals[p]);
    if (positions) out.positions.commit(out.positions.tail() + totals[p]);
    for (std::size_t c = 0; c < chunks; ++c) {
      out.cols.append_shifted(chunk_workers_[c]->edge_tables()[key].cols,
                              static_cast<std::uint32_t>(chunk_begin(nodes[dst], c, chunks)));
    }
    out.hop_counts.push_back(static_cast<std::int64_t>(totals[p]));
    out.hop_new_nodes.push_back(static_cast<std::int64_t>(new_nodes[p]));
    out.hop_node_begin.push_back(static_cast<std::int64_t>(node_begin[p]));
  }
}

std::function<bool()> ParallelCall::stop_check(const std::function<bool()>& poll, bool& stopped) {
  return [this, &poll, &stopped] {
    if (!stopped && !poll()) {
      stopped = true;
      stop_.store(true, std::memory_order_relaxed);
    }
    return true;
  };
}

bool ParallelCall::run(const std::function<bool()>& poll, std::chrono::milliseconds interval) {
  bool stopped = false;
  const std::function<bool()> check = stop_check(poll, stopped);
  if (chunked_) {
    run_chunked(&check, interval);
    if (stopped) return false;
    if (const std::exception_ptr error = first_error()) std::rethrow_exception(error);
    plan_merge();
    allocate_outputs();
    const CallerPoll polled(&check, interval);
    fill_and_end(shards_[0]);
  } else {
    // As many as the cut may make.
    const std::size_t count = std::max(shards_.size(), wanted_shards_);
    fill_taken_ = std::make_unique<std::atomic<bool>[]>(count);
    sampled_by_.assign(count, 0);
    run_slots(
        sampler_.helpers(), std::clamp<std::size_t>(request_.num_threads, 1, count),
        [this](std::size_t slot) { run_round(slot); }, &check, interval);
  }
  if (stopped) return false;
  if (const std::exception_ptr error = first_error()) std::rethrow_exception(error);
  if (plan_error_) std::rethrow_exception(plan_error_);
  return true;
}

std::exception_ptr ParallelCall::first_error() const {
  // The first shard's error that is not the stop the others were given.
  for (const Shard& shard : shards_) {
    if (!shard.error) continue;
    try {
      std::rethrow_exception(shard.error);
    } catch (const CallStopped&) {
      continue;
    } catch (...) {
      return shard.error;
    }
  }
  return nullptr;
}

template <class Done, class Step>
void ParallelCall::end_phase(std::size_t slot, std::uint32_t from, std::uint32_t to, Done&& done,
                             Step&& step) {
  if (slot == 0) {
    while (!look_until(kFinishLinger, done)) poll_caller();
    phase_.store(step() ? to : kFailed);
    if (phase_sleepers_.load() > 0) phase_.notify_all();
  } else {
    wait_until(phase_, from, phase_sleepers_, kFinishLinger, [&] { return phase_.load() != from; });
  }
}

void ParallelCall::run_round(std::size_t slot) {
  if (phase_.load() == kEstimating) {
    // The work estimate in chunks on every thread that comes; the calling
    // thread cuts the shards once all are done.
    for (std::size_t c = next_estimate_.fetch_add(1); c < estimate_chunks_;
         c = next_estimate_.fetch_add(1)) {
      estimate_chunk(c);
      estimated_.fetch_add(1, std::memory_order_release);
    }
    end_phase(
        slot, kEstimating, kSampling,
        [&] { return estimated_.load(std::memory_order_acquire) == estimate_chunks_; },
        [&] { return cut_by_estimate(); });
  }
  if (phase_.load() == kFailed) return;
  const std::size_t count = shards_.size();
  for (std::size_t i = next_shard_.fetch_add(1); i < count; i = next_shard_.fetch_add(1)) {
    const std::size_t index = shard_order_[i];
    run_shard(index);
    sampled_by_[index] = slot;
    sampled_.fetch_add(1, std::memory_order_release);
  }
  // The calling thread plans the merge and allocates the result (from its
  // own heap, whose memory the caller frees and the next call reuses) once
  // every shard is sampled.
  end_phase(
      slot, kSampling, kWriting, [&] { return sampled_.load(std::memory_order_acquire) == count; },
      [&] { return prepare_fill(); });
  if (phase_.load() != kWriting) return;
  // Each thread writes the shards it sampled first (their tables are in its
  // caches), then helps with the others; the last sampled first, whose
  // tables are the nearest.
  for (std::size_t pass = 0; pass < 2; ++pass) {
    for (std::size_t i = count; i-- > 0;) {
      const std::size_t index = shard_order_[i];
      if (pass == 0 && sampled_by_[index] != slot) continue;
      if (!fill_taken_[index].exchange(true)) fill_and_end(shards_[index]);
    }
  }
}

bool ParallelCall::prepare_fill() noexcept {
  for (const Shard& shard : shards_) {
    if (shard.error) return false;
  }
  return planned(plan_error_, plan_out_of_memory_, [&] {
    plan_merge();
    allocate_outputs();
  });
}

void ParallelCall::allocate_outputs() {
  const std::size_t num_types = node_totals_.size();
  const std::size_t num_keys = edge_totals_.size();
  outputs_.nodes.resize(num_types);
  outputs_.batches.resize(request_.with_batches ? num_types : 0);
  outputs_.pairs.resize(num_keys);
  outputs_.ids.resize(request_.record_positions ? num_keys : 0);
  node_out_.assign(num_types, NodeOut{});
  edge_out_.assign(num_keys, EdgeOut{});
  for (std::size_t t = 0; t < num_types; ++t) {
    assign_result(outputs_.nodes[t], node_totals_[t]);
    node_out_[t].nodes = outputs_.nodes[t].data();
    if (request_.with_batches) {
      assign_result(outputs_.batches[t], node_totals_[t]);
      node_out_[t].batches = outputs_.batches[t].data();
    }
  }
  for (std::size_t k = 0; k < num_keys; ++k) {
    assign_result(outputs_.pairs[k], 2 * edge_totals_[k]);
    edge_out_[k].rows = outputs_.pairs[k].data();
    edge_out_[k].cols = edge_out_[k].rows + edge_totals_[k];
    if (request_.record_positions) {
      assign_result(outputs_.ids[k], edge_totals_[k]);
      edge_out_[k].ids = outputs_.ids[k].data();
      if (k < request_.id_maps.size()) edge_out_[k].id_map = request_.id_maps[k];
    }
  }
}

void ParallelCall::plan_merge() {
  const NeighborSampler& layout = sampler_.layout();
  const std::size_t num_types = shards_[0].worker->node_tables().size();
  const std::size_t num_keys = shards_[0].worker->edge_tables().size();
  node_totals_.assign(num_types, 0);
  edge_totals_.assign(num_keys, 0);
  node_hops_.assign(num_types, std::vector<std::int64_t>(request_.num_hops + 1, 0));
  edge_hops_.assign(num_keys, std::vector<std::int64_t>(request_.num_hops, 0));
  for (Shard& shard : shards_) {
    auto& nodes = shard.worker->node_tables();
    for (std::size_t t = 0; t < num_types; ++t) {
      node_totals_[t] += nodes[t].nodes.size();
      const auto& counts = nodes[t].hop_counts;
      for (std::size_t h = 0; h < counts.size() && h < node_hops_[t].size(); ++h) {
        node_hops_[t][h] += counts[h];
      }
    }
    auto& edges = shard.worker->edge_tables();
    for (std::size_t k = 0; k < num_keys; ++k) {
      edge_totals_[k] += edges[k].rows.size();
      const auto& counts = edges[k].hop_counts;
      const std::size_t listings = request_.num_hops > 0 ? counts.size() / request_.num_hops : 0;
      for (std::size_t i = 0; i < counts.size(); ++i) {
        edge_hops_[k][i / std::max<std::size_t>(listings, 1)] += counts[i];
      }
    }
  }
  if (shards_.size() == 1) return;

  // The merged order is the one a single shard of all batches would give:
  // within a hop, edge types in order, and per edge type the frontier in
  // segments (the runs of nodes one earlier pass made, or the seeds), each
  // segment shard by shard. A segment is its range in every shard.
  const std::size_t num_shards = shards_.size();
  using Segment = std::vector<std::pair<std::size_t, std::size_t>>;
  std::vector<std::vector<Segment>> frontier(num_types);
  std::vector<std::size_t> node_next(num_types, 0);
  std::vector<std::size_t> edge_next(num_keys, 0);
  for (const SeedGroup& group : request_.seeds) {
    Segment segment(num_shards);
    for (std::size_t s = 0; s < num_shards; ++s) {
      const auto count =
          static_cast<std::size_t>(shards_[s].worker->node_tables()[group.type].hop_counts[0]);
      segment[s] = {0, count};
      shards_[s].node_pieces.push_back({group.type, 0, count, node_next[group.type]});
      node_next[group.type] += count;
    }
    frontier[group.type].push_back(std::move(segment));
  }
  const std::size_t positions = layout.edge_types().size();
  if (local_plan_) {
    // The shards' visits in the walk's order, shard by shard in each.
    for (std::size_t visit = 0; visit < walk_.size(); ++visit) {
      for (Shard& shard : shards_)
        add_pieces(shard, shard.visits[visit], walk_[visit], edge_next, node_next);
    }
    return;
  }
  std::vector<std::vector<PassStarts>> pass_begin(num_shards);
  for (std::size_t s = 0; s < num_shards; ++s) pass_begin[s] = pass_starts(*shards_[s].worker);
  for (std::uint64_t hop = 0; hop < request_.num_hops; ++hop) {
    std::vector<std::vector<Segment>> next_frontier(num_types);
    for (std::size_t p = 0; p < positions; ++p) {
      const std::size_t src = layout.edge_source(p);
      const std::int64_t dst = layout.edge_destination(p);
      if (dst < 0) continue;
      for (const Segment& segment : frontier[static_cast<std::size_t>(dst)]) {
        Segment made(num_shards);
        std::size_t made_total = 0;
        for (std::size_t s = 0; s < num_shards; ++s) {
          const Shard::Visit v = find_visit(shards_[s], pass_begin[s], hop, p, segment[s]);
          add_pieces(shards_[s], v, p, edge_next, node_next);
          made[s] = {v.node_begin, v.node_end};
          made_total += v.node_end - v.node_begin;
        }
        if (made_total > 0) next_frontier[src].push_back(std::move(made));
      }
    }
    frontier = std::move(next_frontier);
  }
}

std::vector<ParallelCall::PassStarts> ParallelCall::pass_starts(NeighborSampler& worker) {
  std::vector<PassStarts> starts;
  for (const EdgeTable& table : worker.edge_tables()) {
    PassStarts& at = starts.emplace_back();
    at.push_back(0);
    for (const std::int64_t count : table.hop_counts)
      at.push_back(at.back() + static_cast<std::size_t>(count));
  }
  return starts;
}

ParallelCall::Shard::Visit ParallelCall::find_visit(
    Shard& shard, const std::vector<PassStarts>& pass_begin, std::uint64_t hop, std::size_t p,
    std::pair<std::size_t, std::size_t> segment) const {
  const NeighborSampler& layout = sampler_.layout();
  const std::size_t key = layout.edge_key_id(p);
  const EdgeTable& table = shard.worker->edge_tables()[key];
  const std::size_t listings =
      table.hop_counts.size() / std::max<std::uint64_t>(request_.num_hops, 1);
  const std::size_t pass = hop * listings + listing_of_[p];
  // The pass's runs (every run lies in one pass), and among them those of
  // destinations in the segment.
  const Shard::Runs& runs = shard.cols[key];
  const std::size_t* const starts = runs.start.data();
  const std::size_t* const starts_end = starts + runs.count;
  const std::uint32_t* const dest = runs.destination.data();
  const auto r0 = static_cast<std::size_t>(
      std::lower_bound(starts, starts_end, pass_begin[key][pass]) - starts);
  const auto r1 = static_cast<std::size_t>(
      std::lower_bound(starts + r0, starts_end, pass_begin[key][pass + 1]) - starts);
  const std::uint32_t* const d0 = std::lower_bound(dest + r0, dest + r1, segment.first);
  const std::uint32_t* const d1 = std::lower_bound(d0, dest + r1, segment.second);
  const std::size_t e0 = starts[d0 - dest];
  const std::size_t e1 = starts[d1 - dest];
  const auto node_first = static_cast<std::size_t>(table.hop_node_begin[pass]);
  if (table.hop_new_nodes[pass] == 0) return {e0, e1, node_first, node_first};
  // A pass's new nodes are numbered in the order of the records that made
  // them, and each record's row is a node made before it or by it: the new
  // nodes made before record e are those up to the largest row before it.
  Shard::MadeScan& scan = shard.made[key];
  const std::size_t pass_first = pass_begin[key][pass];
  if (scan.pass_begin != pass_first || scan.at > e0) scan = {pass_first, pass_first, 0};
  const std::uint32_t* const rows = table.rows.data();
  auto made_before = [&](std::size_t e) {
    scan.top = row_top(rows + scan.at, e - scan.at, scan.top);
    scan.at = e;
    return std::max(node_first, std::size_t{scan.top});
  };
  const std::size_t n0 = made_before(e0);
  const std::size_t n1 = made_before(e1);
  return {e0, e1, n0, n1};
}

void ParallelCall::add_pieces(Shard& shard, const Shard::Visit& visit, std::size_t p,
                              std::vector<std::size_t>& edge_next,
                              std::vector<std::size_t>& node_next) const {
  const NeighborSampler& layout = sampler_.layout();
  const std::size_t key = layout.edge_key_id(p);
  const std::size_t src = layout.edge_source(p);
  if (visit.edge_end > visit.edge_begin) {
    shard.edge_pieces.push_back({key, visit.edge_begin, visit.edge_end, edge_next[key]});
    edge_next[key] += visit.edge_end - visit.edge_begin;
  }
  if (visit.node_end > visit.node_begin) {
    shard.node_pieces.push_back({src, visit.node_begin, visit.node_end, node_next[src]});
    node_next[src] += visit.node_end - visit.node_begin;
  }
}

void ParallelCall::plan_shard(Shard& shard) const {
  // plan_merge()'s walk over this shard alone: segments empty here stay in
  // it, so that every shard's k-th visit is the same segment.
  const NeighborSampler& layout = sampler_.layout();
  auto& nodes = shard.worker->node_tables();
  const std::vector<PassStarts> pass_begin = pass_starts(*shard.worker);
  using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;
  std::vector<Ranges> frontier(nodes.size());
  std::vector<Ranges> next(nodes.size());
  for (const SeedGroup& group : request_.seeds) {
    frontier[group.type].emplace_back(0, static_cast<std::size_t>(nodes[group.type].hop_counts[0]));
  }
  shard.visits.clear();
  for (std::uint64_t hop = 0; hop < request_.num_hops; ++hop) {
    for (Ranges& ranges : next) ranges.clear();
    for (std::size_t p = 0; p < layout.edge_types().size(); ++p) {
      const std::int64_t dst = layout.edge_destination(p);
      if (dst < 0) continue;
      for (const auto& segment : frontier[static_cast<std::size_t>(dst)]) {
        const Shard::Visit& v =
            shard.visits.emplace_back(find_visit(shard, pass_begin, hop, p, segment));
        next[layout.edge_source(p)].emplace_back(v.node_begin, v.node_end);
      }
    }
    std::swap(frontier, next);
  }
}

void ParallelCall::fill_shard(Shard& shard) const {
  const std::vector<NodeOut>& nodes = node_out_;
  const std::vector<EdgeOut>& edges = edge_out_;
  NeighborSampler& worker = *shard.worker;
  const NeighborSampler& layout = sampler_.layout();
  auto& node_tables = worker.node_tables();
  auto& edge_tables = worker.edge_tables();
  const auto offset = static_cast<std::int64_t>(shard.request.batch_offset);
  const bool single = shards_.size() == 1;
  // Local index to merged index, per type: every node of the shard lies in
  // one of its node pieces.
  std::vector<UnsetArray<std::uint32_t>> remap(node_tables.size());
  for (std::size_t t = 0; t < node_tables.size(); ++t) {
    const NodeTable& table = node_tables[t];
    const std::size_t count = table.nodes.size();
    if (single) {
      const NodeOut& out = nodes[t];
      const std::int64_t* const from = table.nodes.data();
      if (!for_chunks(0, count, stop_, [&](std::size_t first, std::size_t last) {
            std::copy(from + first, from + last, out.nodes + first);
          })) {
        return;
      }
      if (out.batches != nullptr) {
        table.batches.expand(out.batches, count);
        if (offset != 0) {
          for (std::size_t i = 0; i < count; ++i) out.batches[i] += offset;
        }
      }
      continue;
    }
    remap[t].assign_unset(count);
    std::uint32_t* const map = remap[t].data();
    const std::int64_t* const from = table.nodes.data();
    std::int64_t* const out_nodes = nodes[t].nodes;
    std::int64_t* const out_batches = nodes[t].batches;
    for (const Shard::Piece& piece : shard.node_pieces) {
      if (piece.id != t) continue;
      // Entry i goes to i + shift (modulo 2^64: the shift may be negative).
      const std::size_t shift = piece.to - piece.begin;
      const bool going =
          for_chunks(piece.begin, piece.end, stop_, [&](std::size_t first, std::size_t last) {
            count_up(map + first, static_cast<std::uint32_t>(first + shift), last - first);
            std::copy(from + first, from + last, out_nodes + (first + shift));
            if (out_batches == nullptr) return;
            table.batches.expand_range(out_batches + (first + shift), first, last, offset);
          });
      if (!going) return;
    }
  }
  std::vector<std::size_t> src_of(edge_tables.size(), 0);
  std::vector<std::size_t> dst_of(edge_tables.size(), 0);
  for (std::size_t p = 0; p < layout.edge_types().size(); ++p) {
    src_of[layout.edge_key_id(p)] = layout.edge_source(p);
    dst_of[layout.edge_key_id(p)] =
        static_cast<std::size_t>(std::max<std::int64_t>(layout.edge_destination(p), 0));
  }
  for (std::size_t k = 0; k < edge_tables.size(); ++k) {
    const EdgeTable& table = edge_tables[k];
    const EdgeOut& out = edges[k];
    const std::size_t count = table.rows.size();
    if (single) {
      const std::uint32_t* const rows = table.rows.data();
      const std::int64_t* const positions = table.positions.data();
      const bool going = for_chunks(0, count, stop_, [&](std::size_t first, std::size_t last) {
        widen_values(out.rows + first, rows + first, last - first);
        if (out.ids == nullptr) return;
        if (out.id_map.size > 0) {
          gather_ids(out.ids + first, positions + first, out.id_map.data, last - first);
        } else {
          std::copy(positions + first, positions + last, out.ids + first);
        }
      });
      if (!going) return;
      table.cols.expand(out.cols, count);
      continue;
    }
    const std::uint32_t* const rows_map = remap[src_of[k]].data();
    const std::uint32_t* const cols_map = remap[dst_of[k]].data();
    const std::uint32_t* const rows = table.rows.data();
    const Shard::Runs& runs = shard.cols[k];
    const std::int64_t* const positions = table.positions.data();
    std::int64_t* const out_rows = out.rows;
    std::int64_t* const out_cols = out.cols;
    std::int64_t* const out_ids = out.ids;
    const std::int64_t* const id_map = out.id_map.size > 0 ? out.id_map.data : nullptr;
    for (const Shard::Piece& piece : shard.edge_pieces) {
      if (piece.id != k) continue;
      const std::size_t shift = piece.to - piece.begin;  // as for the nodes
      const bool going =
          for_chunks(piece.begin, piece.end, stop_, [&](std::size_t first, std::size_t last) {
            map_values(out_rows + (first + shift), rows + first, rows_map, last - first);
            // The destinations run by run: one look-up per run.
            const std::size_t* const starts = runs.start.data();
            const auto run = static_cast<std::size_t>(
                std::upper_bound(starts, starts + runs.count, first) - starts - 1);
            write_runs(out_cols + (first + shift), first, last, starts, runs.destination.data(),
                       run, cols_map);
            if (out_ids == nullptr) return;
            if (id_map != nullptr) {
              gather_ids(out_ids + (first + shift), positions + first, id_map, last - first);
            } else {
              std::copy(positions + first, positions + last, out_ids + (first + shift));
            }
          });
      if (!going) return;
    }
  }
}

void ParallelCall::fill_and_end(Shard& shard) noexcept {
  try {
    fill_shard(shard);
  } catch (const std::bad_alloc&) {
    shard.error = std::current_exception();
    shard.out_of_memory = true;
  } catch (...) {
    shard.error = std::current_exception();
  }
  // Written out: the worker's tables are emptied here, on the shard's
  // thread, rather than one after another when the call goes.
  shard.freed = shard.worker->end_call(shard.out_of_memory, true);
  shard.ended = true;
  // The buffers the shard's thread made for the merge go from its heap here,
  // and its plan with them, rather than one after another when the call goes.
  std::vector<Shard::Runs>().swap(shard.cols);
  std::vector<Shard::MadeScan>().swap(shard.made);
  std::vector<Shard::Visit>().swap(shard.visits);
  std::vector<Shard::Piece>().swap(shard.node_pieces);
  std::vector<Shard::Piece>().swap(shard.edge_pieces);
  std::vector<SeedGroup>().swap(shard.request.seed_groups);
  std::vector<std::vector<std::int64_t>>().swap(shard.local_batches);
}

}  // namespace nexagra
