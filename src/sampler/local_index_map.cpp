/*
 * Marks a run of table slots free, so that probes of a new or reused region find no stale index.
 */
#include "sampler/local_index_map.h"

namespace nexagra {

__attribute__((target_clones("avx2", "default"))) void fill_empty(std::uint32_t* slots,
                                                                  std::size_t count) noexcept {
#pragma GCC unroll 4
  for (std::size_t i = 0; i < count; ++i) slots[i] = LocalIndexMap::kEmpty;
}

}  // namespace nexagra
