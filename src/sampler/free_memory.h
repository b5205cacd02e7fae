#pragma once

namespace nexagra {

// Hands the C allocator's free memory back to the operating system. Called
// after the sampler freed a large amount of kept capacity: the allocator
// would otherwise keep those pages for the process.
void return_free_memory() noexcept;

}  // namespace nexagra
