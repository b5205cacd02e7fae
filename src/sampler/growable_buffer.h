#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>

#include "sampler/free_memory.h"
#include "sampler/retention.h"

namespace nexagra {

// A growable run of plain values for the hot loops: room is reserved once
// per frontier entry, then values are appended without further checks.
// Capacity survives clear() and end_call(), so steady-state calls allocate
// nothing; end_call() gives back capacity far beyond the recent calls' use.
template <class T>
class GrowableBuffer {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  std::size_t size() const { return static_cast<std::size_t>(end_ - data_.get()); }
  const T* data() const { return data_.get(); }
  T* data() { return data_.get(); }
  T operator[](std::size_t i) const { return data_[i]; }

  void clear() { end_ = data_.get(); }

  // Empties the buffer at the end of a call. Excess capacity (Retention) is
  // freed whole: the next call grows the buffer again to what it needs, in
  // fresh memory, instead of reusing pages that the large call touched. The
  // use of a call is the most it asked room for: room reserved ahead (and
  // never touched) is not excess.
  // Returns whether it freed its capacity.
  bool end_call() noexcept {
    const std::size_t used = std::max(size(), wanted_);
    wanted_ = 0;
    grown_ = false;
    clear();
    const auto capacity = static_cast<std::size_t>(capacity_end_ - data_.get());
    if (!kept_.after_call(used, capacity, kFloor)) return false;
    data_.reset();
    end_ = capacity_end_ = nullptr;
    return true;
  }

  // Called once the values have been copied out of the buffer: when the
  // buffer grew in this call (a first call, or one larger than the ones
  // before), its pages go back to the system now, so that the copies do not
  // stand beside them; the next call touches them again. A buffer that did
  // not grow keeps its pages, and calls alike cost no page faults.
  void copied_out() noexcept {
    if (!grown_) return;
    const auto capacity = static_cast<std::size_t>(capacity_end_ - data_.get());
    if (capacity >= kReleaseValues) release_pages(data_.get(), capacity * sizeof(T));
  }

  // Makes room for `extra` more values.
  void reserve_extra(std::size_t extra) {
    if (extra > static_cast<std::size_t>(capacity_end_ - end_)) grow(size() + extra);
    wanted_ = std::max(wanted_, size() + extra);
  }
  // Direct appending after reserve_extra(): write at tail(), then commit.
  T* tail() { return end_; }
  void commit(T* new_end) { end_ = new_end; }

  // Appends, making room when there is none.
  void push(T value) {
    if (end_ == capacity_end_) [[unlikely]]
      reserve_extra(1);
    *end_++ = value;
  }
  void assign(const T* first, std::size_t count) {
    clear();
    reserve_extra(count);
    if (count > 0) std::memcpy(end_, first, count * sizeof(T));
    end_ += count;
  }

 private:
  void grow(std::size_t needed) {
    const std::size_t old_size = size();
    const auto old_capacity = static_cast<std::size_t>(capacity_end_ - data_.get());
    const std::size_t capacity = std::max({needed, old_capacity * 2, kMinCapacity});
    auto fresh = std::make_unique_for_overwrite<T[]>(capacity);
    if (old_size > 0) std::memcpy(fresh.get(), data_.get(), old_size * sizeof(T));
    // Room reserved ahead may be carved from freed memory that is still
    // resident; it holds nothing yet, so its pages go back until written.
    if (capacity >= kReleaseValues) {
      release_pages(fresh.get() + old_size, (capacity - old_size) * sizeof(T));
    }
    // The old allocation goes back to the allocator without its pages: the
    // values have moved, and free memory should not stay resident.
    if (old_capacity >= kReleaseValues) {
      release_pages(data_.get(), old_capacity * sizeof(T));
    }
    data_ = std::move(fresh);
    grown_ = true;
    end_ = data_.get() + old_size;
    capacity_end_ = data_.get() + capacity;
  }

  static constexpr std::size_t kMinCapacity = std::max<std::size_t>(512 / sizeof(T), 1);
  static constexpr std::size_t kFloor = (std::size_t{64} << 10) / sizeof(T);          // always kept
  static constexpr std::size_t kReleaseValues = (std::size_t{64} << 10) / sizeof(T);  // 64 KiB

  Retention kept_;
  std::size_t wanted_ = 0;  // most room asked for in this call
  bool grown_ = false;      // whether this call moved the values to a larger allocation
  std::unique_ptr<T[]> data_;
  T* end_ = nullptr;
  T* capacity_end_ = nullptr;
};

using Int64Buffer = GrowableBuffer<std::int64_t>;
// Local indices of one call: below LocalIndexMap::kMaxEntries.
using IndexBuffer = GrowableBuffer<std::uint32_t>;

}  // namespace nexagra
