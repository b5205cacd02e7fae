/*
 * Builds the graph store once, then frames each sampling call over tables that keep their capacity
 * between calls. The constructor turns type names and edge keys into dense ids, which index the
 * spans, times, weights and tables. In a call, begin_call() prepares the tables, seeds become the
 * first entries of their type's node table, hops append to it, and end_hop() moves the frontier
 * window onto what was appended; end_call() empties everything again. start_collecting() and
 * collect_hop() instead run a hop over frontier slices supplied from outside.
 */
#include "sampler/neighbor_sampler.h"

#include <stdexcept>
#include <utility>

#include "sampler/free_memory.h"
#include "sampler/structure_errors.h"

namespace nexagra {

NeighborSampler::NeighborSampler(std::vector<std::string> node_types,
                                 std::vector<EdgeTypeTriple> edge_types, GraphArrays arrays,
                                 std::int32_t seed)
    : node_types_(std::move(node_types)), edge_types_(std::move(edge_types)) {
  edge_type_keys_.reserve(edge_types_.size());
  for (const EdgeTypeTriple& edge_type : edge_types_) {
    edge_type_keys_.push_back(edge_type_key(edge_type));
  }
  temporal_ = arrays.temporal;

  // Named types take the lowest ids, before any source-only type is added, so `id <
  // num_named_types_` is the whole test for a named type. A repeated name keeps its first id: a,
  // b, a gives ids 0 and 1.
  for (const std::string& name : node_types_) {
    if (node_type_ids_.emplace(name, unique_node_types_.size()).second) {
      unique_node_types_.push_back(name);
    }
  }
  num_named_types_ = unique_node_types_.size();
  type_names_ = unique_node_types_;
  node_time_.resize(num_named_types_);
  for (std::size_t id = 0; id < num_named_types_; ++id) {
    auto found = arrays.node_time.find(unique_node_types_[id]);
    if (found != arrays.node_time.end()) node_time_[id] = TimeData{true, found->second};
  }

  std::vector<std::size_t> first_listing;  // by edge key id: position of its first edge type
  // Source types that are not node types still get tables of their own:
  // their nodes are relabelled and their edges recorded, never expanded.
  for (std::size_t position = 0; position < edge_types_.size(); ++position) {
    const std::string& key = edge_type_keys_[position];
    // The map's size before the insertion is the new id, so the vectors pushed below stay parallel
    // to the ids. A key seen before only yields its id.
    auto [key_slot, new_key] = edge_key_ids_.emplace(key, unique_edge_keys_.size());
    if (new_key) {
      unique_edge_keys_.push_back(key);
      first_listing.push_back(position);
      colptr_data_.push_back(arrays.colptr.at(key));
      row_data_.push_back(arrays.row.at(key));
      const auto time = arrays.edge_time.find(key);
      edge_time_.push_back(time != arrays.edge_time.end() ? TimeData{true, time->second}
                                                          : TimeData{});
      const auto weight = arrays.edge_weight.find(key);
      edge_weight_.push_back(weight != arrays.edge_weight.end() ? weight->second : DoubleSpan{});
    } else {
      // One key names one edge table: two different edge types that join to
      // it would mix the local indices of their source types in it.
      const EdgeTypeTriple& first = edge_types_[first_listing[key_slot->second]];
      // The same triple listed twice is accepted, and both listings then share one edge table.
      if (first != edge_types_[position]) {
        throw std::runtime_error(colliding_edge_types_message(first, edge_types_[position], key));
      }
    }
    const std::string& src = std::get<0>(edge_types_[position]);
    // `node_time_` has one entry per id given out so far, so its size is the next free id: with
    // two named types the first source-only type gets 2. It must grow with every new source.
    auto [src_slot, new_src] = node_type_ids_.emplace(src, node_time_.size());
    if (new_src) {
      node_time_.emplace_back();
      type_names_.push_back(src);
    }
    auto dst = node_type_ids_.find(std::get<2>(edge_types_[position]));
    // A destination known only as a source type also gets -1, since its nodes never form a
    // frontier.
    const std::int64_t dst_id = (dst != node_type_ids_.end() && dst->second < num_named_types_)
                                    ? static_cast<std::int64_t>(dst->second)
                                    : -1;
    edge_infos_.push_back(EdgeInfo{key_slot->second, src_slot->second, dst_id});
  }
  array_owners_ = std::move(arrays.owners);
  // Sized only now, because the loop above may still have added source-only types.
  node_tables_.resize(node_time_.size());
  edge_tables_.resize(unique_edge_keys_.size());

  // The cast wraps modulo 2**32, so a negative seed is valid: -1 seeds with 4294967295.
  generator_.seed_with(static_cast<std::uint32_t>(seed));
}

std::int64_t NeighborSampler::node_type_id(const std::string& name) const {
  auto found = node_type_ids_.find(name);
  if (found == node_type_ids_.end() || found->second >= num_named_types_) return -1;
  return static_cast<std::int64_t>(found->second);
}

std::int64_t NeighborSampler::edge_key_id_of(const std::string& key) const {
  auto found = edge_key_ids_.find(key);
  return found == edge_key_ids_.end() ? -1 : static_cast<std::int64_t>(found->second);
}

void NeighborSampler::begin_call() {
  // Between calls every table is empty (end_call runs on every exit).
  call_running_ = true;
  // The single zero is the seed entry: entering seeds overwrites it for their types, and types
  // without seeds keep 0.
  for (NodeTable& table : node_tables_) table.hop_counts.assign(1, 0);
}

bool NeighborSampler::end_call(bool release_memory, bool keep_pages) noexcept {
  if (release_memory) {
    for (NodeTable& table : node_tables_) table = NodeTable{};
    for (EdgeTable& table : edge_tables_) table = EdgeTable{};
    seed_times_ = std::vector<std::int64_t>();
    picked_ = PickedOffsetSet{};
    weight_scratch_ = GrowableBuffer<double>{};
    order_scratch_ = GrowableBuffer<std::uint64_t>{};
    call_running_ = false;
    return true;
  }
  // Capacity far beyond what the recent calls used is freed (Retention).
  bool freed = false;
  // Takes the result as an argument so that each end_call() below really runs; chaining them with
  // || would skip the rest after the first one that freed something.
  auto note = [&freed](bool freed_some) {
    if (freed_some) freed = true;
  };
  for (NodeTable& table : node_tables_) {
    note(table.index_map.end_call());
    note(table.nodes.end_call());
    note(table.batches.end_call());
    table.hop_counts.clear();
    table.frontier_begin = 0;
    table.frontier_end = 0;
  }
  for (EdgeTable& table : edge_tables_) {
    note(table.rows.end_call());
    note(table.cols.end_call());
    note(table.positions.end_call());
    table.hop_counts.clear();
    table.hop_new_nodes.clear();
    table.hop_node_begin.clear();
  }
  // Must come before the clear() below, as it reads how many entries this call used.
  if (seed_times_kept_.after_call(seed_times_.size(), seed_times_.capacity(), 8192)) {
    std::vector<std::int64_t>().swap(seed_times_);  // regrown by the next call
    freed = true;
  }
  seed_times_.clear();
  note(picked_.end_call());
  note(weight_scratch_.end_call());
  note(order_scratch_.end_call());
  // Freed heap memory would stay with the process: hand it back.
  if (freed && !keep_pages) return_free_memory();
  call_running_ = false;
  return freed;
}

// With zero hops the tables hold just the seeds. Closing each hop before the next starts is what
// turns its new nodes into the next frontier.
void NeighborSampler::run(const SampleRequest& request, HopParameterSource& parameters) {
  enter(request);
  for (std::uint64_t hop = 0; hop < request.num_hops; ++hop) {
    run_hop<false>(hop, parameters, request);
    end_hop();
  }
}

void NeighborSampler::enter(const SampleRequest& request) {
  if (request.seed_groups.empty()) {
    enter_seeds(request);
  } else {
    enter_seed_groups(request);
  }
}

void NeighborSampler::start_collecting(const SampleRequest& request,
                                       const std::vector<Int64Span>& frontiers) {
  for (std::size_t id = 0; id < node_tables_.size(); ++id) {
    NodeTable& table = node_tables_[id];
    // Types beyond the end of `frontiers` get an empty slice, which also resets their tables.
    const Int64Span slice = id < frontiers.size() ? frontiers[id] : Int64Span{};
    table.nodes.assign(slice.data, static_cast<std::size_t>(slice.size));
    table.batches.start_call(0);
    if (slice.size > 0) table.batches.extend(0, 0);
    table.index_map.start_call(1, nullptr);
    table.frontier_begin = 0;
    // The window stays on the given slice: neighbours appended behind it by collect_hop() are not
    // expanded, as no end_hop() follows there.
    table.frontier_end = slice.size;
  }
  for (EdgeTable& table : edge_tables_) {
    table.cols.clear();
    table.positions.clear();
    table.hop_counts.clear();
    table.hop_new_nodes.clear();
    table.hop_node_begin.clear();
  }
  seed_times_.assign(request.batch_time.data, request.batch_time.data + request.batch_time.size);
}

void NeighborSampler::collect_hop(std::uint64_t hop, HopParameterSource& parameters,
                                  const SampleRequest& request) {
  run_hop<true>(hop, parameters, request);
}

void NeighborSampler::enter_seeds(const SampleRequest& request) {
  const Int64Span seeds = request.seed_node;
  const auto count = static_cast<std::size_t>(seeds.size);
  // Local indices must stay below kEmpty, which marks a free slot. The check comes before any
  // table is touched.
  if (static_cast<std::uint64_t>(seeds.size) > LocalIndexMap::kMaxEntries) {
    throw std::runtime_error(too_many_seeds_message(seeds.size));
  }
  // Seed b is local index b of its type; it enters its batch's relabelling
  // table when that table is made, on the batch's first neighbour of the type.
  for (NodeTable& any : node_tables_) {
    any.index_map.start_call(count, nullptr);
    any.batches.start_call(0);
  }
  NodeTable& table = node_tables_[request.entity_type];
  table.index_map.start_call(count, seeds.data);
  table.nodes.assign(seeds.data, count);
  table.batches.start_call(count);
  table.hop_counts[0] = seeds.size;
  table.frontier_begin = 0;
  table.frontier_end = seeds.size;

  // Seed times matter only when the graph has times.
  if (!temporal_) return;
  // Given times win over the node times of the seeds' type, and must cover all `count` seeds. With
  // neither, `seed_times_` stays empty as end_call() left it.
  if (request.seed_time.size > 0) {
    seed_times_.assign(request.seed_time.data, request.seed_time.data + count);
  } else if (has_node_time(request.entity_type)) {
    const Int64Span times = node_time_[request.entity_type].times;
    seed_times_.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
      const std::int64_t node = seeds.data[i];
      // Node ids index the times directly, so the range check has to precede the read.
      if (!times.contains(node)) {
        throw std::runtime_error(
            seed_time_out_of_range_message(static_cast<std::int64_t>(i), node,
                                           unique_node_types_[request.entity_type], times.size));
      }
      seed_times_[i] = times[node];
    }
  }
}

void NeighborSampler::enter_seed_groups(const SampleRequest& request) {
  for (NodeTable& any : node_tables_) {
    // No seed ids are passed: several seeds may share a batch, so seed b need not be entry b, and
    // the loop below inserts them itself.
    any.index_map.start_call(request.num_batches, nullptr);
    any.batches.start_call(0);
  }
  for (const SeedGroup& group : request.seed_groups) {
    NodeTable& table = node_tables_[group.type];
    const auto count = static_cast<std::size_t>(group.nodes.size);
    if (static_cast<std::uint64_t>(group.nodes.size) > LocalIndexMap::kMaxEntries) {
      throw std::runtime_error(too_many_seeds_message(group.nodes.size));
    }
    // Stored before the inserts, because probing compares a node with `nodes[slot]`. For batches
    // 0, 0, 2 the map of batch 0 holds indices 0 and 1, that of batch 2 holds index 2.
    table.nodes.assign(group.nodes.data, count);
    for (std::size_t i = 0; i < count; ++i) {
      const auto batch = static_cast<std::uint32_t>(group.batches.data[i]);
      table.batches.extend(static_cast<std::uint32_t>(i), batch);
      LocalIndexMap::Table& map = table.index_map.table(batch);
      // Has to run before view(), since growing may move the slab. A table without a region gets
      // 16 slots on its first seed, and 32 on its ninth, as at most half are filled.
      table.index_map.reserve(map, 1, table.nodes.data());
      const auto index = static_cast<std::uint32_t>(i);
      // insert() returns `index` only for a new node; a repeat returns the earlier index and must
      // not raise the count.
      if (LocalIndexMap::insert(table.index_map.view(map, table.nodes.data()), group.nodes.data[i],
                                index) == index) {
        ++map.count;
      }
    }
    table.hop_counts[0] = group.nodes.size;
    table.frontier_begin = 0;
    table.frontier_end = group.nodes.size;
  }
  seed_times_.assign(request.batch_time.data, request.batch_time.data + request.batch_time.size);
}

void NeighborSampler::end_hop() {
  // Source-only types are skipped: they are never expanded, so they need no frontier.
  for (std::size_t id = 0; id < num_named_types_; ++id) {
    NodeTable& table = node_tables_[id];
    const auto new_end = static_cast<std::int64_t>(table.nodes.size());
    // Uses the old `frontier_end` before it is moved. With 3 seeds and 5 nodes added, the count is
    // 5 and the frontier becomes [3, 8); a following hop that adds none records 0 and leaves [8,
    // 8).
    table.hop_counts.push_back(new_end - table.frontier_end);
    table.frontier_begin = table.frontier_end;
    table.frontier_end = new_end;
  }
}

}  // namespace nexagra
