#include "sampler/free_memory.h"

#include <cstdlib>  // defines __GLIBC__ on glibc

#include <cstdint>

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace nexagra {

void return_free_memory() noexcept {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

void release_pages(void* first, std::size_t bytes) noexcept {
#if defined(__linux__)
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(first);
  const std::uintptr_t start = (begin + page - 1) / page * page;
  const std::uintptr_t end = (begin + bytes) / page * page;
  if (start < end) {
    // Only a hint: a refusal leaves the pages as they are.
    (void)madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
  }
#else
  (void)first;
  (void)bytes;
#endif
}

}  // namespace nexagra
