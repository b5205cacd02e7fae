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
  std::vector<std::shared_ptr<const void>> owners;
  bool temporal = false;  // node_time had at least one entry
};

}  // namespace nexagra
