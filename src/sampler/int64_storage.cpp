/*
 * Grows and frees a run of values held either on the heap or, on Linux from 131072 values up, in
 * an anonymous mapping. The members change only once the new room is obtained, so a failed grow
 * leaves the old run intact.
 */
#include "sampler/int64_storage.h"

#include <cstring>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace nexagra {

namespace {

// Runs of at least this many values (1 MiB) are mapped.
constexpr std::size_t kMapValues = std::size_t{1} << 17;

}  // namespace

void Int64Storage::grow(std::size_t capacity, std::size_t keep) {
  // Without this check the byte count could wrap round to a small number.
  if (capacity > SIZE_MAX / sizeof(std::int64_t)) throw std::bad_alloc();
#if defined(__linux__)
  if (capacity >= kMapValues) {
    const std::size_t bytes = capacity * sizeof(std::int64_t);
    void* memory = nullptr;
    if (mapped_) {
      // The kept values move with their pages.
      memory = mremap(data_, capacity_ * sizeof(std::int64_t), bytes, MREMAP_MAYMOVE);
      if (memory == MAP_FAILED) throw std::bad_alloc();
    } else {
      memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (memory == MAP_FAILED) throw std::bad_alloc();
      // Copy before heap_ is released, since data_ still points into it.
      if (keep > 0) std::memcpy(memory, data_, keep * sizeof(std::int64_t));
      heap_.reset();
    }
    data_ = static_cast<std::int64_t*>(memory);
    capacity_ = capacity;
    mapped_ = true;
    return;
  }
#endif
  auto fresh = std::make_unique_for_overwrite<std::int64_t[]>(capacity);
  if (keep > 0) std::memcpy(fresh.get(), data_, keep * sizeof(std::int64_t));
  heap_ = std::move(fresh);
  data_ = heap_.get();
  capacity_ = capacity;
}

void Int64Storage::reset() noexcept {
#if defined(__linux__)
  // Needs the old data_ and capacity_, so it runs before they are cleared.
  if (mapped_) munmap(data_, capacity_ * sizeof(std::int64_t));
#endif
  mapped_ = false;
  heap_.reset();
  data_ = nullptr;
  capacity_ = 0;
}

}  // namespace nexagra
