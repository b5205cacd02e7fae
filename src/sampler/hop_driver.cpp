// One hop of a call: every edge type in order, every frontier entry of its
// destination type in local index order, and the neighbour selection for it.

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include "sampler/floyd_picks.h"
#include "sampler/neighbor_sampler.h"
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
  Int64Span times;  // times of the source type, when it has any
  const std::string* key;
  const std::string* src_name;
  const std::string* dst_name;

  struct Column {
    std::int64_t begin;
    std::int64_t end;
  };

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

  // Time of the neighbour at row position p.
  std::int64_t time(std::int64_t p) const {
    const std::int64_t neighbor = row[p];
    if (!times.contains(neighbor)) {
      throw_neighbor_out_of_node_time(neighbor, p, *key, *src_name, times.size);
    }
    return times[neighbor];
  }

  // First position p in [first, last) with x < time(p), by halving.
  std::int64_t upper_bound(std::int64_t x, std::int64_t first, std::int64_t last) const {
    std::int64_t count = last - first;
    while (count > 0) {
      const std::int64_t half = count / 2;
      const std::int64_t mid = first + half;
      if (x < time(mid)) {
        count = half;
      } else {
        first = mid + 1;
        count -= half + 1;
      }
    }
    return first;
  }

  // Only the two ends of a searched range are compared.
  void check_order(std::int64_t first, std::int64_t last) const {
    if (last - first >= 2 && time(first) > time(last - 1)) throw_unsorted_neighborhood();
  }
};

// Where the records of one frontier entry go, copied out of the tables so
// that the stores of results cannot alias anything the loop reads.
struct Cursor {
  std::int64_t* rows;
  std::int64_t* cols;
  std::int64_t* nodes;
  std::int64_t* batches;
  std::uint32_t next;   // local index of the next new node
  std::uint32_t start;  // `next` when the entry opened
  LocalIndexMap::View table;
  LocalIndexMap::Table* owner;

  // Records neighbour `node` for the frontier entry (batch, local index c).
  void record(std::int64_t node, std::int64_t batch, std::int64_t c) {
    const std::uint32_t index = LocalIndexMap::insert(table, node, next);
    if (index == next) {
      *nodes++ = node;
      *batches++ = batch;
      ++next;
    }
    *rows++ = static_cast<std::int64_t>(index);
    *cols++ = c;
  }
};

// The recording loops of one frontier entry.
inline void record_range(Cursor& cursor, const std::int64_t* row, std::int64_t first,
                         std::int64_t last, std::int64_t batch, std::int64_t c) {
  for (std::int64_t p = first; p < last; ++p) cursor.record(row[p], batch, c);
}

inline void record_random(Cursor& cursor, Mt19937& generator, PickedOffsetSet& picked,
                          const std::int64_t* column, std::uint64_t n, std::uint64_t k,
                          std::int64_t batch, std::int64_t c) {
  floyd_picks(generator, picked, n, k,
              [&](std::uint64_t offset) { cursor.record(column[offset], batch, c); });
}

// Largest number of records reserved for a whole hop at once.
constexpr std::int64_t kHopReserveLimit = std::int64_t{1} << 24;

void reserve_buffers(NodeTable& src, EdgeTable& edges, std::size_t extra) {
  edges.rows.reserve_extra(extra);
  edges.cols.reserve_extra(extra);
  src.nodes.reserve_extra(extra);
  src.batches.reserve_extra(extra);
}

}  // namespace

void NeighborSampler::run_hop(std::uint64_t hop, HopParameterSource& parameters,
                              InterruptPoll poll) {
  PollPacing pacing(poll);
  std::int64_t until_poll = pacing.interval();
  for (const EdgeInfo info : edge_infos_) {
    if (info.dst < 0) throw std::out_of_range("unordered_map::at");
    NodeTable& dst = node_tables_[static_cast<std::size_t>(info.dst)];
    NodeTable& src = node_tables_[info.src];
    const std::int64_t frontier_begin = dst.frontier_begin;
    const std::int64_t frontier_end = dst.frontier_end;
    EdgeTable& edges = edge_tables_[info.key];
    edges.hop_counts.push_back(0);
    const std::size_t count_slot = edges.hop_counts.size() - 1;
    const std::size_t recorded_before = edges.rows.size();
    pacing.start(recorded_before);

    const HopParameters params = parameters.hop_parameters(info.key, hop);
    const TimeData& src_time = node_time_[info.src];
    const bool with_times = temporal_ && src_time.has_value && !seed_times_.empty();

    const EdgeView view{colptr_data_[info.key], row_data_[info.key],
                        src_time.times,         &unique_edge_keys_[info.key],
                        &type_names_[info.src], &type_names_[static_cast<std::size_t>(info.dst)]};

    // A positive fan-out records at most k per frontier entry: make room for
    // the whole hop at once when that bound is moderate. Reserved capacity is
    // not touched, so an over-estimate costs address space only.
    bool room_made = false;
    if (params.k > 0 && !(with_times && params.time_window)) {
      const std::int64_t entries = frontier_end - frontier_begin;
      if (entries > 0 && params.k <= kHopReserveLimit / entries) {
        const auto bound = static_cast<std::size_t>(entries * params.k);
        reserve_buffers(src, edges, bound);
        // Nor can the hop then pass the node limit (else entries check it).
        room_made = src.nodes.size() + bound <= LocalIndexMap::kMaxEntries;
      }
    }

    // Makes room for `count` records of the frontier entry of `batch` and
    // returns a cursor that appends them.
    auto open_entry = [&](std::int64_t batch, std::int64_t count) {
      const auto extra = static_cast<std::size_t>(count);
      if (!room_made) {
        reserve_buffers(src, edges, extra);
        if (src.nodes.size() + extra > LocalIndexMap::kMaxEntries) {
          throw_too_many_sampled_nodes(type_names_[info.src]);
        }
      }
      const auto batch32 = static_cast<std::uint32_t>(batch);
      LocalIndexMap::Table& table = src.index_map.table(batch32);
      src.index_map.reserve(table, batch32, extra);
      const auto next = static_cast<std::uint32_t>(src.nodes.size());
      return Cursor{edges.rows.tail(),
                    edges.cols.tail(),
                    src.nodes.tail(),
                    src.batches.tail(),
                    next,
                    next,
                    LocalIndexMap::view(table),
                    &table};
    };
    auto close_entry = [&](const Cursor& cursor) {
      cursor.owner->count += cursor.next - cursor.start;
      edges.rows.commit(cursor.rows);
      edges.cols.commit(cursor.cols);
      src.nodes.commit(cursor.nodes);
      src.batches.commit(cursor.batches);
    };
    auto record_all = [&](std::int64_t first, std::int64_t last, std::int64_t batch,
                          std::int64_t c) {
      if (first == last) return;
      Cursor cursor = open_entry(batch, last - first);
      record_range(cursor, view.row.data, first, last, batch, c);
      close_entry(cursor);
    };

    for (std::int64_t j = frontier_begin; j < frontier_end; ++j) {
      if (--until_poll < 0) until_poll = pacing.poll(edges.rows.size());
      // Copied out: recording may grow this very table in a self relation.
      const std::int64_t node = dst.nodes[static_cast<std::size_t>(j)];
      const std::int64_t batch = dst.batches[static_cast<std::size_t>(j)];

      if (with_times && params.time_window) {
        const EdgeView::Column col = view.column(node);
        if (col.begin == col.end) continue;
        const std::int64_t t = seed_times_[static_cast<std::size_t>(batch)];
        // The window (t + lower, t + upper]; an end outside the int64 range
        // lies below or above every time.
        std::int64_t first = col.begin;
        std::int64_t bound = 0;
        if (params.has_lower) {
          if (!__builtin_add_overflow(t, params.lower, &bound)) {
            first = view.upper_bound(bound, col.begin, col.end);
          } else if (params.lower > 0) {
            first = col.end;
          }
        }
        std::int64_t last = first;
        if (!__builtin_add_overflow(t, params.upper, &bound)) {
          last = view.upper_bound(bound, first, col.end);
        } else if (params.upper > 0) {
          last = col.end;
        }
        view.check_order(first, last);
        record_all(first, last, batch, j);
      } else if (params.k == 0) {
        continue;
      } else if (with_times) {
        // The k latest neighbours not later than the seed time.
        const EdgeView::Column col = view.column(node);
        if (col.begin == col.end) continue;
        const std::int64_t t = seed_times_[static_cast<std::size_t>(batch)];
        const std::int64_t last = view.upper_bound(t, col.begin, col.end);
        view.check_order(col.begin, last);
        const std::int64_t first = params.k > 0 ? std::max(col.begin, last - params.k) : col.begin;
        record_all(first, last, batch, j);
      } else {
        const EdgeView::Column col = view.column(node);
        const std::int64_t n = col.end - col.begin;
        if (n == 0) continue;
        if (params.k > 0 && params.k < n) {
          // Floyd's method: k distinct offsets, one raw draw each.
          Cursor cursor = open_entry(batch, params.k);
          record_random(cursor, generator_, picked_, view.row.data + col.begin,
                        static_cast<std::uint64_t>(n), static_cast<std::uint64_t>(params.k), batch,
                        j);
          close_entry(cursor);
        } else {
          record_all(col.begin, col.end, batch, j);
        }
      }
    }
    edges.hop_counts[count_slot] = static_cast<std::int64_t>(edges.rows.size() - recorded_before);
  }
}

}  // namespace nexagra
