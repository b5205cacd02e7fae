/*
 * Joins each destination node's adjacency column with a sorted index of the source nodes to find
 * the edges between sampled nodes. Every input is worked on by one thread, which writes only the
 * output slot of the same index, so no locking is needed. Errors are held until the threads have
 * joined.
 */
#include "sampler/induced_edges.h"

#include <algorithm>
#include <exception>
#include <string>
#include <thread>

#include "sampler/structure_errors.h"

namespace nexagra {

namespace {

// The order leaves out local, so a probe that knows only batch and node still finds its entry, and
// local then gives the index to report.
struct Key {
  std::int64_t batch;
  std::int64_t node;
  std::int64_t local;
  bool operator<(const Key& other) const {
    return batch != other.batch ? batch < other.batch : node < other.node;
  }
};

void one_edge_type(const InducedInput& in, InducedEdges& out) {
  std::vector<Key> sources(static_cast<std::size_t>(in.src_nodes.size));
  for (std::int64_t i = 0; i < in.src_nodes.size; ++i) {
    sources[static_cast<std::size_t>(i)] =
        Key{in.src_batches.size > 0 ? in.src_batches[i] : 0, in.src_nodes[i], i};
  }
  std::sort(sources.begin(), sources.end());
  const std::int64_t nodes = in.colptr.size > 0 ? in.colptr.size - 1 : 0;
  for (std::int64_t c = 0; c < in.dst_nodes.size; ++c) {
    const std::int64_t v = in.dst_nodes[c];
    const std::int64_t batch = in.dst_batches.size > 0 ? in.dst_batches[c] : 0;
    // Keeps colptr[v + 1] readable: a colptr of size 3 describes nodes 0 and 1.
    if (v < 0 || v >= nodes) {
      throw std::runtime_error("Sampled node " + std::to_string(v) + " is outside 'colptr' (size " +
                               std::to_string(in.colptr.size) + ") of an edge type it ends.");
    }
    const std::int64_t begin = in.colptr[v];
    const std::int64_t end = in.colptr[v + 1];
    if (begin < 0 || begin > end || end > in.row.size) {
      throw std::runtime_error("'colptr' gives node " + std::to_string(v) + " the invalid range [" +
                               std::to_string(begin) + ", " + std::to_string(end) + ").");
    }
    for (std::int64_t p = begin; p < end; ++p) {
      const Key probe{batch, in.row[p], 0};
      const auto found = std::lower_bound(sources.begin(), sources.end(), probe);
      // lower_bound gives the first key not less than the probe, which may belong to another node
      // or batch, hence the equality test.
      if (found == sources.end() || found->batch != batch || found->node != probe.node) continue;
      out.rows.push_back(found->local);
      out.cols.push_back(c);
      out.positions.push_back(p);
    }
  }
}

}  // namespace

void induced_edges(const std::vector<InducedInput>& inputs, std::vector<InducedEdges>& out,
                   std::size_t num_threads) {
  out.assign(inputs.size(), InducedEdges{});
  const std::size_t threads =
      std::clamp<std::size_t>(num_threads, 1, std::max<std::size_t>(inputs.size(), 1));
  std::vector<std::exception_ptr> errors(threads);
  auto work = [&](std::size_t t) {
    try {
      // Strided share: with 5 inputs and 2 threads, worker 0 takes 0, 2, 4 and worker 1 takes 1,
      // 3.
      for (std::size_t k = t; k < inputs.size(); k += threads) one_edge_type(inputs[k], out[k]);
    } catch (...) {
      // An exception leaving a thread's function would end the process, so it is carried to the
      // caller; the worker's remaining inputs are skipped.
      errors[t] = std::current_exception();
    }
  };
  std::vector<std::thread> pool;
  for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(work, t);
  work(0);
  for (std::thread& thread : pool) thread.join();
  for (const std::exception_ptr& error : errors) {
    if (error) std::rethrow_exception(error);
  }
}

}  // namespace nexagra
