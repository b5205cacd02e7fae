#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "sampler/growable_buffer.h"
#include "sampler/retention.h"

namespace nexagra {

// Runs work(i) for every i in [0, count), on any threads, and returns when
// all are done (every write of the work is then seen by the caller).
using ParallelFor = std::function<void(std::size_t, const std::function<void(std::size_t)>&)>;

// Relabelling of one node type in a call of a single batch, on many threads
// at once: node id to local index. The records of a pass (one hop) form one
// stream, given in stretches; its new nodes take their local indices in the
// order of their first records, so the result is that of one thread
// relabelling the stream in order, however it is cut and run.
//
// The table is cut into buckets by the node's hash, each bucket a small
// open-addressing table that one thread works on at a time (it stays in
// that core's cache). A pass scatters the records by bucket, keeping stream
// order within a bucket; each bucket finds its records' nodes, numbered ones or
// new ones (a new node is first seen at its first record); the stretches
// then number their firsts in stream order, and the other records of new
// nodes read the index of their first.
class SharedRelabel {
 public:
  struct Stretch {
    const std::int64_t* ids;  // node ids of the records
    std::size_t count;
    std::uint32_t* rows;  // their local indices, written by pass()
  };

  // Starts a call: the type's first `count` local indices are `nodes`.
  void start(const std::int64_t* nodes, std::size_t count);

  // Relabels one pass. New nodes get the local indices next, next + 1, ...
  // and go to nodes[next], ... (room made by the caller for one per
  // record); `firsts[s]` becomes the number of new nodes of stretch s.
  // Returns the number of new nodes; throws when the type would pass
  // `limit` nodes (naming `type`).
  std::size_t pass(const std::vector<Stretch>& stretches, std::int64_t* nodes, std::uint32_t next,
                   std::uint64_t limit, const std::string& type, std::vector<std::size_t>& firsts,
                   const ParallelFor& run);

  // Empties the table at the end of a call, also after a failed one; on the
  // calling thread when `run` is null. Returns whether memory was freed.
  bool end_call(const ParallelFor* run) noexcept;

 private:
  static constexpr unsigned kPartBits = 8;
  static constexpr std::size_t kBuckets = std::size_t{1} << kPartBits;

  struct Slot {
    std::int64_t node;
    std::uint64_t value;  // kNumbered | local index, or the stream position of the first record
  };
  static constexpr std::uint64_t kNumbered = std::uint64_t{1} << 63;
  static constexpr std::uint64_t kUnset = kNumbered - 1;  // the value of a free slot
  // The node id of a free slot; that id itself has the slot past the table.
  static constexpr std::int64_t kFree = std::numeric_limits<std::int64_t>::min();

  // One bucket: its slots, and the slots in use in the order they were taken.
  struct Bucket {
    GrowableBuffer<Slot> slots;
    std::size_t size = 0;  // 0 or a power of two; slots[size] is node kFree's
    unsigned shift = 63;
    GrowableBuffer<std::uint32_t> used;
    Retention kept;

    std::size_t home(std::uint64_t hash) const {
      return static_cast<std::size_t>((hash << kPartBits) >> shift);
    }
    // Room for `entries` nodes in all; keeps the slots in use.
    void reserve(std::size_t entries);
    // The slot of `node` (hash `hash`); `inserted` says whether it was new.
    std::size_t find_or_insert(std::int64_t node, std::uint64_t hash, bool& inserted);
  };
  struct Entry {
    std::int64_t node;
    std::uint32_t position;  // in the stream
    std::uint32_t stretch;
  };

  static std::uint64_t hash_of(std::int64_t node) {
    return static_cast<std::uint64_t>(node) * 0x9E3779B97F4A7C15ull;
  }
  static std::size_t bucket_of(std::uint64_t hash) {
    return static_cast<std::size_t>(hash >> (64 - kPartBits));
  }

  std::array<Bucket, kBuckets> buckets_;
  std::vector<std::size_t> counts_;        // by stretch and bucket: records
  std::vector<std::size_t> firsts_;        // by bucket and stretch: new nodes
  std::vector<std::size_t> bucket_begin_;  // by bucket: first entry
  std::vector<std::size_t> taken_before_;  // by bucket: slots in use before the pass
  GrowableBuffer<Entry> entries_;          // the records by bucket, in stream order
  GrowableBuffer<std::uint32_t> stream_;   // by stream position: local index or mark
  GrowableBuffer<std::uint32_t> link_;     // by stream position: its node's first record
};

}  // namespace nexagra
