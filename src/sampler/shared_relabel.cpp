/*
 * Turns node ids into dense local indices on several threads, with the result of one in-order
 * scan. A pass is a chain of steps over shared scratch arrays: records are scattered by bucket,
 * buckets mark them in `stream_`, and stretches turn the marks into indices. Threads need no locks
 * because they write disjoint parts within a step, and a step must finish before the next reads
 * its output. The table filled by start() and pass() lasts until end_call() empties it.
 */
#include "sampler/shared_relabel.h"

#include <algorithm>

#include "sampler/free_memory.h"
#include "sampler/prefetch.h"
#include "sampler/structure_errors.h"

namespace nexagra {

namespace {

// Marks in the stream while a pass runs: no local index is either.
constexpr std::uint32_t kPending = 0xFFFFFFFFu;  // a later record of a new node
constexpr std::uint32_t kFirst = 0xFFFFFFFEu;    // the first record of a new node
constexpr std::size_t kPrefetchAhead = 8;
// Passes of fewer records run on the calling thread: waking the others
// would cost more.
constexpr std::size_t kParallelFrom = std::size_t{1} << 15;

// Slots of the smallest table that holds `entries` at most half full.
std::size_t slots_for(std::size_t entries) {
  // 32 entries fit in 64 slots, 33 need 128; no entries still give 64.
  std::size_t size = 64;
  while (size / 2 < entries) size *= 2;
  return size;
}

}  // namespace

// Nodes move in the order of `used`, whose entries are rewritten in place, so pass() can still
// tell the nodes it added by their position there.
void SharedRelabel::Bucket::reserve(std::size_t entries) {
  const std::size_t wanted = slots_for(entries);
  if (wanted <= size) return;
  GrowableBuffer<Slot> fresh;
  fresh.reserve_extra(wanted + 1);
  fresh.commit(fresh.tail() + wanted + 1);
  Slot* const to = fresh.data();
  std::fill(to, to + wanted + 1, Slot{kFree, kUnset});
  // For 128 slots the shift is 57, which leaves the 7 hash bits below the bucket's own, a slot
  // from 0 to 127.
  const unsigned new_shift = 64u - static_cast<unsigned>(__builtin_ctzll(wanted));
  std::uint32_t* const taken = used.data();
  for (std::size_t i = 0; i < used.size(); ++i) {
    const Slot slot = slots.data()[taken[i]];
    // Node kFree looks like a free slot, so it skips probing and goes to the extra slot at the
    // end.
    std::size_t at = wanted;
    if (slot.node != kFree) {
      at = static_cast<std::size_t>((hash_of(slot.node) << kPartBits) >> new_shift);
      while (to[at].node != kFree) at = (at + 1) & (wanted - 1);
    }
    to[at] = slot;
    taken[i] = static_cast<std::uint32_t>(at);
  }
  slots = std::move(fresh);
  size = wanted;
  shift = new_shift;
}

// Needs an earlier reserve(): in a table at most half full, probing must reach the node or a free
// slot. The caller then sets a new slot's value; for node kFree that value alone marks the slot as
// taken.
std::size_t SharedRelabel::Bucket::find_or_insert(std::int64_t node, std::uint64_t hash,
                                                  bool& inserted) {
  Slot* const table = slots.data();
  std::size_t at = size;
  if (node != kFree) [[likely]] {
    at = home(hash);
    while (table[at].node != node && table[at].node != kFree) at = (at + 1) & (size - 1);
    inserted = table[at].node == kFree;
  } else {
    inserted = table[at].value == kUnset;  // node kFree's slot is taken once it has a value
  }
  if (inserted) {
    table[at].node = node;
    used.push(static_cast<std::uint32_t>(at));
  }
  return at;
}

void SharedRelabel::start(const std::int64_t* nodes, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t hash = hash_of(nodes[i]);
    Bucket& bucket = buckets_[bucket_of(hash)];
    bucket.reserve(bucket.used.size() + 1);
    bool inserted = false;
    const std::size_t at = bucket.find_or_insert(nodes[i], hash, inserted);
    bucket.slots.data()[at].value = kNumbered | i;
  }
}

std::size_t SharedRelabel::pass(const std::vector<Stretch>& stretches, std::int64_t* nodes,
                                std::uint32_t next, std::uint64_t limit, const std::string& type,
                                std::vector<std::size_t>& firsts, const ParallelFor& threads) {
  const std::size_t num_stretches = stretches.size();
  std::vector<std::size_t> begin(num_stretches + 1, 0);
  // Stretches of 3, 0 and 2 records begin at 0, 3, 3 and end at 5; record i of stretch s has
  // stream position begin[s] + i.
  for (std::size_t s = 0; s < num_stretches; ++s) begin[s + 1] = begin[s] + stretches[s].count;
  const std::size_t total = begin[num_stretches];
  firsts.assign(num_stretches, 0);
  if (total == 0) return 0;
  // Stream positions and local indices are 32-bit, below the marks.
  if (total >= kFirst) throw_too_many_sampled_nodes(type);
  const ParallelFor in_turn = [](std::size_t count, const std::function<void(std::size_t)>& work) {
    for (std::size_t i = 0; i < count; ++i) work(i);
  };
  const ParallelFor& run = total < kParallelFrom ? in_turn : threads;

  // The records by bucket, each bucket's in stream order.
  counts_.assign(num_stretches * kBuckets, 0);
  run(num_stretches, [&](std::size_t s) {
    std::size_t* const count = counts_.data() + s * kBuckets;
    const std::int64_t* const ids = stretches[s].ids;
    for (std::size_t i = 0; i < stretches[s].count; ++i) ++count[bucket_of(hash_of(ids[i]))];
  });
  bucket_begin_.assign(kBuckets + 1, 0);
  {
    std::size_t at = 0;
    // Going bucket by bucket, then stretch by stretch, gives each pair its own range in stream
    // order. If two stretches hold 2 and 1 records of bucket 0, and 3 and 0 of bucket 1, they
    // write bucket 0 from 0 and 2, and bucket 1 from 3 and 6.
    for (std::size_t p = 0; p < kBuckets; ++p) {
      bucket_begin_[p] = at;
      for (std::size_t s = 0; s < num_stretches; ++s) {
        std::size_t& count = counts_[s * kBuckets + p];
        const std::size_t n = count;
        count = at;  // becomes where the stretch's entries of the bucket go
        at += n;
      }
    }
    bucket_begin_[kBuckets] = at;
  }
  entries_.clear();
  entries_.reserve_extra(total);
  entries_.commit(entries_.tail() + total);
  stream_.clear();
  stream_.reserve_extra(total);
  stream_.commit(stream_.tail() + total);
  link_.clear();
  link_.reserve_extra(total);
  link_.commit(link_.tail() + total);
  Entry* const entries = entries_.data();
  std::uint32_t* const stream = stream_.data();
  std::uint32_t* const link = link_.data();
  run(num_stretches, [&](std::size_t s) {
    std::size_t* const at = counts_.data() + s * kBuckets;
    const std::int64_t* const ids = stretches[s].ids;
    const auto first = static_cast<std::uint32_t>(begin[s]);
    for (std::size_t i = 0; i < stretches[s].count; ++i) {
      entries[at[bucket_of(hash_of(ids[i]))]++] =
          Entry{ids[i], first + static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(s)};
    }
  });

  // Each bucket: the index of a numbered node, or the first record of a new one.
  firsts_.assign(kBuckets * num_stretches, 0);
  taken_before_.assign(kBuckets, 0);
  run(kBuckets, [&](std::size_t p) {
    Bucket& bucket = buckets_[p];
    const std::size_t from = bucket_begin_[p];
    const std::size_t to = bucket_begin_[p + 1];
    taken_before_[p] = bucket.used.size();
    if (from == to) return;
    // Sized as if each record were a new node, so the slots stay put and at most half full through
    // the loop.
    bucket.reserve(bucket.used.size() + (to - from));
    bucket.used.reserve_extra(to - from);
    std::size_t* const new_in = firsts_.data() + p * num_stretches;
    for (std::size_t e = from; e < to; ++e) {
      if (e + kPrefetchAhead < to) {
        prefetch(bucket.slots.data() + bucket.home(hash_of(entries[e + kPrefetchAhead].node)));
      }
      const Entry entry = entries[e];
      bool inserted = false;
      const std::size_t at = bucket.find_or_insert(entry.node, hash_of(entry.node), inserted);
      Slot& slot = bucket.slots.data()[at];
      // With 9 already numbered 4 and 7 new, the stream 7, 9, 7 becomes kFirst, 4, kPending, and
      // the last record links to position 0. If `next` is 5, the rows end as 5, 4, 5.
      if (inserted) {
        slot.value = entry.position;
        stream[entry.position] = kFirst;
        ++new_in[entry.stretch];
      } else if ((slot.value & kNumbered) != 0) {
        stream[entry.position] = static_cast<std::uint32_t>(slot.value);
      } else {
        stream[entry.position] = kPending;
        link[entry.position] = static_cast<std::uint32_t>(slot.value);
      }
    }
  });

  // The firsts numbered in stream order.
  std::vector<std::uint32_t> base(num_stretches, 0);
  std::uint64_t count = next;
  for (std::size_t s = 0; s < num_stretches; ++s) {
    for (std::size_t p = 0; p < kBuckets; ++p) firsts[s] += firsts_[p * num_stretches + s];
    base[s] = static_cast<std::uint32_t>(count);
    count += firsts[s];
    // Thrown before any row or node is written, but new nodes' slots still hold stream positions,
    // so the table must be emptied before it is used again.
    if (count > limit) throw_too_many_sampled_nodes(type);
  }
  run(num_stretches, [&](std::size_t s) {
    const Stretch& stretch = stretches[s];
    std::uint32_t* const marks = stream + begin[s];
    std::uint32_t index = base[s];
    for (std::size_t i = 0; i < stretch.count; ++i) {
      const std::uint32_t mark = marks[i];
      if (mark == kFirst) {
        nodes[index] = stretch.ids[i];
        // Replaces the mark so that later records of the node, perhaps in another stretch, can
        // read its index in the next step.
        marks[i] = index;
        stretch.rows[i] = index++;
      } else if (mark != kPending) {
        stretch.rows[i] = mark;
      }
    }
  });
  // The later records of new nodes, and the buckets' new nodes numbered.
  run(num_stretches + kBuckets, [&](std::size_t item) {
    // Items below num_stretches are stretches, the rest buckets. Both only read `stream` here, so
    // they can share one run.
    if (item < num_stretches) {
      const Stretch& stretch = stretches[item];
      const std::uint32_t* const marks = stream + begin[item];
      const std::uint32_t* const links = link + begin[item];
      for (std::size_t i = 0; i < stretch.count; ++i) {
        if (marks[i] == kPending) stretch.rows[i] = stream[links[i]];
      }
      return;
    }
    Bucket& bucket = buckets_[item - num_stretches];
    Slot* const slots = bucket.slots.data();
    const std::uint32_t* const taken = bucket.used.data();
    // Slots taken before this pass already hold indices; only the newer ones hold a stream
    // position to exchange for one.
    for (std::size_t i = taken_before_[item - num_stretches]; i < bucket.used.size(); ++i) {
      Slot& slot = slots[taken[i]];
      slot.value = kNumbered | stream[slot.value];
    }
  });
  return static_cast<std::size_t>(count - next);
}

bool SharedRelabel::end_call(const ParallelFor* run) noexcept {
  std::array<bool, kBuckets> freed{};
  // Touches only bucket p and freed[p], a separate bool per bucket, so buckets can be emptied at
  // the same time.
  auto empty = [this, &freed](std::size_t p) {
    Bucket& bucket = buckets_[p];
    Slot* const slots = bucket.slots.data();
    const std::uint32_t* const taken = bucket.used.data();
    const std::size_t used = bucket.used.size();
    for (std::size_t i = 0; i < used; ++i) slots[taken[i]] = Slot{kFree, kUnset};
    if (bucket.kept.after_call(slots_for(used), bucket.size, 64)) {
      bucket.slots = GrowableBuffer<Slot>{};
      bucket.size = 0;
      bucket.shift = 63;
      freed[p] = true;
    }
    // The call stands left of || so that it runs even when the slots were already freed.
    freed[p] = bucket.used.end_call() || freed[p];
  };
  bool done = false;
  if (run != nullptr) {
    // An exception leaving this noexcept function would end the program, so a failed run falls
    // back to the loop below.
    try {
      (*run)(kBuckets, empty);
      done = true;
    } catch (...) {
      // Emptied below on this thread (what was emptied stays empty).
    }
  }
  if (!done) {
    for (std::size_t p = 0; p < kBuckets; ++p) empty(p);
  }
  bool any = entries_.end_call();
  any = stream_.end_call() || any;
  any = link_.end_call() || any;
  for (const bool part_freed : freed) any = any || part_freed;
  if (any) return_free_memory();
  return any;
}

}  // namespace nexagra
