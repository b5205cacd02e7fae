#include "sampler/shared_relabel.h"

#include <algorithm>

namespace nexagra {

namespace {

// Slots or nodes per work item while a table is made or emptied.
constexpr std::size_t kSlotsPerItem = std::size_t{1} << 16;

std::size_t items_for(std::size_t count) { return (count + kSlotsPerItem - 1) / kSlotsPerItem; }

// Slots of the smallest table that holds `entries` at most half full.
std::size_t slots_for(std::size_t entries) {
  std::size_t size = 1024;
  while (size / 2 < entries) size *= 2;
  return size;
}

}  // namespace

void SharedIndexTable::make_empty(GrowableBuffer<Slot>& slots, std::size_t size,
                                  const ParallelFor& run) {
  slots.clear();
  slots.reserve_extra(size + 1);
  slots.commit(slots.tail() + size + 1);
  Slot* const fresh = slots.data();
  run(items_for(size + 1), [fresh, size](std::size_t item) {
    const std::size_t begin = item * kSlotsPerItem;
    const std::size_t end = std::min(size + 1, begin + kSlotsPerItem);
    std::fill(fresh + begin, fresh + end, Slot{kFree, kUnset});
  });
}

void SharedIndexTable::reset(std::size_t entries, const ParallelFor& run) {
  where_.clear();
  reserve_numbers(entries);
  const std::size_t size = slots_for(entries);
  if (!empty_ || size > size_) {
    size_ = std::max(size, size_);
    shift_ = 64u - static_cast<unsigned>(__builtin_ctzll(size_));
    make_empty(slots_, size_, run);
  }
  empty_ = false;
}

void SharedIndexTable::reserve(std::size_t entries, const ParallelFor& run) {
  const std::size_t size = slots_for(entries);
  if (size <= size_) return;
  // The new table beside the old one; the numbered nodes move over.
  make_empty(spare_, size, run);
  const std::size_t old_size = size_;
  std::swap(slots_, spare_);
  size_ = size;
  shift_ = 64u - static_cast<unsigned>(__builtin_ctzll(size));
  const Slot* const old = spare_.data();
  slots_.data()[size] = old[old_size];
  if ((old[old_size].value & kNumbered) != 0) {
    where_.data()[static_cast<std::uint32_t>(old[old_size].value)] = size;
  }
  run(items_for(old_size), [this, old, old_size](std::size_t item) {
    const std::size_t begin = item * kSlotsPerItem;
    const std::size_t end = std::min(old_size, begin + kSlotsPerItem);
    for (std::size_t i = begin; i < end; ++i) {
      if (old[i].node == kFree) continue;
      const std::size_t at = find_or_insert(old[i].node);
      value_at(at) = old[i].value;
      where_.data()[static_cast<std::uint32_t>(old[i].value)] = at;
    }
  });
  spare_.clear();
}

void SharedIndexTable::claim(const std::int64_t* ids, std::size_t count, std::uint64_t first,
                             std::uint32_t* rows) {
  for (std::size_t i = 0; i < count; ++i) {
    if (i + kPrefetchAhead < count) prefetch_home(ids[i + kPrefetchAhead]);
    std::atomic_ref value(value_at(find_or_insert(ids[i])));
    std::uint64_t seen = value.load(std::memory_order_relaxed);
    if ((seen & kNumbered) != 0) {
      rows[i] = static_cast<std::uint32_t>(seen);
      continue;
    }
    rows[i] = kPending;
    const std::uint64_t position = first + i;
    while (position < seen &&
           !value.compare_exchange_weak(seen, position, std::memory_order_relaxed)) {
    }
  }
}

std::size_t SharedIndexTable::mark(const std::int64_t* ids, std::size_t count,
                                   std::uint64_t first, std::uint32_t* rows) {
  std::size_t firsts = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (i + kPrefetchAhead < count && rows[i + kPrefetchAhead] == kPending) {
      prefetch_home(ids[i + kPrefetchAhead]);
    }
    if (rows[i] != kPending) continue;
    if (std::atomic_ref(value_at(find(ids[i]))).load(std::memory_order_relaxed) == first + i) {
      rows[i] = kFirst;
      ++firsts;
    }
  }
  return firsts;
}

void SharedIndexTable::number(const std::int64_t* ids, std::size_t count, std::uint32_t next,
                              std::uint32_t* rows, std::int64_t* nodes) {
  std::size_t* const where = where_.data();
  for (std::size_t i = 0; i < count; ++i) {
    if (i + kPrefetchAhead < count && rows[i + kPrefetchAhead] == kFirst) {
      prefetch_home(ids[i + kPrefetchAhead]);
    }
    if (rows[i] != kFirst) continue;
    const std::size_t at = find(ids[i]);
    nodes[next] = ids[i];
    where[next] = at;
    std::atomic_ref(value_at(at)).store(kNumbered | next, std::memory_order_relaxed);
    rows[i] = next++;
  }
}

void SharedIndexTable::resolve(const std::int64_t* ids, std::size_t count, std::uint32_t* rows) {
  for (std::size_t i = 0; i < count; ++i) {
    if (i + kPrefetchAhead < count && rows[i + kPrefetchAhead] == kPending) {
      prefetch_home(ids[i + kPrefetchAhead]);
    }
    if (rows[i] != kPending) continue;
    rows[i] = static_cast<std::uint32_t>(
        std::atomic_ref(value_at(find(ids[i]))).load(std::memory_order_relaxed));
  }
}

void SharedIndexTable::clear(std::size_t count, const ParallelFor& run) {
  const std::size_t* const where = where_.data();
  Slot* const slots = slots_.data();
  run(items_for(count), [where, slots, count](std::size_t item) {
    const std::size_t begin = item * kSlotsPerItem;
    const std::size_t end = std::min(count, begin + kSlotsPerItem);
    for (std::size_t i = begin; i < end; ++i) {
      if (i + kPrefetchAhead < end) prefetch(slots + where[i + kPrefetchAhead]);
      slots[where[i]] = Slot{kFree, kUnset};
    }
  });
  empty_ = true;
  used_ = count;
}

bool SharedIndexTable::end_call() noexcept {
  const std::size_t used = empty_ ? used_ : size_;
  used_ = 0;
  const bool excess = kept_.after_call(slots_for(used), size_, kSlotsPerItem);
  // The slots themselves are kept by the table's own measure.
  spare_.end_call();
  where_.end_call();
  if (!excess) return false;
  slots_ = GrowableBuffer<Slot>{};
  spare_ = GrowableBuffer<Slot>{};
  size_ = 0;
  empty_ = true;
  return true;
}

}  // namespace nexagra
