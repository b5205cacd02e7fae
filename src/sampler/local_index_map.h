#pragma once

#include <cstdint>
#include <vector>

namespace nexagra {

// Relabelling of one node type for one call: sampled node (batch, node id)
// to its local index. One small open-addressing table per batch, so the
// lookups of one seed's subgraph stay in cache; tables keep their capacity
// between calls and only the ones a call touched are wiped.
class LocalIndexMap {
 public:
  static constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;
  // Largest number of sampled nodes of one type in one call.
  static constexpr std::uint64_t kMaxEntries = kEmpty - 1;

  struct Lookup {
    std::uint32_t index;
    bool is_new;
  };

  // Prepares (empty) tables for batches 0 .. count - 1.
  void prepare(std::size_t batches) {
    if (tables_.size() < batches) tables_.resize(batches);
  }

  struct Table;

  // The table of one batch; valid until prepare() is called again.
  Table& table(std::uint32_t batch) { return tables_[batch]; }

  // Finds `node` in the table of `batch`, or inserts it with local index `next`.
  Lookup find_or_insert(Table& table, std::uint32_t batch, std::int64_t node, std::uint32_t next) {
    if (table.count * 2 >= table.slots.size()) grow(table);
    std::size_t pos = slot_of(node, table.shift);
    for (;;) {
      Slot& slot = table.slots[pos];
      if (slot.index == kEmpty) {
        slot.node = node;
        slot.index = next;
        if (table.count++ == 0) touched_.push_back(batch);
        return {next, true};
      }
      if (slot.node == node) return {slot.index, false};
      pos = (pos + 1) & table.mask;
    }
  }

  // Makes room for `extra` more entries in `table` (of `batch`), so that
  // insert_unchecked() needs no capacity check.
  void reserve(Table& table, std::uint32_t batch, std::size_t extra) {
    if (table.count == 0 && extra > 0) touched_.push_back(batch);
    while ((table.count + extra) * 2 > table.slots.size()) grow(table);
  }

  // find_or_insert() after reserve() made room.
  static Lookup insert_unchecked(Table& table, std::int64_t node, std::uint32_t next) {
    Slot* const slots = table.slots.data();
    std::size_t pos = slot_of(node, table.shift);
    for (;;) {
      Slot& slot = slots[pos];
      if (slot.index == kEmpty) {
        slot.node = node;
        slot.index = next;
        ++table.count;
        return {next, true};
      }
      if (slot.node == node) return {slot.index, false};
      pos = (pos + 1) & table.mask;
    }
  }

  // Empties every table the call touched.
  void clear() {
    for (std::uint32_t batch : touched_) {
      Table& table = tables_[batch];
      if (table.slots.size() > 1024 && table.count * 16 < table.slots.size()) {
        // Far larger than this call needed: start small again.
        table.slots = std::vector<Slot>();
        table.mask = 0;
        table.shift = 64;
      } else {
        for (Slot& slot : table.slots) slot.index = kEmpty;
      }
      table.count = 0;
    }
    touched_.clear();
  }

  struct Slot {
    std::int64_t node = 0;
    std::uint32_t index = kEmpty;
  };
  struct Table {
    std::vector<Slot> slots;
    std::size_t count = 0;
    std::size_t mask = 0;
    unsigned shift = 64;
  };

 private:
  static std::size_t slot_of(std::int64_t node, unsigned shift) {
    // Fibonacci hashing: the high bits of the product.
    const std::uint64_t h = static_cast<std::uint64_t>(node) * 0x9E3779B97F4A7C15ull;
    return static_cast<std::size_t>(shift >= 64 ? 0 : h >> shift);
  }

  void grow(Table& table) {
    const std::size_t size = table.slots.empty() ? 16 : table.slots.size() * 2;
    std::vector<Slot> old;
    old.swap(table.slots);
    table.slots.assign(size, Slot{});
    table.mask = size - 1;
    table.shift = 64u - static_cast<unsigned>(__builtin_ctzll(size));
    for (const Slot& slot : old) {
      if (slot.index == kEmpty) continue;
      std::size_t pos = slot_of(slot.node, table.shift);
      while (table.slots[pos].index != kEmpty) pos = (pos + 1) & table.mask;
      table.slots[pos] = slot;
    }
  }

  std::vector<Table> tables_;
  std::vector<std::uint32_t> touched_;
};

}  // namespace nexagra
