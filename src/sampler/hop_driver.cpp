// One hop of a call: every edge type in order, every frontier entry of its
// destination type in local index order, and the neighbour selection for it.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <type_traits>

#include "sampler/floyd_picks.h"
#include "sampler/neighbor_sampler.h"
#include "sampler/prefetch.h"
#include "sampler/structure_errors.h"

namespace nexagra {

namespace {

// Spaces the interrupt polls of a hop so that about kWorkPerPoll frontier
// entries and records lie between two: a few milliseconds of work even when
// every one misses the cache. The loop only counts entries down in a
// register; the records made meanwhile are looked at when it reaches 0, and
// set the next count. It starts short, for entries that record many.
class PollPacing {
 public:
  static constexpr std::int64_t kFirstInterval = 256;
  static constexpr std::int64_t kMaxInterval = 16384;
  static constexpr std::int64_t kWorkPerPoll = 65536;

  explicit PollPacing(InterruptPoll interrupt) : poll_(interrupt) {}

  // Polls at the start of an edge type, which has `recorded` records so
  // far; the count of entries goes on.
  void start(std::size_t recorded) {
    poll_();
    recorded_ = recorded;
  }

  std::int64_t interval() const { return interval_; }

  // Polls inside a long frontier entry, every kWorkPerPoll records; the
  // pacing of the entries is left as it is.
  void poll_inside_entry() const { poll_(); }

  // Polls after `interval()` entries, `recorded` records now; returns the
  // entries until the next poll.
  [[gnu::noinline]] std::int64_t poll(std::size_t recorded) {
    poll_();
    const std::int64_t work = interval_ + static_cast<std::int64_t>(recorded - recorded_);
    interval_ = std::clamp(interval_ * kWorkPerPoll / std::max<std::int64_t>(work, 1),
                           std::int64_t{1}, kMaxInterval);
    recorded_ = recorded;
    return interval_;
  }

 private:
  InterruptPoll poll_;
  std::int64_t interval_ = kFirstInterval;
  std::size_t recorded_ = 0;
};

// Everything the selection for one edge type in one hop reads.
struct EdgeView {
  Int64Span colptr;
  Int64Span row;
  Int64Span times;  // times of the source type, when it has any, or of the edges
  bool edge_times;  // times[p] is the time of row position p, not of node row[p]
  const std::string* key;
  const std::string* src_name;
  const std::string* dst_name;
  bool detailed_errors;  // order errors name the edge type and the positions

  struct Column {
    std::int64_t begin;
    std::int64_t end;
  };

  // The column of `node` into `col`, or false when the id or the column's
  // bounds are invalid (column() then throws the error that says so).
  bool valid_column(std::int64_t node, Column& col) const {
    const auto nodes = static_cast<std::uint64_t>(colptr.size > 0 ? colptr.size - 1 : 0);
    if (static_cast<std::uint64_t>(node) >= nodes) return false;
    col = {colptr[node], colptr[node + 1]};
    return static_cast<std::uint64_t>(col.begin) <= static_cast<std::uint64_t>(col.end) &&
           static_cast<std::uint64_t>(col.end) <= static_cast<std::uint64_t>(row.size);
  }

  Column column(std::int64_t node) const {
    // As unsigned values a negative id or bound is huge, so one comparison
    // each covers both ends: 0 <= node < nodes, and 0 <= begin <= end <= size.
    const auto nodes = static_cast<std::uint64_t>(colptr.size > 0 ? colptr.size - 1 : 0);
    if (static_cast<std::uint64_t>(node) >= nodes) {
      throw_node_out_of_colptr(node, *dst_name, *key, colptr.size);
    }
    const std::int64_t begin = colptr[node];
    const std::int64_t end = colptr[node + 1];
    if (static_cast<std::uint64_t>(begin) > static_cast<std::uint64_t>(end) ||
        static_cast<std::uint64_t>(end) > static_cast<std::uint64_t>(row.size)) {
      throw_bad_column(node, begin, end, *key, row.size);
    }
    return {begin, end};
  }

  // Fetches the colptr pair of `node`. The address is formed as an integer:
  // an invalid id only makes a useless hint, never a read.
  void prefetch_column(std::int64_t node) const {
    const auto entry = reinterpret_cast<std::uintptr_t>(colptr.data) +
                       static_cast<std::uintptr_t>(node) * sizeof(std::int64_t);
    prefetch(reinterpret_cast<const void*>(entry));
    prefetch(reinterpret_cast<const void*>(entry + sizeof(std::int64_t)));
  }

  // Fetches the time of row position p: its edge's, or the node time
  // behind it (when it is a valid id). The time source is a template
  // argument, so that the searches carry no test of it.
  template <bool kEdgeTimes>
  void prefetch_time(std::int64_t p) const {
    if constexpr (kEdgeTimes) {
      prefetch(times.data + p);
      return;
    }
    const std::int64_t neighbor = row[p];
    if (times.contains(neighbor)) prefetch(times.data + neighbor);
  }

  // Time of the neighbour at row position p.
  template <bool kEdgeTimes>
  std::int64_t time(std::int64_t p) const {
    if constexpr (kEdgeTimes) return times[p];  // as long as `row`
    const std::int64_t neighbor = row[p];
    if (!times.contains(neighbor)) {
      throw_neighbor_out_of_node_time(neighbor, p, *key, *src_name, times.size);
    }
    return times[neighbor];
  }

  // First position p in [first, last) with x < time(p), by halving.
  template <bool kEdgeTimes>
  std::int64_t upper_bound(std::int64_t x, std::int64_t first, std::int64_t last) const {
    std::int64_t count = last - first;
    while (count > 0) {
      const std::int64_t half = count / 2;
      const std::int64_t mid = first + half;
      if (x < time<kEdgeTimes>(mid)) {
        count = half;
      } else {
        first = mid + 1;
        count -= half + 1;
      }
    }
    return first;
  }

  // Only the two ends of a searched range are compared.
  template <bool kEdgeTimes>
  void check_order(std::int64_t first, std::int64_t last) const {
    if (last - first >= 2 && time<kEdgeTimes>(first) > time<kEdgeTimes>(last - 1)) {
      if (detailed_errors) throw_unsorted_column(*key, kEdgeTimes, first, last);
      throw_unsorted_neighborhood();
    }
  }
};

// Where the records of one frontier entry go, copied out of the tables so
// that the stores of results cannot alias anything the loop reads. A
// collecting cursor (kCollect) relabels nothing: every record is the node id
// itself, appended to the nodes, and no rows are written.
template <bool kCollect>
struct Cursor {
  std::uint32_t* rows;
  std::int64_t* nodes;
  std::uint32_t next;   // local index of the next new node
  std::uint32_t start;  // `next` when the entry opened
  LocalIndexMap::View table;
  LocalIndexMap::Table* owner;

  // Records neighbour `node` for the frontier entry.
  void record(std::int64_t node) {
    if constexpr (kCollect) {
      *nodes++ = node;
      ++next;
      return;
    }
    const std::uint32_t index = LocalIndexMap::insert(table, node, next);
    if (index == next) {
      *nodes++ = node;
      ++next;
    }
    *rows++ = index;
  }

  // record(*address) for `count` addresses, with the cursor held in locals
  // (registers) for the loop.
  void record_each(const std::int64_t* const* addresses, std::int64_t count) {
    record_loop([addresses](std::int64_t i) { return *addresses[i]; }, count, [](std::int64_t) {});
  }
  // record_each(), also writing the row position of each address (from
  // `row`) to `positions`.
  void record_each_noting(const std::int64_t* const* addresses, std::int64_t count,
                          const std::int64_t* row, std::int64_t* positions) {
    record_loop([addresses](std::int64_t i) { return *addresses[i]; }, count,
                [addresses, row, positions](std::int64_t i) { positions[i] = addresses[i] - row; });
  }
  // record(values[i]) for i = 0 .. count - 1.
  void record_run(const std::int64_t* values, std::int64_t count) {
    record_loop([values](std::int64_t i) { return values[i]; }, count, [](std::int64_t) {});
  }

  template <class Node, class Note>
  void record_loop(Node node_at, std::int64_t count, Note note) {
    std::uint32_t* out_rows = rows;
    std::int64_t* out_nodes = nodes;
    std::uint32_t index_next = next;
    const LocalIndexMap::View map = table;
    for (std::int64_t i = 0; i < count; ++i) {
      const std::int64_t node = node_at(i);
      if constexpr (kCollect) {
        *out_nodes++ = node;
        ++index_next;
        note(i);
        continue;
      }
      const std::uint32_t index = LocalIndexMap::insert(map, node, index_next);
      if (index == index_next) {
        *out_nodes++ = node;
        ++index_next;
      }
      *out_rows++ = index;
      note(i);
    }
    rows = out_rows;
    nodes = out_nodes;
    next = index_next;
  }
};

// The recording loops of one frontier entry.
template <class CursorT>
inline void record_range(CursorT& cursor, const std::int64_t* row, std::int64_t first,
                         std::int64_t last) {
  cursor.record_run(row + first, last - first);
}

// Polls every PollPacing::kWorkPerPoll picks of a long entry.
template <class CursorT>
inline void record_random(CursorT& cursor, Mt19937& generator, PickedOffsetSet& picked,
                          const std::int64_t* column, std::uint64_t n, std::uint64_t k,
                          const PollPacing& pacing) {
  constexpr auto kPicksPerPoll = static_cast<std::uint64_t>(PollPacing::kWorkPerPoll);
  if (k <= kPicksPerPoll) {
    floyd_picks(generator, picked, n, k,
                [&](std::uint64_t offset) { cursor.record(column[offset]); });
    return;
  }
  std::uint64_t until_poll = kPicksPerPoll;
  floyd_picks(generator, picked, n, k, [&](std::uint64_t offset) {
    cursor.record(column[offset]);
    if (--until_poll == 0) {
      until_poll = kPicksPerPoll;
      pacing.poll_inside_entry();
    }
  });
}

// Largest number of records reserved for a whole hop at once.
constexpr std::int64_t kHopReserveLimit = std::int64_t{1} << 24;

template <bool kCollect>
void reserve_buffers(NodeTable& src, EdgeTable& edges, std::size_t extra) {
  if constexpr (!kCollect) edges.rows.reserve_extra(extra);
  src.nodes.reserve_extra(extra);
}

// The frontier loop is a software pipeline: while entry j is recorded, the
// entries a few places ahead already have their memory reads in flight.
// Entry j + kFetchAhead has its colptr pair fetched; entry j + kPlanAhead
// has its column read and, in fan-out mode without times, its picks drawn
// (entries in order, so the draws are exactly those of a plain loop) and
// the row lines of its picks fetched, or with times the row line where the
// halving search starts; entry j + kProbeAhead has the node time behind
// that row entry fetched or, without times, the relabelling slots its picks
// will look up. Distances measured on W1, W2, W3 and on cache-resident
// graphs (24/12/6 beat 8/4/2, 16/8/4, 32/16/8 and 48/24/8 on W1 and on W1
// at 1/400 of its size, and were level on W2 and W3).
constexpr std::int64_t kFetchAhead = 24;
constexpr std::int64_t kPlanAhead = 12;
constexpr std::int64_t kProbeAhead = 6;
constexpr std::int64_t kRingSize = 16;  // entries planned and not yet recorded; > kPlanAhead
static_assert((kRingSize & (kRingSize - 1)) == 0 && kRingSize > kPlanAhead);
static_assert(kFetchAhead >= kPlanAhead && kPlanAhead >= kProbeAhead && kProbeAhead >= 0);
// How far past the end of each result stream its next line is asked for, in
// bytes (two lines).
constexpr std::size_t kWriteAhead = 128;
// Graph arrays of an edge type up to this many values (2 MiB) count as
// cache-resident.
constexpr std::uint64_t kCacheResidentValues = std::uint64_t{1} << 18;
// Larger random fan-outs are drawn as they are recorded: one entry then has
// enough reads of its own in flight.
constexpr std::int64_t kMaxPlannedPicks = 64;

// One planned frontier entry: the row positions it will record.
struct PlannedEntry {
  static constexpr std::int64_t kInvalid = -1;  // `picks` of an entry whose column is invalid

  std::int64_t batch;
  std::int64_t first;  // range mode: positions [first, last); search modes: the column
  std::int64_t last;
  std::int64_t picks;  // random mode: number of picks in the ring's pick area, else 0
};

struct PlanRing {
  std::array<PlannedEntry, kRingSize> entries;
  std::array<const std::int64_t*, kRingSize * kMaxPlannedPicks> positions;  // row addresses

  PlannedEntry& entry(std::int64_t j) { return entries[static_cast<std::size_t>(j) % kRingSize]; }
  const std::int64_t** picks(std::int64_t j) {
    return positions.data() + (static_cast<std::size_t>(j) % kRingSize) * kMaxPlannedPicks;
  }
};

// Runs the four stages for entries [first, last), each entry's stages in the
// order fetch, plan, probe, record, and every stage in entry order; `tick`
// runs before each record (the interrupt poll's count).
template <class Tick, class Fetch, class Plan, class Probe, class Record>
void run_pipeline(std::int64_t first, std::int64_t last, Tick&& tick, Fetch&& fetch, Plan&& plan,
                  Probe&& probe, Record&& record) {
  for (std::int64_t j = first; j < std::min(last, first + kFetchAhead); ++j) fetch(j);
  for (std::int64_t j = first; j < std::min(last, first + kPlanAhead); ++j) plan(j);
  for (std::int64_t j = first; j < std::min(last, first + kProbeAhead); ++j) probe(j);
  for (std::int64_t j = first; j < last; ++j) {
    if (j + kFetchAhead < last) fetch(j + kFetchAhead);
    if (j + kPlanAhead < last) plan(j + kPlanAhead);
    if (j + kProbeAhead < last) probe(j + kProbeAhead);
    tick();
    record(j);
  }
}

}  // namespace

template <bool kCollect>
void NeighborSampler::run_hop(std::uint64_t hop, HopParameterSource& parameters,
                              const SampleRequest& request) {
  PollPacing pacing(request.poll_interrupt);
  std::int64_t until_poll = pacing.interval();
  for (const EdgeInfo info : edge_infos_) {
    if (info.dst < 0) throw std::out_of_range("unordered_map::at");
    NodeTable& dst = node_tables_[static_cast<std::size_t>(info.dst)];
    NodeTable& src = node_tables_[info.src];
    const std::int64_t frontier_begin = dst.frontier_begin;
    const std::int64_t frontier_end = dst.frontier_end;
    EdgeTable& edges = edge_tables_[info.key];
    // Records so far: the rows, or when collecting the nodes (one per record).
    auto recorded = [&] {
      if constexpr (kCollect) return src.nodes.size();
      return edges.rows.size();
    };
    edges.hop_counts.push_back(0);
    const std::size_t count_slot = edges.hop_counts.size() - 1;
    const std::size_t recorded_before = recorded();
    const std::size_t nodes_before = src.nodes.size();
    pacing.start(recorded_before);

    const HopParameters params = parameters.hop_parameters(info.key, hop);
    const TimeData& edge_time = edge_time_[info.key];
    const TimeData& src_time = edge_time.has_value ? edge_time : node_time_[info.src];
    const bool with_times =
        (edge_time.has_value || (temporal_ && src_time.has_value)) && !seed_times_.empty();

    const EdgeView view{colptr_data_[info.key],
                        row_data_[info.key],
                        src_time.times,
                        edge_time.has_value,
                        &unique_edge_keys_[info.key],
                        &type_names_[info.src],
                        &type_names_[static_cast<std::size_t>(info.dst)],
                        request.detailed_errors};
    // Keyed draws: the key of this hop and edge type; an entry adds its
    // batch and node.
    const KeyedStream pass_key =
        request.keyed != nullptr
            ? request.keyed->with(hop).with(info.key).batches_from(request.batch_offset)
            : KeyedStream(0);
    auto entry_draws = [pass_key](std::int64_t batch, std::int64_t node) {
      return pass_key.with_pair(static_cast<std::uint64_t>(batch),
                                static_cast<std::uint64_t>(node));
    };
    const bool record_positions = request.record_positions;
    // Row positions of the records of one entry, when the call keeps them
    // (their room is made with the records').
    auto note_range = [&](std::int64_t first, std::int64_t last) {
      std::int64_t* out = edges.positions.tail();
      for (std::int64_t p = first; p < last; ++p) *out++ = p;
      edges.positions.commit(out);
    };

    // A positive fan-out records at most k per frontier entry: make room for
    // the whole hop at once when that bound is moderate. Reserved capacity is
    // not touched, so an over-estimate costs address space only.
    bool room_made = false;
    if (params.k > 0 && !(with_times && params.time_window)) {
      const std::int64_t entries = frontier_end - frontier_begin;
      if (entries > 0 && params.k <= kHopReserveLimit / entries) {
        const auto bound = static_cast<std::size_t>(entries * params.k);
        reserve_buffers<kCollect>(src, edges, bound);
        if (record_positions) edges.positions.reserve_extra(bound);
        // Nor can the hop then pass the node limit (else entries check it).
        room_made = src.nodes.size() + bound <= LocalIndexMap::kMaxEntries;
      }
    }

    // Makes room for `count` records of the frontier entry of `batch` and
    // returns a cursor that appends them.
    std::int64_t open_batch = -1;
    LocalIndexMap::Table* open_table = nullptr;
    auto open_entry = [&](std::int64_t batch, std::int64_t count) {
      const auto extra = static_cast<std::size_t>(count);
      if (!room_made) {
        reserve_buffers<kCollect>(src, edges, extra);
        if (record_positions) edges.positions.reserve_extra(extra);
        if (src.nodes.size() + extra > LocalIndexMap::kMaxEntries) {
          throw_too_many_sampled_nodes(type_names_[info.src]);
        }
      }
      if constexpr (kCollect) {
        const auto next = static_cast<std::uint32_t>(src.nodes.size());
        prefetch_for_write(src.nodes.tail(), kWriteAhead);
        return Cursor<kCollect>{nullptr, src.nodes.tail(), next, next, {}, nullptr};
      } else {
        // Frontier entries come in runs of one batch: look its table up once.
        if (batch != open_batch) {
          open_table = &src.index_map.table(static_cast<std::uint32_t>(batch));
          open_batch = batch;
        }
        LocalIndexMap::Table& table = *open_table;
        src.index_map.reserve(table, extra, src.nodes.data());
        const auto next = static_cast<std::uint32_t>(src.nodes.size());
        // The result streams fill a line at a time: the coming lines of rows
        // and nodes are asked for ahead, for writing.
        prefetch_for_write(edges.rows.tail(), kWriteAhead);
        prefetch_for_write(src.nodes.tail(), kWriteAhead);
        return Cursor<kCollect>{edges.rows.tail(),
                                src.nodes.tail(),
                                next,
                                next,
                                src.index_map.view(table, src.nodes.data()),
                                &table};
      }
    };
    // The entry of local index c and `batch` made the cursor's records.
    // Inlined into every recording loop (the keyed instance had made it a
    // call per entry).
    auto close_entry = [&](const Cursor<kCollect>& cursor, std::int64_t batch,
                           std::int64_t c) __attribute__((always_inline)) {
      if constexpr (kCollect) {
        const std::size_t records = cursor.next - cursor.start;
        if (records > 0) edges.cols.append(static_cast<std::uint32_t>(c), records);
        src.nodes.commit(cursor.nodes);
        return;
      }
      if (cursor.next != cursor.start) {
        cursor.owner->count += cursor.next - cursor.start;
        src.batches.extend(cursor.start, static_cast<std::uint32_t>(batch));
      }
      const auto records = static_cast<std::size_t>(cursor.rows - edges.rows.tail());
      if (records > 0) edges.cols.append(static_cast<std::uint32_t>(c), records);
      edges.rows.commit(cursor.rows);
      src.nodes.commit(cursor.nodes);
    };
    // A range longer than PollPacing::kWorkPerPoll is recorded in stretches
    // of that length, with a poll after each (out of line: the short ranges'
    // cursor stays in registers).
    auto record_long = [&](std::int64_t first, std::int64_t last, std::int64_t batch,
                           std::int64_t c) __attribute__((noinline, cold)) {
      auto cursor = open_entry(batch, last - first);
      for (std::int64_t stretch = first;;) {
        const std::int64_t stop = std::min(last, stretch + PollPacing::kWorkPerPoll);
        record_range(cursor, view.row.data, stretch, stop);
        if (stop == last) break;
        pacing.poll_inside_entry();
        stretch = stop;
      }
      close_entry(cursor, batch, c);
      if (record_positions) note_range(first, last);
    };
    auto record_all = [&](std::int64_t first, std::int64_t last, std::int64_t batch,
                          std::int64_t c) {
      if (first == last) return;
      if (last - first > PollPacing::kWorkPerPoll) [[unlikely]] {
        record_long(first, last, batch, c);
        return;
      }
      auto cursor = open_entry(batch, last - first);
      record_range(cursor, view.row.data, first, last);
      close_entry(cursor, batch, c);
      if (record_positions) note_range(first, last);
    };
    // Records the row positions order_scratch_[0 .. count), in that order.
    auto record_listed = [&](std::size_t count, std::int64_t batch, std::int64_t c) {
      if (count == 0) return;
      const std::uint64_t* const listed = order_scratch_.data();
      auto cursor = open_entry(batch, static_cast<std::int64_t>(count));
      for (std::size_t i = 0; i < count; ++i) {
        cursor.record(view.row[static_cast<std::int64_t>(listed[i])]);
        if ((i + 1) % PollPacing::kWorkPerPoll == 0) pacing.poll_inside_entry();
      }
      close_entry(cursor, batch, c);
      if (record_positions) {
        std::int64_t* out = edges.positions.tail();
        for (std::size_t i = 0; i < count; ++i) *out++ = static_cast<std::int64_t>(listed[i]);
        edges.positions.commit(out);
      }
    };
    // The choices other than the class's: k of the candidates [first, last)
    // of the entry of local index c, by params.choice, with keyed draws.
    auto record_chosen = [&](std::int64_t first, std::int64_t last, std::int64_t batch,
                             std::int64_t c) {
      const std::int64_t n = last - first;
      const std::int64_t k = params.k;
      if (n <= 0 || k == 0) return;
      const bool replace = params.choice == Choice::uniform_with_replacement ||
                           params.choice == Choice::weighted_with_replacement;
      if (k < 0 || (!replace && params.choice != Choice::weighted && k >= n)) {
        record_all(first, last, batch, c);
        return;
      }
      KeyedStream draws = entry_draws(batch, dst.nodes[static_cast<std::size_t>(c)]);
      const auto uk = static_cast<std::size_t>(k);
      std::size_t count = 0;
      auto list = [&](std::int64_t p) {
        order_scratch_.data()[count++] = static_cast<std::uint64_t>(p);
      };
      switch (params.choice) {
        case Choice::standard:
        case Choice::uniform:
          order_scratch_.reserve_extra(uk);
          floyd_keyed_picks(
              draws, picked_, static_cast<std::uint64_t>(n), uk,
              [&](std::uint64_t offset) { list(first + static_cast<std::int64_t>(offset)); });
          break;
        case Choice::uniform_with_replacement:
          order_scratch_.reserve_extra(uk);
          for (std::size_t i = 0; i < uk; ++i) {
            list(first + static_cast<std::int64_t>(draws.below(static_cast<std::uint64_t>(n))));
          }
          break;
        case Choice::weighted_with_replacement: {
          // Draws against the prefix sums of the weights: the first position
          // whose sum exceeds a uniform point below the total.
          const double* const w = edge_weight_[info.key].data;
          weight_scratch_.reserve_extra(static_cast<std::size_t>(n));
          double* const sums = weight_scratch_.data();
          double total = 0;
          for (std::int64_t i = 0; i < n; ++i) sums[i] = total += w[first + i];
          if (!(total > 0)) return;
          if (!std::isfinite(total)) throw_weight_overflow(*view.key);
          order_scratch_.reserve_extra(uk);
          for (std::size_t i = 0; i < uk; ++i) {
            const double point = (1.0 - draws.unit()) * total;  // in [0, total)
            const double* at = std::upper_bound(sums, sums + n, point);
            if (at == sums + n) {
              // Rounding put the point at the total: the last weighted one.
              --at;
              while (at != sums && *at == at[-1]) --at;
            }
            list(first + (at - sums));
          }
          break;
        }
        case Choice::weighted: {
          // Exponential keys (Efraimidis-Spirakis): the k smallest -ln(u) / w,
          // in increasing key order; zero weights are never taken.
          const double* const w = edge_weight_[info.key].data;
          weight_scratch_.reserve_extra(static_cast<std::size_t>(n));
          order_scratch_.reserve_extra(static_cast<std::size_t>(n));
          double* const keys = weight_scratch_.data();
          std::uint64_t* const order = order_scratch_.data();
          std::size_t positive = 0;
          for (std::int64_t i = 0; i < n; ++i) {
            const double u = draws.unit();  // drawn for every candidate, in column order
            const double weight = w[first + i];
            if (!(weight > 0)) continue;
            keys[i] = -std::log(u) / weight;
            order[positive++] = static_cast<std::uint64_t>(i);
          }
          const std::size_t take = std::min(uk, positive);
          auto by_key = [keys](std::uint64_t a, std::uint64_t b) {
            return keys[a] < keys[b] || (keys[a] == keys[b] && a < b);
          };
          std::partial_sort(order, order + take, order + positive, by_key);
          for (std::size_t i = 0; i < take; ++i) order[i] += static_cast<std::uint64_t>(first);
          count = take;
          break;
        }
      }
      record_listed(count, batch, c);
    };

    auto tick = [&] {
      if (--until_poll < 0) until_poll = pacing.poll(recorded());
    };
    PlanRing ring;
    // The frontier's batches, read in entry order by the planning stage.
    BatchRuns::Reader planned_batches(dst.batches, frontier_begin);
    auto fetch = [&](std::int64_t j) {
      view.prefetch_column(dst.nodes[static_cast<std::size_t>(j)]);
    };
    // An invalid column is reported when its entry is recorded, so that the
    // errors of earlier entries come first, as in a plain loop (and random
    // picking stops drawing at it). Returns whether the column is valid.
    auto plan_column = [&](PlannedEntry& entry, std::int64_t j, std::int64_t node,
                           EdgeView::Column& col) {
      entry.batch = planned_batches.batch_of(j);
      entry.picks = 0;
      if (view.valid_column(node, col)) return true;
      entry.picks = PlannedEntry::kInvalid;
      return false;
    };
    auto fail_if_invalid = [&](const PlannedEntry& entry, std::int64_t j) {
      if (entry.picks == PlannedEntry::kInvalid) [[unlikely]] {
        (void)view.column(dst.nodes[static_cast<std::size_t>(j)]);  // throws
      }
    };
    // Search modes: the column, and the row line where the search starts.
    auto plan_search = [&](std::int64_t j) {
      PlannedEntry& entry = ring.entry(j);
      EdgeView::Column col{0, 0};
      plan_column(entry, j, dst.nodes[static_cast<std::size_t>(j)], col);
      entry.first = col.begin;
      entry.last = col.end;
      if (col.begin != col.end) prefetch(view.row.data + col.begin + (col.end - col.begin) / 2);
    };
    auto probe_search = [&](auto source, std::int64_t j) {
      constexpr bool kEdge = decltype(source)::value;
      const PlannedEntry& entry = ring.entry(j);
      if (entry.first != entry.last)
        view.prefetch_time<kEdge>(entry.first + (entry.last - entry.first) / 2);
    };

    // With times: the searches of one entry.
    auto record_window = [&](auto source, std::int64_t j) {
      constexpr bool kEdge = decltype(source)::value;
      const PlannedEntry& entry = ring.entry(j);
      fail_if_invalid(entry, j);
      if (entry.first == entry.last) return;
      const std::int64_t t = seed_times_[static_cast<std::size_t>(entry.batch)];
      // The window (t + lower, t + upper]; an end outside the int64 range
      // lies below or above every time.
      std::int64_t first = entry.first;
      std::int64_t bound = 0;
      if (params.has_lower) {
        if (!__builtin_add_overflow(t, params.lower, &bound)) {
          first = view.upper_bound<kEdge>(bound, entry.first, entry.last);
        } else if (params.lower > 0) {
          first = entry.last;
        }
      }
      std::int64_t last = first;
      if (!__builtin_add_overflow(t, params.upper, &bound)) {
        last = view.upper_bound<kEdge>(bound, first, entry.last);
      } else if (params.upper > 0) {
        last = entry.last;
      }
      view.check_order<kEdge>(first, last);
      record_all(first, last, entry.batch, j);
    };
    // The end of the entry's (non-empty) column at the seed time: the
    // neighbours not later than it are [entry.first, end).
    auto end_at_seed_time = [&](auto source, const PlannedEntry& entry) {
      constexpr bool kEdge = decltype(source)::value;
      const std::int64_t t = seed_times_[static_cast<std::size_t>(entry.batch)];
      const std::int64_t last = view.upper_bound<kEdge>(t, entry.first, entry.last);
      view.check_order<kEdge>(entry.first, last);
      return last;
    };
    // The k latest neighbours not later than the seed time.
    auto record_latest = [&](auto source, std::int64_t j) {
      const PlannedEntry& entry = ring.entry(j);
      fail_if_invalid(entry, j);
      if (entry.first == entry.last) return;
      const std::int64_t last = end_at_seed_time(source, entry);
      const std::int64_t first =
          params.k > 0 ? std::max(entry.first, last - params.k) : entry.first;
      record_all(first, last, entry.batch, j);
    };
    // Another choice among the neighbours not later than the seed time.
    auto record_timed_choice = [&](auto source, std::int64_t j) {
      const PlannedEntry& entry = ring.entry(j);
      fail_if_invalid(entry, j);
      if (entry.first == entry.last) return;
      record_chosen(entry.first, end_at_seed_time(source, entry), entry.batch, j);
    };
    // Another choice among the whole column.
    auto record_column_choice = [&](auto /*source*/, std::int64_t j) {
      const PlannedEntry& entry = ring.entry(j);
      fail_if_invalid(entry, j);
      record_chosen(entry.first, entry.last, entry.batch, j);
    };
    // Arrays that fit in the caches leave no misses to hide, only the
    // pipeline's own work: there each entry is planned right before it is
    // recorded.
    const bool cache_resident = static_cast<std::uint64_t>(view.colptr.size + view.row.size +
                                                           view.times.size) <= kCacheResidentValues;
    // One instance of the search loops per time source.
    auto run_search = [&](auto&& record) {
      auto run = [&](auto source) {
        auto record_entry = [&](std::int64_t j) { record(source, j); };
        if (cache_resident) {
          for (std::int64_t j = frontier_begin; j < frontier_end; ++j) {
            tick();
            plan_search(j);
            record_entry(j);
          }
        } else {
          run_pipeline(
              frontier_begin, frontier_end, tick, fetch, plan_search,
              [&](std::int64_t j) { probe_search(source, j); }, record_entry);
        }
      };
      if (view.edge_times) {
        run(std::true_type{});
      } else {
        run(std::false_type{});
      }
    };

    const bool keyed = request.keyed != nullptr;
    const bool class_choice =
        params.choice == Choice::standard || (params.choice == Choice::uniform && !with_times);
    if (with_times && params.time_window) {
      run_search(record_window);
    } else if (params.k == 0) {
      // Nothing to take from any entry.
    } else if (with_times) {
      if (params.choice == Choice::standard) {
        run_search(record_latest);
      } else {
        run_search(record_timed_choice);
      }
    } else if (!class_choice) {
      run_search(record_column_choice);
    } else {
      // Random picks (Floyd's method) or the whole column, drawn from the
      // sampler's stream or keyed: one instance of the loops per draw source.
      auto run_fanout = [&](auto keyed_draws) {
        constexpr bool kKeyed = decltype(keyed_draws)::value;
        if (params.k <= kMaxPlannedPicks) {
          // k becomes 0 at an invalid column: no entry after it draws.
          std::int64_t k = params.k;
          auto plan_fanout = [&](std::int64_t j) __attribute__((always_inline)) {
            PlannedEntry& entry = ring.entry(j);
            EdgeView::Column col{0, 0};
            const std::int64_t node = dst.nodes[static_cast<std::size_t>(j)];
            if (!plan_column(entry, j, node, col)) k = 0;
            const std::int64_t n = col.end - col.begin;
            entry.first = col.begin;
            entry.last = col.end;
            if (k > 0 && k < n) {
              const std::int64_t* const column = view.row.data + col.begin;
              const auto un = static_cast<std::uint64_t>(n);
              const auto uk = static_cast<std::uint64_t>(k);
              const std::int64_t** const out = ring.picks(j);
              // For the picks of long columns, made where they are used: a
              // sink that holds copies, so that `out` and `column` stay in
              // registers on the byte map's path.
              auto emit_to = [column, out] {
                return [column, sink = out](std::uint64_t offset) mutable {
                  prefetch(column + offset);
                  *sink++ = column + offset;
                };
              };
              if constexpr (kKeyed) {
                KeyedStream draws = entry_draws(entry.batch, node);
                if (PickedOffsetSet::fits_bytemap(uk, un)) {
                  floyd_keyed_bytemap_addresses(draws, picked_, column, un, uk, out);
                } else {
                  floyd_keyed_picks(draws, picked_, un, uk, emit_to());
                }
              } else if (PickedOffsetSet::fits_bytemap(uk, un)) {
                floyd_bytemap_addresses(generator_, picked_, column, un, uk, out);
              } else {
                floyd_picks(generator_, picked_, un, uk, emit_to());
              }
              entry.picks = k;
            } else if (n > 0) {
              // Short ranges: their first and last lines are all there is.
              prefetch(view.row.data + col.begin);
              prefetch(view.row.data + col.end - 1);
            }
          };
          // The relabelling slots the records will look at.
          auto probe_fanout = [&](std::int64_t j) {
            if constexpr (kCollect) return;
            const PlannedEntry& entry = ring.entry(j);
            const LocalIndexMap::Table* table =
                src.index_map.find(static_cast<std::uint32_t>(entry.batch));
            if (table == nullptr || table->size == 0) return;
            const std::int64_t* const row = view.row.data;
            if (entry.picks > 0) {
              const std::int64_t* const* const picks = ring.picks(j);
              for (std::int64_t i = 0; i < entry.picks; ++i) {
                src.index_map.prefetch_slot(*table, *picks[i]);
              }
            } else {
              const std::int64_t last = std::min(entry.last, entry.first + kMaxPlannedPicks);
              for (std::int64_t p = entry.first; p < last; ++p) {
                src.index_map.prefetch_slot(*table, row[p]);
              }
            }
          };
          run_pipeline(frontier_begin, frontier_end, tick, fetch, plan_fanout, probe_fanout,
                       [&](std::int64_t j) {
                         const PlannedEntry& entry = ring.entry(j);
                         if (entry.picks <= 0) {
                           fail_if_invalid(entry, j);
                           record_all(entry.first, entry.last, entry.batch, j);
                           return;
                         }
                         const std::int64_t* const* const picks = ring.picks(j);
                         auto cursor = open_entry(entry.batch, entry.picks);
                         if (record_positions) {
                           std::int64_t* const out = edges.positions.tail();
                           cursor.record_each_noting(picks, entry.picks, view.row.data, out);
                           edges.positions.commit(out + entry.picks);
                         } else {
                           cursor.record_each(picks, entry.picks);
                         }
                         close_entry(cursor, entry.batch, j);
                       });
          return;
        }
        // Large random fan-outs: drawn while recorded.
        for (std::int64_t j = frontier_begin; j < frontier_end; ++j) {
          tick();
          const std::int64_t node = dst.nodes[static_cast<std::size_t>(j)];
          const std::int64_t batch = planned_batches.batch_of(j);
          const EdgeView::Column col = view.column(node);
          const std::int64_t n = col.end - col.begin;
          if (n == 0) continue;
          if (params.k >= n) {
            record_all(col.begin, col.end, batch, j);
          } else if constexpr (kKeyed) {
            record_chosen(col.begin, col.end, batch, j);
          } else {
            auto cursor = open_entry(batch, params.k);
            record_random(cursor, generator_, picked_, view.row.data + col.begin,
                          static_cast<std::uint64_t>(n), static_cast<std::uint64_t>(params.k),
                          pacing);
            close_entry(cursor, batch, j);
          }
        }
      };
      if (keyed) {
        run_fanout(std::true_type{});
      } else {
        run_fanout(std::false_type{});
      }
    }
    edges.hop_new_nodes.push_back(static_cast<std::int64_t>(src.nodes.size() - nodes_before));
    edges.hop_node_begin.push_back(static_cast<std::int64_t>(nodes_before));
    edges.hop_counts[count_slot] = static_cast<std::int64_t>(recorded() - recorded_before);
  }
}

template void NeighborSampler::run_hop<false>(std::uint64_t, HopParameterSource&,
                                              const SampleRequest&);
template void NeighborSampler::run_hop<true>(std::uint64_t, HopParameterSource&,
                                             const SampleRequest&);

}  // namespace nexagra
