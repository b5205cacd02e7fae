#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "sampler/int64_span.h"

namespace nexagra {

// The graph as handed to the sampler: spans into arrays the caller owns,
// plus the handles that keep those arrays alive for the sampler's life.
struct GraphArrays {
  std::unordered_map<std::string, Int64Span> colptr;     // by edge type key
  std::unordered_map<std::string, Int64Span> row;        // by edge type key
  std::unordered_map<std::string, Int64Span> node_time;  // by node type name
  // Optional, by edge type key, aligned with `row`: edge times (each column
  // ordered by them) and non-negative finite edge weights.
  std::unordered_map<std::string, Int64Span> edge_time;
  std::unordered_map<std::string, DoubleSpan> edge_weight;
  std::vector<std::shared_ptr<const void>> owners;
  bool temporal = false;  // node_time had at least one entry
};

}  // namespace nexagra
