#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace nexagra {

// Room for int64 values, owned. Large runs are mapped straight from the
// operating system: room reserved ahead and never written then holds no
// memory (heap chunks of freed, already touched memory would), and growing
// moves the pages instead of copying the values, so old and new room are
// never held at once. Small runs come from the heap.
class Int64Storage {
 public:
  Int64Storage() = default;
  ~Int64Storage() { reset(); }
  Int64Storage(Int64Storage&& other) noexcept { swap(other); }
  Int64Storage& operator=(Int64Storage&& other) noexcept {
    Int64Storage(std::move(other)).swap(*this);
    return *this;
  }
  Int64Storage(const Int64Storage&) = delete;
  Int64Storage& operator=(const Int64Storage&) = delete;

  std::int64_t* data() const { return data_; }
  std::size_t capacity() const { return capacity_; }

  // Grows the room to `capacity` values (more than now), keeping the first
  // `keep` values. Throws std::bad_alloc when the memory cannot be had.
  void grow(std::size_t capacity, std::size_t keep);
  // Frees the room.
  void reset() noexcept;

 private:
  void swap(Int64Storage& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(capacity_, other.capacity_);
    std::swap(mapped_, other.mapped_);
    std::swap(heap_, other.heap_);
  }

  std::int64_t* data_ = nullptr;
  std::size_t capacity_ = 0;
  bool mapped_ = false;                   // data_ is a mapping of capacity_ values
  std::unique_ptr<std::int64_t[]> heap_;  // else data_ is this
};

}  // namespace nexagra
