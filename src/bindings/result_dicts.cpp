/*
 * Turns the sampler's filled tables into six dicts of int64 arrays, keyed by node type name or by
 * edge key. Node tables are walked first, then edge tables, each id picking a table and its name
 * together. Plain columns are copied as they are, while destinations and batches are expanded to
 * one value per record or node.
 */
#include "bindings/result_dicts.h"

#include "bindings/conversions.h"

namespace nexagra::bindings {

namespace {

template <class Values>
py::array copy_of(const Values& values) {
  return to_int64_array(static_cast<std::int64_t>(values.size()), values.data());
}

// The destination of each of the table's records.
py::array destinations_of(const EdgeTable& table) {
  // Sized by rows, so entry i here belongs to the same record as entry i of the rows array.
  py::array_t<std::int64_t> result(static_cast<py::ssize_t>(table.rows.size()));
  table.cols.expand(result.mutable_data(), table.rows.size());
  return result;
}

// The batch of each of the table's sampled nodes.
py::array batches_of(const NodeTable& table) {
  const std::size_t count = table.nodes.size();
  py::array_t<std::int64_t> result(static_cast<py::ssize_t>(count));
  table.batches.expand(result.mutable_data(), count);
  return result;
}

}  // namespace

std::tuple<py::dict, py::dict, py::dict, py::dict, py::dict, py::dict> result_dicts(
    NeighborSampler& sampler) {
  // A name listed twice is stored once: its arrays are the same either way.
  py::dict node_counts;
  py::dict nodes;
  py::dict batches;
  auto& node_tables = sampler.node_tables();
  const auto& node_names = sampler.unique_node_types();
  for (std::size_t id = 0; id < node_names.size(); ++id) {
    NodeTable& table = node_tables[id];
    const py::str key = make_str(node_names[id]);
    nodes[key] = copy_of(table.nodes);
    // Comes after the copy, yet batches_of still reads nodes.size() below, so this call must leave
    // the size intact.
    table.nodes.copied_out();
    node_counts[key] = copy_of(table.hop_counts);
    batches[key] = batches_of(table);
  }

  py::dict edge_counts;
  py::dict rows;
  py::dict cols;
  auto& edge_tables = sampler.edge_tables();
  const auto& edge_keys = sampler.unique_edge_keys();
  for (std::size_t id = 0; id < edge_keys.size(); ++id) {
    EdgeTable& table = edge_tables[id];
    const py::str key = make_str(edge_keys[id]);
    edge_counts[key] = copy_of(table.hop_counts);
    rows[key] = copy_of(table.rows);
    table.rows.copied_out();
    cols[key] = destinations_of(table);
  }
  // All six share one type, so the compiler would not notice two swapped; callers rely on this
  // order.
  return {std::move(rows),    std::move(cols),        std::move(nodes),
          std::move(batches), std::move(node_counts), std::move(edge_counts)};
}

}  // namespace nexagra::bindings
