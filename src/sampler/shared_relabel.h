#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <utility>

#include "sampler/growable_buffer.h"
#include "sampler/prefetch.h"
#include "sampler/retention.h"

namespace nexagra {

// Runs work(i) for every i in [0, count), on any threads, and returns when
// all are done.
using ParallelFor = std::function<void(std::size_t, const std::function<void(std::size_t)>&)>;

// Relabelling of one node type in a call of a single batch, by many threads
// at once: node id to local index, in one open-addressing table whose slots
// hold the id and a value. The records of a pass form one stream; its new
// nodes take their local indices in the order of their first records, so
// the result is that of one thread relabelling the stream in order, however
// the stream is cut into stretches and whichever thread takes one:
//
//   claim()   every record finds or inserts its node; a node already
//             numbered gives its index, a new one keeps the smallest stream
//             position that claimed it (an atomic minimum);
//   mark()    the record at that position is its node's first;
//   number()  the firsts take the next indices, in stream order (each
//             stretch from the count of firsts before it);
//   resolve() the other records of new nodes read their node's index.
//
// Between stages every thread's writes are done (the caller joins them).
class SharedIndexTable {
 public:
  // Marks in the rows while a pass runs: no local index is either.
  static constexpr std::uint32_t kPending = 0xFFFFFFFFu;
  static constexpr std::uint32_t kFirst = 0xFFFFFFFEu;

  // Starts a call: an empty table with room for `entries` nodes. The table
  // of the last call is kept when it was emptied (clear()) and is large
  // enough; else it is made again.
  void reset(std::size_t entries, const ParallelFor& run);

  // Room for `entries` nodes in all (no pass running): a larger table takes
  // the numbered nodes over.
  void reserve(std::size_t entries, const ParallelFor& run);
  // Room for local indices below `count`.
  void reserve_numbers(std::size_t count) {
    if (count > where_.size()) {
      where_.reserve_extra(count - where_.size());
      where_.commit(where_.data() + count);
    }
  }

  // Enters `node` with local index `index` (one thread, no pass running;
  // reserve_numbers made room for it).
  void insert_numbered(std::int64_t node, std::uint32_t index) {
    const std::size_t at = find_or_insert(node);
    slots_.data()[at].value = kNumbered | index;
    where_.data()[index] = at;
  }

  // The stages of a pass over a stretch of its stream: `ids[i]` is the
  // record at stream position first + i, `rows[i]` its local index.
  void claim(const std::int64_t* ids, std::size_t count, std::uint64_t first, std::uint32_t* rows);
  // Returns the number of firsts in the stretch.
  std::size_t mark(const std::int64_t* ids, std::size_t count, std::uint64_t first,
                   std::uint32_t* rows);
  // The firsts become local indices next, next + 1, ..., their nodes
  // entries of `nodes` (the type's sampled nodes by local index).
  void number(const std::int64_t* ids, std::size_t count, std::uint32_t next, std::uint32_t* rows,
              std::int64_t* nodes);
  void resolve(const std::int64_t* ids, std::size_t count, std::uint32_t* rows);

  // Empties the table after a call whose nodes have local indices below
  // `count` (every one of them numbered): their slots only.
  void clear(std::size_t count, const ParallelFor& run);

  // Ends a call; a table far larger than the recent calls needed is freed.
  bool end_call() noexcept;

 private:
  struct Slot {
    std::int64_t node;
    std::uint64_t value;
  };
  // A value: kNumbered | local index, or while a pass runs the smallest
  // stream position that claimed the node (kUnset: none yet).
  static constexpr std::uint64_t kNumbered = std::uint64_t{1} << 63;
  static constexpr std::uint64_t kUnset = kNumbered - 1;
  // The node id of a free slot; that id itself has the slot past the table.
  static constexpr std::int64_t kFree = std::numeric_limits<std::int64_t>::min();
  static constexpr std::size_t kPrefetchAhead = 16;

  std::size_t home(std::int64_t node) const {
    return static_cast<std::size_t>((static_cast<std::uint64_t>(node) * 0x9E3779B97F4A7C15ull) >>
                                    shift_);
  }
  void prefetch_home(std::int64_t node) const { prefetch(slots_.data() + home(node)); }
  std::uint64_t& value_at(std::size_t at) { return slots_.data()[at].value; }

  // The slot of `node`, inserting the node when it is missing.
  std::size_t find_or_insert(std::int64_t node) {
    if (node == kFree) [[unlikely]]
      return size_;
    Slot* const slots = slots_.data();
    const std::size_t mask = size_ - 1;
    for (std::size_t pos = home(node);; pos = (pos + 1) & mask) {
      std::atomic_ref key(slots[pos].node);
      std::int64_t seen = key.load(std::memory_order_relaxed);
      if (seen == kFree && key.compare_exchange_strong(seen, node, std::memory_order_relaxed)) {
        return pos;
      }
      if (seen == node) return pos;
    }
  }
  // The slot of `node`, which is in the table.
  std::size_t find(std::int64_t node) const {
    if (node == kFree) [[unlikely]]
      return size_;
    Slot* const slots = const_cast<Slot*>(slots_.data());
    const std::size_t mask = size_ - 1;
    std::size_t pos = home(node);
    while (std::atomic_ref(slots[pos].node).load(std::memory_order_relaxed) != node) {
      pos = (pos + 1) & mask;
    }
    return pos;
  }
  // Makes `slots_` an empty table of `size` slots (and the one past them).
  void make_empty(GrowableBuffer<Slot>& slots, std::size_t size, const ParallelFor& run);

  GrowableBuffer<Slot> slots_;  // size_ slots, then the slot of node kFree
  GrowableBuffer<Slot> spare_;  // the next, larger table while it is made
  GrowableBuffer<std::size_t> where_;  // by local index: the node's slot
  std::size_t size_ = 0;               // 0 or a power of two
  unsigned shift_ = 63;
  bool empty_ = true;       // every slot free
  std::size_t used_ = 0;    // nodes of the last call
  Retention kept_;
};

}  // namespace nexagra
