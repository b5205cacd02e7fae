#pragma once

#include <cstdint>
#include <string>

#include "sampler/edge_type.h"

// Messages for graphs or requests that would make sampling read outside an
// array. Each names the argument, the type or edge type and the offending
// id or position.
namespace nexagra {

std::string too_many_seeds_message(std::int64_t count);
std::string seed_time_out_of_range_message(std::int64_t position, std::int64_t node,
                                           const std::string& node_type, std::int64_t size);

std::string colliding_edge_types_message(const EdgeTypeTriple& first, const EdgeTypeTriple& second,
                                         const std::string& key);

[[noreturn]] void throw_node_out_of_colptr(std::int64_t node, const std::string& node_type,
                                           const std::string& edge_key, std::int64_t colptr_size);
[[noreturn]] void throw_bad_column(std::int64_t node, std::int64_t begin, std::int64_t end,
                                   const std::string& edge_key, std::int64_t row_size);
[[noreturn]] void throw_neighbor_out_of_node_time(std::int64_t neighbor, std::int64_t position,
                                                  const std::string& edge_key,
                                                  const std::string& node_type, std::int64_t size);
[[noreturn]] void throw_too_many_sampled_nodes(const std::string& node_type);
[[noreturn]] void throw_unsorted_neighborhood();
// The same, naming the edge type, the time array and the row positions.
[[noreturn]] void throw_unsorted_column(const std::string& edge_key, bool edge_times,
                                        std::int64_t first, std::int64_t last);
[[noreturn]] void throw_weight_overflow(const std::string& edge_key);

}  // namespace nexagra
