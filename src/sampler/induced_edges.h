#pragma once

#include <cstdint>
#include <vector>

#include "sampler/int64_span.h"

namespace nexagra {

// The sampled nodes at both ends of one edge type, as the result lists them
// (local index order), and the edge type's adjacency.
struct InducedInput {
  Int64Span colptr;
  Int64Span row;
  Int64Span src_nodes;
  Int64Span src_batches;  // empty: one shared batch
  Int64Span dst_nodes;
  Int64Span dst_batches;
};

struct InducedEdges {
  std::vector<std::int64_t> rows;       // local index of the source end
  std::vector<std::int64_t> cols;       // local index of the destination end
  std::vector<std::int64_t> positions;  // row position of the edge
};

// Every edge of each edge type whose two ends are sampled nodes of one
// batch: by destination in local index order, then in column order. The
// edge types are shared out over `num_threads` threads.
void induced_edges(const std::vector<InducedInput>& inputs, std::vector<InducedEdges>& out,
                   std::size_t num_threads);

}  // namespace nexagra
