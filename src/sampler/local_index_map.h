#pragma once

#include <cstdint>
#include <vector>

namespace nexagra {

// Relabelling of one node type for one call: sampled node (batch, node id)
// to its local index. One small open-addressing table per batch, so the
// lookups of one seed's subgraph stay in cache. Tables keep their capacity
// between calls; a slot is live only when it carries its table's current
// epoch, so emptying a table is one increment.
class LocalIndexMap {
 public:
  // Largest number of sampled nodes of one type in one call.
  static constexpr std::uint64_t kMaxEntries = 0xFFFFFFFEu;

  struct Slot {
    std::int64_t node = 0;
    std::uint32_t index = 0;
    std::uint32_t epoch = 0;  // live when equal to the table's epoch
  };
  struct Table {
    std::vector<Slot> slots;
    std::size_t count = 0;
    std::size_t limit = 0;  // most entries before the table grows: half its slots
    std::size_t mask = 0;
    unsigned shift = 63;
    std::uint32_t epoch = 1;
  };

  // Prepares (empty) tables for batches 0 .. count - 1.
  void prepare(std::size_t batches) {
    if (tables_.size() < batches) tables_.resize(batches);
  }

  // The table of one batch; valid until prepare() is called again.
  Table& table(std::uint32_t batch) { return tables_[batch]; }

  // Makes room for `extra` (at least one) more entries in `table` (of
  // `batch`), so that insert() needs no capacity check.
  void reserve(Table& table, std::uint32_t batch, std::size_t extra) {
    if (table.count == 0) touched_.push_back(batch);
    while (table.count + extra > table.limit) grow(table);
  }

  // What the probe loop reads of a table, copied into locals for the hot
  // loops (stores of results cannot then alias it).
  struct View {
    Slot* slots;
    unsigned shift;  // the mask follows from it: 2**(64 - shift) - 1
    std::uint32_t epoch;
  };
  static View view(Table& table) { return View{table.slots.data(), table.shift, table.epoch}; }

  // Finds `node`, or inserts it with local index `next`, and returns its
  // index (equal to `next` exactly when it was new). reserve() made room;
  // the caller adds the new entries to the table's count.
  static std::uint32_t insert(const View& table, std::int64_t node, std::uint32_t next) {
    std::size_t pos = slot_of(node, table.shift);
    for (;;) {
      Slot& slot = table.slots[pos];
      if (slot.epoch != table.epoch) {
        slot = Slot{node, next, table.epoch};
        return next;
      }
      if (slot.node == node) return slot.index;
      pos = (pos + 1) & (~std::size_t{0} >> table.shift);
    }
  }

  // Empties every table the call touched.
  void clear() {
    for (std::uint32_t batch : touched_) {
      Table& table = tables_[batch];
      if (table.slots.size() > 65536 && table.count * 64 < table.slots.size()) {
        // Far larger than this call needed: start small again.
        table = Table{};
        continue;
      }
      table.count = 0;
      if (++table.epoch == 0) {
        for (Slot& slot : table.slots) slot.epoch = 0;
        table.epoch = 1;
      }
    }
    touched_.clear();
  }

 private:
  static std::size_t slot_of(std::int64_t node, unsigned shift) {
    // Fibonacci hashing: the high bits of the product.
    return static_cast<std::size_t>((static_cast<std::uint64_t>(node) * 0x9E3779B97F4A7C15ull) >>
                                    shift);
  }

  void grow(Table& table) {
    const std::size_t size = table.slots.empty() ? 16 : table.slots.size() * 2;
    std::vector<Slot> old;
    old.swap(table.slots);
    table.slots.assign(size, Slot{});
    table.mask = size - 1;
    table.limit = size / 2;
    table.shift = 64u - static_cast<unsigned>(__builtin_ctzll(size));
    const std::uint32_t epoch = table.epoch;
    for (const Slot& slot : old) {
      if (slot.epoch != epoch) continue;
      std::size_t pos = slot_of(slot.node, table.shift);
      while (table.slots[pos].epoch == table.epoch) pos = (pos + 1) & table.mask;
      table.slots[pos] = Slot{slot.node, slot.index, table.epoch};
    }
  }

  std::vector<Table> tables_;
  std::vector<std::uint32_t> touched_;
};

}  // namespace nexagra
