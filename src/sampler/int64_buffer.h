#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include "sampler/free_memory.h"
#include "sampler/retention.h"

namespace nexagra {

// A growable run of int64 values for the hot loops: room is reserved once
// per frontier entry, then values are appended without further checks.
// Capacity survives clear() and end_call(), so steady-state calls allocate
// nothing; end_call() gives back capacity far beyond the recent calls' use.
class Int64Buffer {
 public:
  std::size_t size() const { return static_cast<std::size_t>(end_ - data_.get()); }
  const std::int64_t* data() const { return data_.get(); }
  std::int64_t operator[](std::size_t i) const { return data_[i]; }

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
    clear();
    const auto capacity = static_cast<std::size_t>(capacity_end_ - data_.get());
    if (!kept_.after_call(used, capacity, kFloor)) return false;
    data_.reset();
    end_ = capacity_end_ = nullptr;
    return true;
  }

  // Makes room for `extra` more values.
  void reserve_extra(std::size_t extra) {
    if (extra > static_cast<std::size_t>(capacity_end_ - end_)) grow(size() + extra);
    wanted_ = std::max(wanted_, size() + extra);
  }
  // Direct appending after reserve_extra(): write at tail(), then commit.
  std::int64_t* tail() { return end_; }
  void commit(std::int64_t* new_end) { end_ = new_end; }

  // Appends after reserve_extra() made room.
  void push_unchecked(std::int64_t value) { *end_++ = value; }
  void assign(const std::int64_t* first, std::size_t count) {
    clear();
    reserve_extra(count);
    if (count > 0) std::memcpy(end_, first, count * sizeof(std::int64_t));
    end_ += count;
  }

 private:
  void grow(std::size_t needed) {
    const std::size_t old_size = size();
    const auto old_capacity = static_cast<std::size_t>(capacity_end_ - data_.get());
    const std::size_t capacity = std::max({needed, old_capacity * 2, std::size_t{64}});
    auto fresh = std::make_unique_for_overwrite<std::int64_t[]>(capacity);
    if (old_size > 0) std::memcpy(fresh.get(), data_.get(), old_size * sizeof(std::int64_t));
    // Room reserved ahead may be carved from freed memory that is still
    // resident; it holds nothing yet, so its pages go back until written.
    if (capacity >= kReleaseValues) {
      release_pages(fresh.get() + old_size, (capacity - old_size) * sizeof(std::int64_t));
    }
    data_ = std::move(fresh);
    end_ = data_.get() + old_size;
    capacity_end_ = data_.get() + capacity;
  }

  static constexpr std::size_t kFloor = 8192;  // values always kept (64 KiB)
  static constexpr std::size_t kReleaseValues = std::size_t{1} << 17;  // 1 MiB

  Retention kept_;
  std::size_t wanted_ = 0;  // most room asked for in this call
  std::unique_ptr<std::int64_t[]> data_;
  std::int64_t* end_ = nullptr;
  std::int64_t* capacity_end_ = nullptr;
};

}  // namespace nexagra
