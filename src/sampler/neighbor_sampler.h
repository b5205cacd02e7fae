#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "sampler/batch_runs.h"
#include "sampler/call_gate.h"
#include "sampler/destination_runs.h"
#include "sampler/edge_type.h"
#include "sampler/graph_arrays.h"
#include "sampler/growable_buffer.h"
#include "sampler/hop_parameters.h"
#include "sampler/int64_span.h"
#include "sampler/interrupt_poll.h"
#include "sampler/keyed_draws.h"
#include "sampler/local_index_map.h"
#include "sampler/mt19937.h"
#include "sampler/picked_offset_set.h"
#include "sampler/retention.h"

namespace nexagra {

// Per node type, what one call has sampled so far. `nodes` and `batches`
// hold the sampled nodes in local index order; the frontier of the coming
// hop is the slice [frontier_begin, frontier_end) of them.
struct NodeTable {
  Int64Buffer nodes;
  BatchRuns batches;
  std::vector<std::int64_t> hop_counts;  // entry 0: seeds, then one per hop
  LocalIndexMap index_map;
  std::int64_t frontier_begin = 0;
  std::int64_t frontier_end = 0;
};

// Per edge type key, the edges one call has recorded.
struct EdgeTable {
  IndexBuffer rows;                          // local index of the neighbour (source)
  DestinationRuns cols;                      // local index of the frontier node (destination)
  std::vector<std::int64_t> hop_counts;      // one entry per hop and listing of the edge type
  std::vector<std::int64_t> hop_new_nodes;   // new source nodes, per hop and listing
  std::vector<std::int64_t> hop_node_begin;  // the first of them
  Int64Buffer positions;  // row position of each record, when the call asks for them
};

// Seeds of one node type in the batched form of a request: distinct
// (batch, node) pairs, ordered by batch. Entry i becomes local index i.
struct SeedGroup {
  std::size_t type = 0;
  Int64Span nodes;
  Int64Span batches;  // batch numbers of the call, non-decreasing
};

// One sampling request in plain C++ terms, validated by the caller.
struct SampleRequest {
  std::size_t entity_type = 0;  // node type id of the seeds
  Int64Span seed_node;
  Int64Span seed_time;
  std::uint64_t num_hops = 0;
  InterruptPoll poll_interrupt = never_interrupted;

  // Batched form, used when `seed_groups` is not empty: seeds of several
  // types, each with its batch (several may share one), in place of
  // `entity_type`, `seed_node` and `seed_time`; `batch_time` holds one time
  // per batch, or nothing.
  std::vector<SeedGroup> seed_groups;
  std::size_t num_batches = 0;
  Int64Span batch_time;
  // The draws: the sampler's own stream when null; otherwise keyed draws,
  // whose key is this one, the hop, the edge type, batch + `batch_offset`
  // and the frontier node.
  const KeyedStream* keyed = nullptr;
  std::uint64_t batch_offset = 0;
  bool record_positions = false;  // fill EdgeTable::positions
  bool detailed_errors = false;   // errors of column order name the edge type
};

class NeighborSampler {
 public:
  NeighborSampler(std::vector<std::string> node_types, std::vector<EdgeTypeTriple> edge_types,
                  GraphArrays arrays, std::int32_t seed);

  NeighborSampler(const NeighborSampler&) = delete;
  NeighborSampler& operator=(const NeighborSampler&) = delete;

  // The graph store, fixed after construction.
  const std::vector<std::string>& node_types() const { return node_types_; }
  const std::vector<EdgeTypeTriple>& edge_types() const { return edge_types_; }
  const std::vector<std::string>& edge_type_keys() const { return edge_type_keys_; }
  bool temporal() const { return temporal_; }

  // Distinct node type names (first occurrence order) and distinct edge type
  // keys (first occurrence order); ids index the per-call tables.
  const std::vector<std::string>& unique_node_types() const { return unique_node_types_; }
  const std::vector<std::string>& unique_edge_keys() const { return unique_edge_keys_; }
  // Node type id of a name, or -1.
  std::int64_t node_type_id(const std::string& name) const;
  // Edge key id of an edge type key, or -1.
  std::int64_t edge_key_id_of(const std::string& key) const;
  bool has_node_time(std::size_t node_type) const { return node_time_[node_type].has_value; }
  // Edge key id of the edge type listed at `position`, and the node type ids
  // of its source and destination (-1: not a node type).
  std::size_t edge_key_id(std::size_t position) const { return edge_infos_[position].key; }
  std::size_t edge_source(std::size_t position) const { return edge_infos_[position].src; }
  std::int64_t edge_destination(std::size_t position) const { return edge_infos_[position].dst; }
  // Node type ids below this are named in node_types; the others are
  // source-only types.
  std::size_t num_named_types() const { return num_named_types_; }

  // A call: begin_call() empties the tables and marks the sampler busy,
  // run() fills them, the caller reads them, end_call() empties them again.
  bool call_running() const { return call_running_; }
  // Admits one call at a time; the caller enters it before begin_call().
  CallGate& call_gate() { return call_gate_; }
  void begin_call();
  void run(const SampleRequest& request, HopParameterSource& parameters);

  // A call driven hop by hop from outside, whose hops select on other
  // samplers: enter() puts the request's seeds into the tables; the caller
  // appends each hop's records (relabelled) and closes the hop with end_hop().
  void enter(const SampleRequest& request);
  void end_hop();
  // The collecting side of such a call: collect_hop() runs the hop over the
  // frontier slices given to start_collecting() (per node type; batch 0, the
  // batch time from `request`), and records every chosen neighbour as it is,
  // unrelabelled: the records of edge key k in pass p are the node ids
  // nodes[hop_node_begin[p] .. + hop_counts[p]) of its source type's table;
  // cols hold the slice's entry of each, positions the row positions.
  void start_collecting(const SampleRequest& request, const std::vector<Int64Span>& frontiers);
  void collect_hop(std::uint64_t hop, HopParameterSource& parameters, const SampleRequest& request);

  // After a failed call, `release_memory` also frees the tables' capacity:
  // a call that ran out of memory must not keep what it grabbed. True when
  // capacity was freed; the freed memory goes back to the system unless
  // `keep_pages` (the caller then does it, once for many workers).
  bool end_call(bool release_memory = false, bool keep_pages = false) noexcept;

  // The filled tables; the caller that copies the results out may tell a
  // buffer it is done with it (GrowableBuffer::copied_out).
  std::vector<NodeTable>& node_tables() { return node_tables_; }
  std::vector<EdgeTable>& edge_tables() { return edge_tables_; }

 private:
  struct EdgeInfo {
    std::size_t key;   // edge key id
    std::size_t src;   // node type id of the source (may be a source-only type)
    std::int64_t dst;  // node type id of the destination, -1 when not a node type
  };
  struct TimeData {
    bool has_value = false;
    Int64Span times;
  };

  void enter_seeds(const SampleRequest& request);
  void enter_seed_groups(const SampleRequest& request);
  // One hop: the records relabelled per batch, or collected (kCollect).
  template <bool kCollect>
  void run_hop(std::uint64_t hop, HopParameterSource& parameters, const SampleRequest& request);

  // The graph store.
  std::vector<std::string> node_types_;
  std::vector<EdgeTypeTriple> edge_types_;
  std::vector<std::string> edge_type_keys_;
  bool temporal_ = false;
  Mt19937 generator_;
  std::vector<Int64Span> colptr_data_;   // by edge key id
  std::vector<Int64Span> row_data_;      // by edge key id
  std::vector<TimeData> node_time_;      // by node type id (source-only types have none)
  std::vector<TimeData> edge_time_;      // by edge key id
  std::vector<DoubleSpan> edge_weight_;  // by edge key id (empty span: none)
  std::vector<std::shared_ptr<const void>> array_owners_;

  std::vector<std::string> unique_node_types_;
  std::vector<std::string> unique_edge_keys_;
  std::vector<std::string> type_names_;  // by node type id, incl. source-only types
  std::unordered_map<std::string, std::size_t> node_type_ids_;
  std::unordered_map<std::string, std::size_t> edge_key_ids_;
  std::vector<EdgeInfo> edge_infos_;  // by edge type position
  std::size_t num_named_types_ = 0;   // ids below this are listed in node_types

  // Per-call state; capacities survive between calls.
  CallGate call_gate_;
  bool call_running_ = false;
  std::vector<NodeTable> node_tables_;  // by node type id
  std::vector<EdgeTable> edge_tables_;  // by edge key id
  std::vector<std::int64_t> seed_times_;
  Retention seed_times_kept_;
  PickedOffsetSet picked_;
  GrowableBuffer<double> weight_scratch_;  // weighted choices: prefix sums or keys
  GrowableBuffer<std::uint64_t> order_scratch_;
};

}  // namespace nexagra
