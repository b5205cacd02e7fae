#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sampler/edge_type.h"
#include "sampler/graph_arrays.h"
#include "sampler/helper_pool.h"
#include "sampler/hop_parameters.h"
#include "sampler/int64_span.h"
#include "sampler/keyed_draws.h"
#include "sampler/neighbor_sampler.h"
#include "sampler/shared_relabel.h"

namespace nexagra {

// A call's buffer of values that are all written before they are read: its
// memory is not set first.
template <class T>
class UnsetArray {
 public:
  void assign_unset(std::size_t size) {
    values_ = std::make_unique_for_overwrite<T[]>(size);
    size_ = size;
  }
  T* data() { return values_.get(); }
  const T* data() const { return values_.get(); }
  std::size_t size() const { return size_; }
  T& operator[](std::size_t i) { return values_[i]; }
  const T& operator[](std::size_t i) const { return values_[i]; }
  // Hands the values over; the array is empty then.
  std::unique_ptr<T[]> release() {
    size_ = 0;
    return std::move(values_);
  }

 private:
  std::unique_ptr<T[]> values_;
  std::size_t size_ = 0;
};

// One call of the parallel sampler in plain C++ terms, checked by the caller.
struct BatchedRequest {
  // Per node type that has seeds: distinct (batch, node) pairs ordered by
  // batch; `batches` are numbers below num_batches.
  std::vector<SeedGroup> seeds;
  std::size_t num_batches = 0;
  Int64Span batch_time;  // one per batch, or empty: no times
  std::uint64_t num_hops = 0;
  std::vector<HopParameters> hops;  // by edge key id * num_hops + hop
  std::uint64_t seed = 0;
  bool record_positions = false;  // the result lists edge ids
  // By edge key id: the caller's edge ids by row position, or empty (the
  // ids are the positions).
  std::vector<Int64Span> id_maps;
  bool with_batches = true;  // the result lists the batch of every node
  // Calls of many batches run as shards of contiguous batches, one per
  // thread; a call of one batch (a shared call) runs each hop's selection
  // in chunks of the frontier, one per thread, and relabels on all of them.
  std::size_t num_threads = 1;
};

// The graph of the parallel sampler and a pool of hop-loop workers on it.
// Every call takes workers of its own from the pool, so calls from many
// threads may run at once: the graph is only read.
class ParallelSampler {
 public:
  ParallelSampler(std::vector<std::string> node_types, std::vector<EdgeTypeTriple> edge_types,
                  GraphArrays arrays);

  const NeighborSampler& layout() const { return *layout_; }
  // The column pointers and rows of an edge key (by id).
  Int64Span colptr(std::size_t key) const { return colptr_[key]; }
  Int64Span row(std::size_t key) const { return row_[key]; }
  // The times an edge key's searches compare: its edge times (by row
  // position), else its source type's node times (by node), else none.
  struct KeyTimes {
    Int64Span times;
    bool by_position = false;
  };
  const KeyTimes& key_times(std::size_t key) const { return key_times_[key]; }
  // A named node type's times, or empty.
  Int64Span node_times(std::size_t type) const { return node_times_[type]; }

  HelperPool& helpers() { return helpers_; }

  // A call of the pool: open_call() before it takes workers, close_call()
  // once it has given them all back.
  void open_call();
  void close_call() noexcept;
  // One worker per entry of `fits`, the seeds (or their share) of the work
  // it is for: the idle worker whose last work was nearest in size, when
  // within kFitRatio, else a new one. A worker's tables keep the capacity of
  // its recent work, so that work alike runs without growing them.
  std::vector<std::unique_ptr<NeighborSampler>> acquire(const std::vector<std::size_t>& fits);
  // A worker back from work of `fit` seeds.
  void release(std::unique_ptr<NeighborSampler> worker, std::size_t fit) noexcept;
  // Hands the memory the workers freed back to the system: `now`, or when
  // it was not done for a while.
  void return_memory(bool now) noexcept;

  // The relabelling tables of a call of one batch, one per node type; kept
  // between calls like the workers.
  using SharedTables = std::vector<SharedRelabel>;
  std::unique_ptr<SharedTables> acquire_tables();
  void release_tables(std::unique_ptr<SharedTables> tables) noexcept;

 private:
  std::vector<std::string> node_types_;
  std::vector<EdgeTypeTriple> edge_types_;
  GraphArrays arrays_;                       // without owners: the caller keeps the arrays alive
  std::unique_ptr<NeighborSampler> layout_;  // names and ids; never runs a call
  std::vector<Int64Span> colptr_;            // by edge key id
  std::vector<Int64Span> row_;
  std::vector<KeyTimes> key_times_;
  std::vector<Int64Span> node_times_;  // by named node type id

  // Idle workers and tables stay while the calls that follow use them: one
  // that kKeepCalls calls (times the calls running when it came back) have
  // passed over goes, so that what a large call grew is given back once the
  // calls after it are small.
  static constexpr std::size_t kFitRatio = 4;
  static constexpr std::uint64_t kKeepCalls = 8;
  template <class T>
  struct Idle {
    std::unique_ptr<T> held;
    std::size_t fit = 0;
    std::uint64_t expires = 0;  // the call (number) from which on it goes
  };
  // The call number from which on what comes back now goes; under the lock.
  std::uint64_t expiry() const;
  // Moves what has expired from `idle` to `out` (frees it when that fails),
  // keeping the order of the others; under the lock.
  template <class T>
  void take_expired(std::vector<Idle<T>>& idle, std::vector<std::unique_ptr<T>>& out) noexcept;
  std::mutex mutex_;
  std::vector<Idle<NeighborSampler>> idle_;  // in the order they came back
  std::vector<Idle<SharedTables>> idle_tables_;
  std::uint64_t calls_ = 0;     // calls opened
  std::size_t calls_open_ = 0;  // calls running
  static constexpr std::chrono::milliseconds kReturnInterval{500};
  std::chrono::steady_clock::time_point last_return_{};
  HelperPool helpers_;
};

// An edge type's first hop, as the work estimate of a call sees it.
struct FirstHop;

// One call: run() samples every shard, plans the merge, allocates the
// result and writes it, shard by shard in parallel, all in one round of the
// call's threads. The workers go back to the pool when the call object goes.
class ParallelCall {
 public:
  ParallelCall(ParallelSampler& sampler, const BatchedRequest& request);
  ~ParallelCall();
  ParallelCall(const ParallelCall&) = delete;
  ParallelCall& operator=(const ParallelCall&) = delete;

  // Samples and writes the result. `poll` is called every `interval` on the
  // calling thread meanwhile; when it returns false the shards stop at their
  // next poll and run() returns false. A shard's error is rethrown (the first
  // shard's first).
  bool run(const std::function<bool()>& poll, std::chrono::milliseconds interval);

  // The result arrays, which run() filled: per type the nodes (and batches),
  // per key the rows then the columns in one array of 2 * edge_count (and
  // the edge ids).
  struct Outputs {
    std::vector<UnsetArray<std::int64_t>> nodes;
    std::vector<UnsetArray<std::int64_t>> batches;  // empty without batches
    std::vector<UnsetArray<std::int64_t>> pairs;
    std::vector<UnsetArray<std::int64_t>> ids;  // empty without edge ids
  };
  Outputs& outputs() { return outputs_; }

  std::size_t node_count(std::size_t type) const { return node_totals_[type]; }
  std::size_t edge_count(std::size_t key) const { return edge_totals_[key]; }
  // Per type: seeds, then new nodes per hop; per key: edges per hop (the
  // listings of a key added up).
  const std::vector<std::int64_t>& node_hop_counts(std::size_t type) const {
    return node_hops_[type];
  }
  const std::vector<std::int64_t>& edge_hop_counts(std::size_t key) const {
    return edge_hops_[key];
  }

 private:
  struct NodeOut {
    std::int64_t* nodes = nullptr;
    std::int64_t* batches = nullptr;  // or null
  };
  struct EdgeOut {
    std::int64_t* rows = nullptr;
    std::int64_t* cols = nullptr;
    std::int64_t* ids = nullptr;  // or null
    Int64Span id_map;             // the caller's edge ids by row position, or empty
  };
  struct Shard {
    std::unique_ptr<NeighborSampler> worker;
    std::size_t fit = 0;  // the shard's seeds
    SampleRequest request;
    std::vector<std::vector<std::int64_t>> local_batches;  // per seed group
    std::exception_ptr error;
    bool out_of_memory = false;
    // The worker's call ended (its tables emptied) once the shard's results
    // were written; `freed`: that gave capacity up.
    bool ended = false;
    bool freed = false;
    // Merge plan: local ranges of this shard and where they go.
    struct Piece {
      std::size_t id;  // node type or edge key
      std::size_t begin;
      std::size_t end;
      std::size_t to;
    };
    std::vector<Piece> node_pieces;
    std::vector<Piece> edge_pieces;
    // The shard's local ranges of every segment of the merge walk, in its
    // order: the records of the segment's frontier and the nodes they made.
    struct Visit {
      std::size_t edge_begin;
      std::size_t edge_end;
      std::size_t node_begin;
      std::size_t node_end;
    };
    std::vector<Visit> visits;
    // By edge key: the destinations of its records as runs of one
    // destination, without empty runs, and the first record of every run
    // (then the number of records).
    struct Runs {
      UnsetArray<std::uint32_t> destination;
      UnsetArray<std::size_t> start;
      std::size_t count = 0;
    };
    std::vector<Runs> cols;
    // By edge key: how far the count of the new nodes made by a pass's
    // records has come (the plan asks for it at increasing records).
    struct MadeScan {
      std::size_t pass_begin = 0;  // the pass's first record
      std::size_t at = 0;          // records [pass_begin, at) scanned
      std::uint32_t top = 0;       // 1 + their largest row, 0 when none
    };
    std::vector<MadeScan> made;
  };

  // The constructor's last step, with the workers taken: how the results of
  // `num_shards` shards are merged.
  void plan_walk(std::size_t num_shards);
  // The shards of batches [bounds[s], bounds[s + 1]), taking the workers in
  // spare_; `work`: the work summed up to each batch (empty: one shard).
  void cut_shards(const std::vector<std::size_t>& bounds, const std::vector<std::uint64_t>& work);
  // A call of several shards: the work of the seeds of estimate chunk `chunk`,
  // and then, once all are estimated, the cut; false when that failed
  // (plan_error_).
  void estimate_chunk(std::size_t chunk) noexcept;
  bool cut_by_estimate() noexcept;
  void run_shard(std::size_t index);
  // A call of one batch, hop by hop: the chunks' selection, then the
  // relabelling, on the call's threads.
  void run_chunked(const std::function<bool()>* poll, std::chrono::milliseconds interval);
  void relabel_hop(const std::vector<std::vector<Int64Span>>& slices,
                   const ParallelFor& parallel_for);
  // The check run_threads makes between polls: on a stop from `poll` it sets
  // `stopped` and tells every shard to stop.
  std::function<bool()> stop_check(const std::function<bool()>& poll, bool& stopped);
  // A call of many batches: its round on the thread `slot` (0: the caller).
  void run_round(std::size_t slot);
  // The end of the round's phase `from`: the calling thread (slot 0) waits,
  // polling, until done(), then runs step() and moves the phase on to `to`,
  // or to kFailed when that says false; the other threads wait for it.
  template <class Done, class Step>
  void end_phase(std::size_t slot, std::uint32_t from, std::uint32_t to, Done&& done, Step&& step);
  // Once every shard is sampled: the merge plan and the result arrays; false
  // when a shard failed, or this did (plan_error_).
  bool prepare_fill() noexcept;
  void plan_merge();
  // The visits of `shard`, on its own thread once it is sampled, when
  // local_plan_.
  void plan_shard(Shard& shard) const;
  // Per edge key of a worker's tables: where each pass's records begin, and
  // their end.
  using PassStarts = std::vector<std::size_t>;
  static std::vector<PassStarts> pass_starts(NeighborSampler& worker);
  // The ranges in `shard` of one step of the walk: edge type (position) `p`
  // at `hop` over the segment that is `segment` in the shard.
  Shard::Visit find_visit(Shard& shard, const std::vector<PassStarts>& pass_begin,
                          std::uint64_t hop, std::size_t p,
                          std::pair<std::size_t, std::size_t> segment) const;
  // The pieces of a visit of `shard` and where they go in the merged result.
  void add_pieces(Shard& shard, const Shard::Visit& visit, std::size_t p,
                  std::vector<std::size_t>& edge_next, std::vector<std::size_t>& node_next) const;
  void allocate_outputs();
  void fill_shard(Shard& shard) const;
  // Writes `shard` and ends its worker's call.
  void fill_and_end(Shard& shard) noexcept;
  std::exception_ptr first_error() const;

  ParallelSampler& sampler_;
  const BatchedRequest& request_;
  KeyedStream key_;
  std::vector<Shard> shards_;
  // Workers taken and not (yet) given to a shard, of the seeds `spare_fit_`.
  std::vector<std::unique_ptr<NeighborSampler>> spare_;
  std::size_t spare_fit_ = 0;
  // Calls of several shards cut them on the call's threads, after those have
  // estimated the work of every seed (the groups' seeds one after another)
  // in chunks (the phase kEstimating).
  std::size_t wanted_shards_ = 1;
  std::vector<std::uint64_t> seed_work_;
  std::vector<FirstHop> first_hops_;
  std::vector<std::size_t> group_start_;  // seed_work_ index of each group's first seed
  std::size_t estimate_chunks_ = 0;
  std::atomic<std::size_t> next_estimate_{0};
  std::atomic<std::size_t> estimated_{0};
  std::vector<std::size_t> shard_order_;  // the shards, most work first
  bool chunked_ = false;
  // The shards find their ranges of the merge walk themselves (the walk is
  // short enough); else plan_merge() searches all shards' tables. walk_:
  // the edge type (position) of each of its steps.
  bool local_plan_ = false;
  std::vector<std::size_t> walk_;
  std::vector<std::size_t> listing_of_;  // by edge type: its place among its key's
  std::vector<std::unique_ptr<NeighborSampler>> chunk_workers_;
  std::size_t chunk_fit_ = 0;  // the seeds of the call over the most chunks a hop may have
  std::vector<bool> chunk_out_of_memory_;
  std::unique_ptr<ParallelSampler::SharedTables> tables_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> first_failed_{std::numeric_limits<std::size_t>::max()};
  std::vector<std::size_t> node_totals_;
  std::vector<std::size_t> edge_totals_;
  std::vector<std::vector<std::int64_t>> node_hops_;
  std::vector<std::vector<std::int64_t>> edge_hops_;
  Outputs outputs_;
  std::vector<NodeOut> node_out_;
  std::vector<EdgeOut> edge_out_;
  // The round: shards taken for sampling and done; the phase, and the
  // threads asleep on it; per shard whether a thread took it for writing,
  // and the slot that sampled it.
  std::atomic<std::size_t> next_shard_{0};
  std::atomic<std::size_t> sampled_{0};
  static constexpr std::uint32_t kSampling = 0;
  static constexpr std::uint32_t kWriting = 1;
  static constexpr std::uint32_t kFailed = 2;
  static constexpr std::uint32_t kEstimating = 3;
  std::atomic<std::uint32_t> phase_{kSampling};
  std::atomic<std::uint32_t> phase_sleepers_{0};
  std::unique_ptr<std::atomic<bool>[]> fill_taken_;
  std::vector<std::size_t> sampled_by_;
  std::exception_ptr plan_error_;
  bool plan_out_of_memory_ = false;
};

}  // namespace nexagra
