#pragma once

#include <cstddef>

namespace nexagra {

// Hands the C allocator's free memory back to the operating system. Called
// after the sampler freed a large amount of kept capacity: the allocator
// would otherwise keep those pages for the process.
void return_free_memory() noexcept;

// Gives the whole pages inside [first, first + bytes) of an allocation back
// to the operating system; they read as zeros when next touched. For memory
// whose contents no longer matter.
void release_pages(void* first, std::size_t bytes) noexcept;

}  // namespace nexagra
