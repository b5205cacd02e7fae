#pragma once

#include <string>
#include <tuple>

namespace nexagra {

// (source node type, relation, destination node type)
using EdgeTypeTriple = std::tuple<std::string, std::string, std::string>;

inline std::string edge_type_key(const EdgeTypeTriple& edge_type) {
  return std::get<0>(edge_type) + "__" + std::get<1>(edge_type) + "__" + std::get<2>(edge_type);
}

}  // namespace nexagra
