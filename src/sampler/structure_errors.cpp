/*
 * Words the errors for bad graphs and oversized requests, so that the code that finds them need
 * only pass the ids, positions and sizes. Some functions return the text and leave the raising to
 * the caller; the others throw it as std::runtime_error and do not return. Nothing is checked
 * here: the caller has already found the condition to be true.
 */
#include "sampler/structure_errors.h"

#include <stdexcept>

#include "sampler/local_index_map.h"

namespace nexagra {

namespace {
std::string str(std::int64_t value) { return std::to_string(value); }
}  // namespace

std::string too_many_seeds_message(std::int64_t count) {
  return "'seed_node' holds " + str(count) + " seeds; at most " +
         std::to_string(LocalIndexMap::kMaxEntries) + " are supported in one call.";
}

// Position 3, node 12, type 'user' and size 10 read: 'seed_node' entry 3 is node 12, outside
// 'node_time' of 'user' (size 10).
std::string seed_time_out_of_range_message(std::int64_t position, std::int64_t node,
                                           const std::string& node_type, std::int64_t size) {
  return "'seed_node' entry " + str(position) + " is node " + str(node) +
         ", outside 'node_time' of '" + node_type + "' (size " + str(size) + ").";
}

namespace {
std::string triple_text(const EdgeTypeTriple& edge_type) {
  return "('" + std::get<0>(edge_type) + "', '" + std::get<1>(edge_type) + "', '" +
         std::get<2>(edge_type) + "')";
}
}  // namespace

// Names both triples in full, since the key they share cannot tell them apart.
std::string colliding_edge_types_message(const EdgeTypeTriple& first, const EdgeTypeTriple& second,
                                         const std::string& key) {
  return "Edge types " + triple_text(first) + " and " + triple_text(second) +
         " have the same key '" + key +
         "' in 'edge_types'; rename a node type or relation of one of them.";
}

void throw_node_out_of_colptr(std::int64_t node, const std::string& node_type,
                              const std::string& edge_key, std::int64_t colptr_size) {
  // Node v's column runs from colptr[v] to colptr[v + 1], so size 5 allows nodes 0 to 3. Sizes 0
  // and 1 allow none, and the general text would give a negative upper bound.
  if (colptr_size < 2) {
    throw std::runtime_error("Node " + str(node) + " of type '" + node_type +
                             "' is outside 'colptr' of '" + edge_key + "' (size " +
                             str(colptr_size) + "): the edge type has no destination nodes.");
  }
  throw std::runtime_error("Node " + str(node) + " of type '" + node_type +
                           "' is outside 'colptr' of '" + edge_key + "' (size " + str(colptr_size) +
                           ", so valid nodes are 0 to " + str(colptr_size - 2) + ").");
}

// Covers a range that runs backwards as well as one outside 'row'. The end is exclusive, so it may
// equal row_size.
void throw_bad_column(std::int64_t node, std::int64_t begin, std::int64_t end,
                      const std::string& edge_key, std::int64_t row_size) {
  throw std::runtime_error("'colptr' of '" + edge_key + "' gives node " + str(node) +
                           " the invalid range [" + str(begin) + ", " + str(end) +
                           ") of 'row' (size " + str(row_size) +
                           "); 'colptr' must be non-decreasing and within 'row'.");
}

void throw_neighbor_out_of_node_time(std::int64_t neighbor, std::int64_t position,
                                     const std::string& edge_key, const std::string& node_type,
                                     std::int64_t size) {
  throw std::runtime_error("'row' of '" + edge_key + "' at position " + str(position) +
                           " holds node " + str(neighbor) + ", outside 'node_time' of '" +
                           node_type + "' (size " + str(size) + ").");
}

// The bound in the text is the map's constant, not an argument.
void throw_too_many_sampled_nodes(const std::string& node_type) {
  throw std::runtime_error("More than " + std::to_string(LocalIndexMap::kMaxEntries) +
                           " nodes of type '" + node_type + "' sampled in one call.");
}

void throw_weight_overflow(const std::string& edge_key) {
  throw std::runtime_error("The weights of a column of '" + edge_key +
                           "' add up to more than the largest float64.");
}

// `last` is one past the column's range, so first = 4 and last = 9 name positions 4 and 8.
// `edge_times` picks which time array is blamed.
void throw_unsorted_column(const std::string& edge_key, bool edge_times, std::int64_t first,
                           std::int64_t last) {
  throw std::runtime_error("Found invalid non-sorted temporal neighborhood: " +
                           std::string(edge_times ? "'edge_time'" : "the source's 'node_time'") +
                           " of '" + edge_key + "' is later at row position " + str(first) +
                           " than at " + str(last - 1) + ", in one column.");
}

// This text also begins the message of throw_unsorted_column(), so a search for it matches both.
void throw_unsorted_neighborhood() {
  throw std::runtime_error("Found invalid non-sorted temporal neighborhood");
}

}  // namespace nexagra
