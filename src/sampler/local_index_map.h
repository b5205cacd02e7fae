#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

namespace nexagra {

// Open-addressing map from a sampled node (batch, node id) to its local
// index within one node type, for one call. Linear probing, no deletion;
// the slot array keeps its capacity between calls and is wiped on clear().
class LocalIndexMap {
 public:
  static constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;
  // Largest number of sampled nodes of one type in one call.
  static constexpr std::uint64_t kMaxEntries = kEmpty - 1;

  struct Lookup {
    std::uint32_t index;
    bool is_new;
  };

  // Finds (batch, node), or inserts it with local index `next`.
  Lookup find_or_insert(std::uint32_t batch, std::int64_t node, std::uint32_t next) {
    if ((static_cast<std::uint64_t>(next) + 1) * 8 > static_cast<std::uint64_t>(slots_.size()) * 5) {
      grow();
    }
    std::size_t pos = hash(batch, node) & mask_;
    for (;;) {
      Slot& slot = slots_[pos];
      if (slot.index == kEmpty) {
        slot = Slot{node, batch, next};
        return {next, true};
      }
      if (slot.node == node && slot.batch == batch) return {slot.index, false};
      pos = (pos + 1) & mask_;
    }
  }

  // Empties the map; `used` is the number of entries it holds. A table left
  // far larger than the call needed is shrunk rather than wiped.
  void clear(std::size_t used) {
    if (used == 0) return;
    if (slots_.size() > 4096 && slots_.size() > used * 32) {
      slots_.clear();
      slots_.shrink_to_fit();
      mask_ = 0;
      return;
    }
    std::memset(static_cast<void*>(slots_.data()), 0xFF, slots_.size() * sizeof(Slot));
  }

  std::size_t capacity() const { return slots_.size(); }

 private:
  struct Slot {
    std::int64_t node;
    std::uint32_t batch;
    std::uint32_t index;
  };
  static_assert(sizeof(Slot) == 16);

  static std::size_t hash(std::uint32_t batch, std::int64_t node) {
    std::uint64_t h = static_cast<std::uint64_t>(node) * 0x9E3779B97F4A7C15ull;
    h ^= (static_cast<std::uint64_t>(batch) + 0x632BE59BD9B4E019ull) * 0xC2B2AE3D27D4EB4Full;
    h ^= h >> 29;
    return static_cast<std::size_t>(h);
  }

  void grow() {
    const std::size_t new_size = slots_.empty() ? 1024 : slots_.size() * 2;
    std::vector<Slot> old;
    old.swap(slots_);
    slots_.assign(new_size, Slot{0, 0, kEmpty});
    mask_ = new_size - 1;
    for (const Slot& slot : old) {
      if (slot.index == kEmpty) continue;
      std::size_t pos = hash(slot.batch, slot.node) & mask_;
      while (slots_[pos].index != kEmpty) pos = (pos + 1) & mask_;
      slots_[pos] = slot;
    }
  }

  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
};

}  // namespace nexagra
