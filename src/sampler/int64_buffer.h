#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "sampler/int64_storage.h"
#include "sampler/retention.h"

namespace nexagra {

// A growable run of int64 values for the hot loops: room is reserved once
// per frontier entry, then values are appended without further checks.
// Capacity survives clear() and end_call(), so steady-state calls allocate
// nothing; end_call() gives back capacity far beyond the recent calls' use.
class Int64Buffer {
 public:
  std::size_t size() const { return static_cast<std::size_t>(end_ - storage_.data()); }
  const std::int64_t* data() const { return storage_.data(); }
  std::int64_t operator[](std::size_t i) const { return storage_.data()[i]; }

  void clear() { end_ = storage_.data(); }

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
    if (!kept_.after_call(used, storage_.capacity(), kFloor)) return false;
    storage_.reset();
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
    const std::size_t old_capacity = storage_.capacity();
    const std::size_t capacity = std::max({needed, old_capacity * 2, std::size_t{64}});
    storage_.grow(capacity, old_size);
    end_ = storage_.data() + old_size;
    capacity_end_ = storage_.data() + capacity;
  }

  static constexpr std::size_t kFloor = 8192;  // values always kept (64 KiB)

  Retention kept_;
  std::size_t wanted_ = 0;  // most room asked for in this call
  Int64Storage storage_;
  std::int64_t* end_ = nullptr;
  std::int64_t* capacity_end_ = nullptr;
};

}  // namespace nexagra
