// A bench's yardsticks for a homogeneous random fan-out call, each a bare
// loop with every read fetched ahead and nothing else (no bookkeeping, no
// checks). _floor_loop makes the graph's reads and the keyed draws only
// (its frontier is every pick of the hop before, repeats included; no
// relabelling, no result). _full_floor_loop makes the call's own reads,
// draws and writes: the call's frontier per hop (taken from its result),
// the colptr and row reads, the keyed draws of the call, a relabelling probe
// per picked neighbour into a table per batch of the sampler's size and
// layout, and the result written once.

#include "bindings/parallel/floor_loop.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <array>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "bindings/conversions.h"
#include "sampler/floyd_picks.h"
#include "sampler/keyed_draws.h"
#include "sampler/local_index_map.h"
#include "sampler/mt19937.h"
#include "sampler/picked_offset_set.h"
#include "sampler/prefetch.h"

namespace nexagra::bindings {

namespace py = pybind11;

namespace {

// Walks the hops with a frontier of node ids. Each entry's picks are planned up to eight entries
// early as addresses into row, prefetched, and read only when the entry's turn comes; the values
// read become the next frontier. With two seeds, fan-outs 3 and 2 and long enough columns, it
// reads 6 and then 12 row entries and returns 18.
std::int64_t floor_loop(const py::array& colptr_array, const py::array& row_array,
                        const py::array& seed_array, const std::vector<std::int64_t>& fan_outs,
                        std::uint64_t seed) {
  const py::array_t<std::int64_t> colptr_native = as_native_int64(colptr_array);
  const py::array_t<std::int64_t> row_native = as_native_int64(row_array);
  const py::array_t<std::int64_t> seeds = as_native_int64(seed_array);
  const std::int64_t* const colptr = colptr_native.data();
  const std::int64_t* const row = row_native.data();
  const auto nodes = static_cast<std::int64_t>(colptr_native.size()) - 1;
  std::vector<std::int64_t> frontier(seeds.data(), seeds.data() + seeds.size());
  for (const std::int64_t v : frontier) {
    if (v < 0 || v >= nodes) throw py::value_error("seed outside 'colptr'");
  }
  std::int64_t edges = 0;
  // Declared after the arrays, so on return the lock is taken back before their references are
  // dropped.
  const py::gil_scoped_release released;
  PickedOffsetSet picked;
  const KeyedStream key(seed);
  constexpr std::size_t kAhead = 16;
  constexpr std::size_t kPlan = 8;
  constexpr std::size_t kMaxPicks = 64;
  // Entry j's picks live in slot j % 16. Planning runs 8 ahead, so at j = 3 it fills slot 11 while
  // slot 3 is being read; the distance must stay below the ring size or unread picks would be
  // overwritten.
  std::array<std::array<const std::int64_t*, kMaxPicks>, kAhead> ring{};
  std::array<std::size_t, kAhead> ring_count{};
  std::vector<std::int64_t> next;
  for (std::size_t hop = 0; hop < fan_outs.size(); ++hop) {
    const std::int64_t k = fan_outs[hop];
    const KeyedStream pass = key.with(hop).with(0);
    next.clear();
    next.reserve(frontier.size() * static_cast<std::size_t>(k > 0 ? k : 1));
    const std::size_t count = frontier.size();
    auto plan = [&](std::size_t j) {
      const std::int64_t v = frontier[j];
      const std::int64_t begin = colptr[v];
      const std::int64_t n = colptr[v + 1] - begin;
      std::size_t made = 0;
      auto& slots = ring[j % kAhead];
      // Draws happen only for a fan-out of 1 to 64 below the column's length: n = 100, k = 10
      // gives ten drawn offsets, n = 5, k = 10 the five entries in order. The other branch stops
      // at 64 entries, the room of a ring row.
      if (k > 0 && k < n && k <= static_cast<std::int64_t>(kMaxPicks)) {
        // The key holds the position as well as the node, because the frontier may repeat a node
        // and each repeat draws for itself.
        KeyedStream draws = pass.with(j).with(static_cast<std::uint64_t>(v));
        floyd_keyed_picks(draws, picked, static_cast<std::uint64_t>(n),
                          static_cast<std::uint64_t>(k), [&](std::uint64_t offset) {
                            prefetch(row + begin + static_cast<std::int64_t>(offset));
                            slots[made++] = row + begin + static_cast<std::int64_t>(offset);
                          });
      } else {
        const std::int64_t take = std::min<std::int64_t>(n, static_cast<std::int64_t>(kMaxPicks));
        for (std::int64_t i = 0; i < take; ++i) slots[made++] = row + begin + i;
        if (take > 0) prefetch(row + begin);
      }
      ring_count[j % kAhead] = made;
    };
    // The main loop fetches from entry 16 on and plans from entry 8 on, so the entries before
    // those are served here.
    for (std::size_t j = 0; j < std::min(count, kAhead); ++j) prefetch(colptr + frontier[j]);
    for (std::size_t j = 0; j < std::min(count, kPlan); ++j) plan(j);
    for (std::size_t j = 0; j < count; ++j) {
      if (j + kAhead < count) prefetch(colptr + frontier[j + kAhead]);
      if (j + kPlan < count) plan(j + kPlan);
      const auto& slots = ring[j % kAhead];
      for (std::size_t i = 0; i < ring_count[j % kAhead]; ++i) next.push_back(*slots[i]);
    }
    edges += static_cast<std::int64_t>(next.size());
    frontier.swap(next);
  }
  return edges;
}

// The tables of _full_floor_loop: one region per batch in one slab, the
// sampler's slots (a local index, kEmpty when free) and Fibonacci hash.
struct FloorTable {
  std::uint32_t* slots;
  unsigned shift;
};

// Multiplies modulo 2^64 and keeps the top bits, so a table of 16 slots with shift 60 gets slots 0
// to 15: node 1 lands in 9, node 2 in 3. The shift must be 64 minus the log2 of the table's size.
std::size_t floor_slot(std::int64_t node, unsigned shift) {
  return static_cast<std::size_t>((static_cast<std::uint64_t>(node) * 0x9E3779B97F4A7C15ull) >>
                                  shift);
}

// Replays a finished call. The given node and batch arrays supply each hop's frontier and the
// table sizes, so tables and outputs never grow while the clock runs. Everything is checked, sized
// and zeroed first; then the hops run without the interpreter lock as four staggered steps, fetch,
// plan, probe and record; last the arrays are cut to the length written.
py::tuple full_floor_loop(const py::array& colptr_array, const py::array& row_array,
                          const py::array& node_array, const py::array& batch_array,
                          const std::vector<std::int64_t>& num_sampled_nodes,
                          const std::vector<std::int64_t>& fan_outs, std::uint64_t seed,
                          const std::array<std::int64_t, 3>& ahead, const std::string& parts) {
  if (parts != "all" && parts != "no_result" && parts != "no_relabel" && parts != "stream_draws") {
    throw py::value_error("'parts' must be 'all', 'no_result', 'no_relabel' or 'stream_draws'");
  }
  constexpr std::int64_t kRing = 32;
  const auto [fetch_ahead, plan_ahead, probe_ahead] = ahead;
  // The order matters because probe reads ring entries that plan must have filled, and plan reads
  // colptr entries that fetch has asked for. plan < 32 keeps a plan from overwriting the entry
  // about to be recorded: 31 ahead of j is a different slot, 32 ahead is the same one.
  if (!(fetch_ahead >= plan_ahead && plan_ahead >= probe_ahead && probe_ahead >= 0 &&
        plan_ahead < kRing)) {
    throw py::value_error("'ahead' needs fetch >= plan >= probe >= 0, plan < 32");
  }
  const py::array_t<std::int64_t> colptr_native = as_native_int64(colptr_array);
  const py::array_t<std::int64_t> row_native = as_native_int64(row_array);
  const py::array_t<std::int64_t> node_native = as_native_int64(node_array);
  const py::array_t<std::int64_t> batch_native = as_native_int64(batch_array);
  const std::int64_t* const colptr = colptr_native.data();
  const std::int64_t* const row = row_native.data();
  const std::int64_t* const given_nodes = node_native.data();
  const std::int64_t* const given_batches = batch_native.data();
  const auto nodes = static_cast<std::int64_t>(colptr_native.size()) - 1;
  const auto total = static_cast<std::int64_t>(node_native.size());
  // nodes < 0 is tested first, as an empty colptr has no colptr[0] to read. Both ends inside row
  // plus the non-decreasing test below put every column inside row.
  if (nodes < 0 || colptr[0] < 0 || colptr[nodes] > static_cast<std::int64_t>(row_native.size())) {
    throw py::value_error("'colptr' does not fit 'row'");
  }
  for (std::int64_t v = 0; v < nodes; ++v) {
    if (colptr[v] > colptr[v + 1]) throw py::value_error("'colptr' decreases");
  }
  if (batch_native.size() != node_native.size()) {
    throw py::value_error("'batch' and 'node' differ in length");
  }
  const std::size_t hops = fan_outs.size();
  if (hops == 0 || num_sampled_nodes.size() < hops) {
    throw py::value_error("'num_sampled_nodes' needs an entry per hop of 'fan_outs'");
  }
  std::int64_t counted = 0;
  for (const std::int64_t c : num_sampled_nodes) {
    if (c < 0) throw py::value_error("'num_sampled_nodes' holds a negative count");
    counted += c;
  }
  // The frontiers are consecutive stretches of node with these lengths, so a matching total keeps
  // each of them inside the array.
  if (counted != total) throw py::value_error("'num_sampled_nodes' does not add up to 'node'");
  const std::int64_t batches = num_sampled_nodes[0];
  for (const std::int64_t k : fan_outs) {
    if (k <= 0 || k > 64) throw py::value_error("'fan_outs' must lie in [1, 64]");
  }
  // Nodes per batch, and room for every record the frontiers can make.
  std::vector<std::size_t> per_batch(static_cast<std::size_t>(batches), 0);
  std::int64_t room = 0;
  for (std::int64_t i = 0; i < total; ++i) {
    const std::int64_t v = given_nodes[i];
    const std::int64_t b = given_batches[i];
    if (v < 0 || v >= nodes) throw py::value_error("'node' holds an id outside 'colptr'");
    if (b < 0 || b >= batches) throw py::value_error("'batch' holds a batch out of range");
    if (i < batches && b != i) throw py::value_error("'batch': seed i must have batch i");
    ++per_batch[static_cast<std::size_t>(b)];
  }
  // Each pick makes one edge and at most one new node, so this bounds both: counts 2 and 6 with
  // fan-outs 3 and 2 give 2 * 3 + 6 * 2 = 18 records, and the node arrays get room for the 2 seeds
  // on top.
  for (std::size_t h = 0; h < hops; ++h) room += num_sampled_nodes[h] * fan_outs[h];
  // The tables, emptied, each with its seed; the result arrays, touched.
  std::vector<std::size_t> offset(static_cast<std::size_t>(batches) + 1, 0);
  std::vector<unsigned> shift(static_cast<std::size_t>(batches), 0);
  for (std::size_t b = 0; b < per_batch.size(); ++b) {
    // A power of two, at least 16 and at least twice the batch's nodes, so a table stays at most
    // half full when the input is the call's own result. With 20 nodes the size goes 16, 32, 64
    // and the shift is 58.
    std::size_t size = 16;
    while (size / 2 < per_batch[b]) size *= 2;
    offset[b + 1] = offset[b] + size;
    shift[b] = 64u - static_cast<unsigned>(__builtin_ctzll(size));
  }
  std::vector<std::uint32_t> slab(offset.back(), LocalIndexMap::kEmpty);
  py::array_t<std::int64_t> pairs({py::ssize_t{2}, static_cast<py::ssize_t>(room)});
  py::array_t<std::int64_t> out_nodes(static_cast<py::ssize_t>(batches + room));
  py::array_t<std::int64_t> out_batches(static_cast<py::ssize_t>(batches + room));
  std::int64_t* const rows = pairs.mutable_data();
  std::int64_t* const cols = rows + room;
  std::int64_t* const sampled = out_nodes.mutable_data();
  std::int64_t* const sampled_batch = out_batches.mutable_data();
  // The pages are faulted in here, before the clock starts, so first writes to fresh memory do not
  // count in the seconds.
  std::memset(rows, 0, static_cast<std::size_t>(2 * room) * sizeof(std::int64_t));
  std::memset(sampled, 0, static_cast<std::size_t>(batches + room) * sizeof(std::int64_t));
  std::memset(sampled_batch, 0, static_cast<std::size_t>(batches + room) * sizeof(std::int64_t));
  for (std::int64_t b = 0; b < batches; ++b) {
    const auto ub = static_cast<std::size_t>(b);
    std::uint32_t* const slots = slab.data() + offset[ub];
    // No probing is needed: each table is still empty and takes exactly one seed.
    slots[floor_slot(given_nodes[b], shift[ub])] = static_cast<std::uint32_t>(b);
    sampled[b] = given_nodes[b];
    sampled_batch[b] = b;
  }

  std::int64_t edges = 0;
  std::int64_t next = batches;
  double seconds = 0;
  {
    const py::gil_scoped_release released;
    const auto start = std::chrono::steady_clock::now();
    PickedOffsetSet picked;
    const KeyedStream key(seed);
    Mt19937 generator(static_cast<std::uint32_t>(seed));
    constexpr std::size_t kWrite = 128;
    constexpr std::int64_t kMaxPicks = 64;
    std::array<std::array<const std::int64_t*, kMaxPicks>, kRing> ring{};
    std::array<std::int64_t, kRing> ring_count{};
    // One instance of the loop per part left out, for a bench that splits the floor up.
    auto run = [&](auto relabel_part, auto write_part, auto stream_draws) {
      // The three arguments matter only by type: if constexpr drops the branches not chosen, so
      // 'parts' is never tested inside the timed loop.
      constexpr bool kRelabel = decltype(relabel_part)::value;
      constexpr bool kResult = decltype(write_part)::value;
      constexpr bool kStreamDraws = decltype(stream_draws)::value;
      std::int64_t frontier_begin = 0;
      for (std::size_t hop = 0; hop < hops; ++hop) {
        const std::int64_t k = fan_outs[hop];
        const std::int64_t count = num_sampled_nodes[hop];
        const std::int64_t* const frontier = given_nodes + frontier_begin;
        const std::int64_t* const frontier_batch = given_batches + frontier_begin;
        const KeyedStream pass = key.with(hop).with(0);
        // The pair colptr[v], colptr[v + 1] can straddle two cache lines, hence two prefetches.
        auto fetch = [&](std::int64_t j) {
          prefetch(colptr + frontier[j]);
          prefetch(colptr + frontier[j] + 1);
        };
        // Stores the addresses of the picks, not their values: reading row here would wait on the
        // very lines just requested. probe and record read them later.
        auto plan = [&](std::int64_t j) {
          const std::int64_t v = frontier[j];
          const std::int64_t begin = colptr[v];
          const std::int64_t n = colptr[v + 1] - begin;
          const std::int64_t* const column = row + begin;
          auto& slots = ring[static_cast<std::size_t>(j % kRing)];
          std::int64_t made = 0;
          if (k < n) {
            auto emit = [&](std::uint64_t pick) {
              prefetch(column + pick);
              slots[static_cast<std::size_t>(made++)] = column + pick;
            };
            if constexpr (kStreamDraws) {
              floyd_picks(generator, picked, static_cast<std::uint64_t>(n),
                          static_cast<std::uint64_t>(k), emit);
            } else {
              // Keyed by batch and node rather than by position, so an entry's picks do not depend
              // on where it stands in the frontier.
              KeyedStream draws = pass.with_pair(static_cast<std::uint64_t>(frontier_batch[j]),
                                                 static_cast<std::uint64_t>(v));
              floyd_keyed_picks(draws, picked, static_cast<std::uint64_t>(n),
                                static_cast<std::uint64_t>(k), emit);
            }
          } else {
            for (; made < n; ++made) slots[static_cast<std::size_t>(made)] = column + made;
            if (n > 0) {
              prefetch(column);
              prefetch(column + n - 1);
            }
          }
          ring_count[static_cast<std::size_t>(j % kRing)] = made;
        };
        // Reads the picked row values, whose lines plan requested, and prefetches the first slot
        // each lookup will try. It writes nothing, as entries recorded before j may still change
        // the table.
        auto probe = [&](std::int64_t j) {
          if constexpr (!kRelabel) return;
          const auto b = static_cast<std::size_t>(frontier_batch[j]);
          const std::uint32_t* const slots = slab.data() + offset[b];
          const auto& picks = ring[static_cast<std::size_t>(j % kRing)];
          for (std::int64_t i = 0; i < ring_count[static_cast<std::size_t>(j % kRing)]; ++i) {
            prefetch_for_write(slots + floor_slot(*picks[static_cast<std::size_t>(i)], shift[b]),
                               0);
          }
        };
        // Turns the planned picks of entry j into edges. With relabelling, each neighbour is
        // looked up in its batch's table, which yields an existing local index or assigns the next
        // one; the edge pairs that index with c, the entry's own position in node.
        auto record = [&](std::int64_t j) {
          const std::int64_t b = frontier_batch[j];
          const auto ub = static_cast<std::size_t>(b);
          std::uint32_t* const slots = slab.data() + offset[ub];
          const unsigned s = shift[ub];
          const std::size_t mask = ~std::size_t{0} >> s;
          const std::int64_t c = frontier_begin + j;
          const auto& picks = ring[static_cast<std::size_t>(j % kRing)];
          const std::int64_t made = ring_count[static_cast<std::size_t>(j % kRing)];
          if constexpr (kResult) {
            prefetch_for_write(rows + edges, kWrite);
            prefetch_for_write(cols + edges, kWrite);
            prefetch_for_write(sampled_batch + next, kWrite);
          }
          if constexpr (kRelabel) prefetch_for_write(sampled + next, kWrite);
          for (std::int64_t i = 0; i < made; ++i) {
            const std::int64_t u = *picks[static_cast<std::size_t>(i)];
            // Without relabelling the raw node id is written as the row and next stays at batches,
            // so the node and batch arrays returned hold the seeds only.
            if constexpr (!kRelabel) {
              if constexpr (kResult) {
                rows[edges] = u;
                cols[edges] = c;
              } else {
                // Keeps the row read.
                rows[0] ^= u;
              }
              ++edges;
              continue;
            }
            std::size_t pos = floor_slot(u, s);
            std::int64_t index = 0;
            for (std::size_t step = 0;; ++step) {
              const std::uint32_t slot = slots[pos];
              // A free slot means the batch has not met u yet. The id must go into sampled at
              // once, even when no result is wanted: slots hold indices, so later lookups compare
              // ids through sampled.
              if (slot == LocalIndexMap::kEmpty) {
                slots[pos] = static_cast<std::uint32_t>(next);
                sampled[next] = u;
                if constexpr (kResult) sampled_batch[next] = b;
                index = next++;
                break;
              }
              if (sampled[slot] == u) {
                index = slot;
                break;
              }
              // A full table: the given result was not this call's.
              if (step > mask)
                throw py::value_error(
                    "'node' and 'batch' are not this call's result: a table is full");
              pos = (pos + 1) & mask;
            }
            if constexpr (kResult) {
              rows[edges] = index;
              cols[edges] = c;
            }
            ++edges;
          }
        };
        for (std::int64_t j = 0; j < std::min(count, fetch_ahead); ++j) fetch(j);
        for (std::int64_t j = 0; j < std::min(count, plan_ahead); ++j) plan(j);
        for (std::int64_t j = 0; j < std::min(count, probe_ahead); ++j) probe(j);
        // With the default distances 24, 12 and 6, turn j = 0 fetches entry 24, plans 12, probes 6
        // and records 0; the loops above served entries 0 to 23, 0 to 11 and 0 to 5. Near the end
        // the bounds tests leave only the recording.
        for (std::int64_t j = 0; j < count; ++j) {
          if (j + fetch_ahead < count) fetch(j + fetch_ahead);
          if (j + plan_ahead < count) plan(j + plan_ahead);
          if (j + probe_ahead < count) probe(j + probe_ahead);
          record(j);
        }
        frontier_begin += count;
      }
    };
    if (parts == "all") {
      run(std::true_type{}, std::true_type{}, std::false_type{});
    } else if (parts == "no_result") {
      run(std::true_type{}, std::false_type{}, std::false_type{});
    } else if (parts == "no_relabel") {
      run(std::false_type{}, std::true_type{}, std::false_type{});
    } else {
      run(std::true_type{}, std::true_type{}, std::true_type{});
    }
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  // rows and cols lie room entries apart in pairs, while the result needs them edges apart, so
  // each half is copied on its own. This copy is not in the seconds.
  py::array_t<std::int64_t> edge_index({py::ssize_t{2}, static_cast<py::ssize_t>(edges)});
  std::memcpy(edge_index.mutable_data(), rows,
              static_cast<std::size_t>(edges) * sizeof(std::int64_t));
  std::memcpy(edge_index.mutable_data() + edges, cols,
              static_cast<std::size_t>(edges) * sizeof(std::int64_t));
  // Basic slicing gives views, so the returned node and batch arrays cover the first next entries
  // of the larger buffers without a copy.
  const py::slice written(0, static_cast<py::ssize_t>(next), 1);
  return py::make_tuple(seconds, edge_index, out_nodes[written], out_batches[written]);
}

}  // namespace

// 'ahead' and 'fan_outs' go through the casters of pybind11/stl.h; the default of 'ahead' is
// converted already when this runs, so dropping that include breaks the registration.
void register_floor_loop(py::module_& module) {
  module.def("_floor_loop", &floor_loop, py::arg("colptr"), py::arg("row"), py::arg("seeds"),
             py::arg("fan_outs"), py::arg("seed"),
             "Bench yardstick: the reads and keyed draws of a homogeneous random fan-out "
             "call, prefetched, without relabelling or results. Returns the edges read.");
  module.def("_full_floor_loop", &full_floor_loop, py::arg("colptr"), py::arg("row"),
             py::arg("node"), py::arg("batch"), py::arg("num_sampled_nodes"), py::arg("fan_outs"),
             py::arg("seed"), py::arg("ahead") = std::array<std::int64_t, 3>{24, 12, 6},
             py::arg("parts") = "all",
             "Bench yardstick: the reads, keyed draws, relabelling probes and result writes "
             "of a homogeneous random fan-out call whose result gave 'node', 'batch' and "
             "'num_sampled_nodes', prefetched ('ahead': the entries by which the colptr "
             "pair, the picks and row lines, and the relabelling slots are fetched ahead). "
             "'parts': 'all'; 'no_result' leaves out the result's writes but the sampled ids the "
             "probes compare with; 'no_relabel' leaves out the probes and writes the row "
             "values as rows; 'stream_draws' draws from one MT19937 stream, as the class does, "
             "in place of the keyed draws (other picks: not the call's result). Returns the loop's "
             "seconds and the result it "
             "wrote: (seconds, edge index, node, batch), the call's result with all parts.");
}

}  // namespace nexagra::bindings
