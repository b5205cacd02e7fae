#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <new>
#include <vector>

#include "sampler/free_memory.h"
#include "sampler/growable_buffer.h"
#include "sampler/prefetch.h"
#include "sampler/retention.h"

namespace nexagra {

// Relabelling of one node type for one call: sampled node (batch, node id)
// to its local index. One small open-addressing table per batch, so the
// lookups of one seed's subgraph stay in cache; a batch gets its table only
// when it first reaches the type. Tables come from a pool that keeps its
// capacity between calls; a table is emptied when it is handed out, which
// also brings its slots into the cache just before they are probed. A table
// whose region is far larger than its call needed gives the region back to
// the pool at the end of the call, so that the next call does not empty it
// (a hub's region is not filled again for a seed of a few nodes); after a
// call far larger than the recent ones the pool gives the excess back.
//
// The slots of all tables lie in one slab, cut into power-of-two regions: a
// table that grows leaves its old region to the next table of that size.
// Giving the pool back is then one free of one block, not of thousands of
// small ones scattered over the heap.
// Sets `count` slots to LocalIndexMap::kEmpty (vector stores where the
// processor has them).
void fill_empty(std::uint32_t* slots, std::size_t count) noexcept;

class LocalIndexMap {
 public:
  // Largest number of sampled nodes of one type in one call.
  static constexpr std::uint64_t kMaxEntries = 0xFFFFFFFEu;

  // A slot holds a local index only (kEmpty when free): its node id is entry
  // `index` of the type's sampled nodes, which the caller passes in.
  using Slot = std::uint32_t;
  static constexpr Slot kEmpty = 0xFFFFFFFFu;
  static_assert(kMaxEntries < kEmpty);
  struct Table {
    std::size_t offset = 0;  // first slot in the slab
    std::size_t size = 0;    // slots: 0 or a power of two
    std::size_t count = 0;
    std::size_t limit = 0;  // most entries before the table grows: half its slots
    unsigned shift = 63;
    std::uint32_t batch = 0;
  };

  // A new call with `batches` seeds; `seeds` (or null) are the seeds' node
  // ids when this is the seeds' type: seed b is then entry b of its table.
  void start_call(std::size_t batches, const std::int64_t* seeds) {
    batches_ = batches;
    seeds_ = seeds;
  }

  // The table of `batch`, created on first use; valid until the next
  // table() call for another batch.
  Table& table(std::uint32_t batch) {
    if (directory_.size() < batches_) directory_.resize(batches_, 0);
    const std::uint32_t id = directory_[batch];
    return id != 0 ? pool_[id - 1] : create(batch);
  }

  // The table of `batch` if it has one, else null; creates nothing.
  const Table* find(std::uint32_t batch) const {
    if (batch >= directory_.size() || directory_[batch] == 0) return nullptr;
    return &pool_[directory_[batch] - 1];
  }

  // Makes room for `extra` more entries in `table`, so that insert() needs
  // no capacity check; `nodes` are the type's sampled nodes. May move the
  // slab: views taken before are stale.
  void reserve(Table& table, std::size_t extra, const std::int64_t* nodes) {
    if (table.count + extra > table.limit) grow(table, table.count + extra, nodes);
  }

  // What the probe loop reads of a table, copied into locals for the hot
  // loops (stores of results cannot then alias it).
  struct View {
    Slot* slots;
    const std::int64_t* nodes;  // the type's sampled nodes, by local index
    unsigned shift;             // the mask follows from it: 2**(64 - shift) - 1
  };
  View view(const Table& table, const std::int64_t* nodes) {
    return View{slab_.data() + table.offset, nodes, table.shift};
  }

  // Finds `node`, or inserts it with local index `next`, and returns its
  // index (equal to `next` exactly when it was new). reserve() made room;
  // the caller stores a new node as entry `next` of the sampled nodes before
  // the next insert, and adds the new entries to the table's count.
  static std::uint32_t insert(const View& table, std::int64_t node, std::uint32_t next) {
    std::size_t pos = slot_of(node, table.shift);
    for (;;) {
      Slot& slot = table.slots[pos];
      if (slot == kEmpty) {
        slot = next;
        return next;
      }
      if (table.nodes[slot] == node) return slot;
      pos = (pos + 1) & (~std::size_t{0} >> table.shift);
    }
  }

  // Fetches the slot where a lookup of `node` in `table` starts, for
  // writing: most lookups of a call insert.
  void prefetch_slot(const Table& table, std::int64_t node) const {
    prefetch_for_write(slab_.data() + table.offset + slot_of(node, table.shift), 0);
  }

  // Empties every table of the call; a table whose region is more than
  // Retention::kSlack times what its entries need leaves the region to the
  // pool (a table grown for candidates that were mostly repeats grows again
  // at no more cost than emptying the region would have had). Then the pool gives back what the
  // recent calls did not need (the regions the tables keep count as used, the regions left to the
  // pool do not). Returns whether it freed anything.
  bool end_call() noexcept {
    std::size_t used_slots = 0;
    for (std::size_t id = 0; id < pool_used_; ++id) {
      Table& table = pool_[id];
      directory_[table.batch] = 0;
      if (table.size > kKeptRegion && table.size > Retention::kSlack * slots_for(table.count)) {
        leave_region(table);
      }
      used_slots += table.size;
      table.count = 0;
    }
    const std::size_t used_tables = pool_used_;
    pool_used_ = 0;
    seeds_ = nullptr;
    const bool excess_tables = tables_kept_.after_call(used_tables, pool_.size(), kFloorTables);
    const bool excess_slots = slots_kept_.after_call(used_slots, slab_.size(), kFloorSlots);
    if (excess_tables || excess_slots) trim();
    const std::size_t used_directory = used_tables > 0 ? batches_ : 0;
    const bool excess_directory =
        directory_kept_.after_call(used_directory, directory_.capacity(), kFloorTables);
    if (excess_directory) {
      std::vector<std::uint32_t>().swap(directory_);  // regrown by the next call that needs it
    }
    return excess_tables || excess_slots || excess_directory;
  }

 private:
  static std::size_t slot_of(std::int64_t node, unsigned shift) {
    // Fibonacci hashing: the high bits of the product.
    return static_cast<std::size_t>((static_cast<std::uint64_t>(node) * 0x9E3779B97F4A7C15ull) >>
                                    shift);
  }

  // Slots of the smallest table that holds `entries`.
  static std::size_t slots_for(std::size_t entries) {
    std::size_t size = 16;
    while (size / 2 < entries) size *= 2;
    return size;
  }

  // Puts the region of `table` into the free list of its size, its pages
  // back to the system when it is large; the table has no slots then.
  void leave_region(Table& table) noexcept {
    const auto size_class = static_cast<unsigned>(__builtin_ctzll(table.size));
    try {
      free_regions_[size_class].push_back(table.offset);
      if (table.size * sizeof(Slot) >= kReleaseBytes) {
        release_pages(slab_.data() + table.offset, table.size * sizeof(Slot));
      }
    } catch (const std::bad_alloc&) {
      // Without room in the free list the region stays unused until the slab is freed.
    }
    table.offset = 0;
    table.size = 0;
    table.limit = 0;
    table.shift = 63;
  }

  Table& create(std::uint32_t batch) {
    if (pool_used_ == pool_.size()) pool_.emplace_back();
    Table& table = pool_[pool_used_++];
    directory_[batch] = static_cast<std::uint32_t>(pool_used_);
    table.batch = batch;
    fill_empty(slab_.data() + table.offset, table.size);
    if (seeds_ != nullptr) {
      // The seed is entry `batch` of its type's nodes: seeds_[batch].
      reserve(table, 1, seeds_);
      insert(view(table, seeds_), seeds_[batch], batch);
      table.count = 1;
    }
    return table;
  }

  // A free region of 2**size_class slots: one a grown table left, or new
  // room at the end of the slab.
  std::size_t take_region(unsigned size_class) {
    std::vector<std::size_t>& free = free_regions_[size_class];
    if (!free.empty()) {
      const std::size_t offset = free.back();
      free.pop_back();
      return offset;
    }
    const std::size_t size = std::size_t{1} << size_class;
    slab_.reserve_extra(size);
    const std::size_t offset = slab_.size();
    slab_.commit(slab_.tail() + size);
    return offset;
  }

  // Grows `table` to the first doubling that holds `needed` entries, in one
  // step (one region, one rehash).
  void grow(Table& table, std::size_t needed, const std::int64_t* nodes) {
    std::size_t size = table.size == 0 ? 16 : table.size * 2;
    while (size / 2 < needed) size *= 2;
    const auto size_class = static_cast<unsigned>(__builtin_ctzll(size));
    // Keep the old region's place: taking the new one may move the slab.
    const std::size_t old_offset = table.offset;
    const std::size_t old_size = table.size;
    if (old_size > 0) {
      // Room for the old region in its free list first, so that nothing can
      // fail once the table has moved.
      std::vector<std::size_t>& free =
          free_regions_[static_cast<unsigned>(__builtin_ctzll(old_size))];
      if (free.size() == free.capacity()) free.reserve(std::max<std::size_t>(16, free.size() * 2));
    }
    const std::size_t offset = take_region(size_class);
    Slot* const slots = slab_.data() + offset;
    fill_empty(slots, size);
    const unsigned shift = 64u - size_class;
    const std::size_t mask = size - 1;
    const Slot* const old = slab_.data() + old_offset;
    for (std::size_t i = 0; i < old_size; ++i) {
      const Slot slot = old[i];
      if (slot == kEmpty) continue;
      std::size_t pos = slot_of(nodes[slot], shift);
      while (slots[pos] != kEmpty) pos = (pos + 1) & mask;
      slots[pos] = slot;
    }
    if (old_size > 0) {
      free_regions_[static_cast<unsigned>(__builtin_ctzll(old_size))].push_back(old_offset);
    }
    table.offset = offset;
    table.size = size;
    table.limit = size / 2;
    table.shift = shift;
  }

  // Frees the whole pool: the next call makes the tables it needs again
  // (and keeps them while calls stay alike).
  void trim() noexcept {
    std::vector<Table>().swap(pool_);
    slab_ = GrowableBuffer<Slot>{};
    for (std::vector<std::size_t>& free : free_regions_) std::vector<std::size_t>().swap(free);
  }

  // Below these sizes nothing is trimmed.
  static constexpr std::size_t kFloorTables = 4096;
  static constexpr std::size_t kFloorSlots = 65536;
  // A table keeps a region of up to this many slots whatever its call used.
  static constexpr std::size_t kKeptRegion = 4096;
  // Regions left to the pool from this size on give their pages back.
  static constexpr std::size_t kReleaseBytes = std::size_t{64} << 10;

  std::vector<Table> pool_;
  std::size_t pool_used_ = 0;  // tables handed out in this call: pool_[0 .. pool_used_)
  GrowableBuffer<Slot> slab_;  // the slots of every table in the pool
  std::array<std::vector<std::size_t>, 64> free_regions_;  // by size class: offsets
  std::vector<std::uint32_t> directory_;  // by batch: pool id + 1, 0 while it has no table
  std::size_t batches_ = 0;
  const std::int64_t* seeds_ = nullptr;
  Retention tables_kept_;
  Retention slots_kept_;
  Retention directory_kept_;
};

}  // namespace nexagra
