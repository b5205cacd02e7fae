// A bench's yardstick: the bare memory reads and draws of a homogeneous
// random fan-out call, with every read fetched ahead, and nothing else (no
// relabelling, no result). Its time per edge is the floor of what the hop
// loop can reach on the same graph.

#include "bindings/parallel/floor_loop.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <array>
#include <vector>

#include "bindings/conversions.h"
#include "sampler/floyd_picks.h"
#include "sampler/keyed_draws.h"
#include "sampler/picked_offset_set.h"
#include "sampler/prefetch.h"

namespace nexagra::bindings {

namespace py = pybind11;

namespace {

std::int64_t floor_loop(const py::array& colptr_array, const py::array& row_array,
                        const py::array& seed_array, const std::vector<std::int64_t>& fan_outs,
                        std::uint64_t seed) {
  const py::array_t<std::int64_t> colptr_native = as_native_int64(colptr_array);
  const py::array_t<std::int64_t> row_native = as_native_int64(row_array);
  const py::array_t<std::int64_t> seeds = as_native_int64(seed_array);
  const std::int64_t* const colptr = colptr_native.data();
  const std::int64_t* const row = row_native.data();
  const auto nodes = static_cast<std::int64_t>(colptr_native.size()) - 1;
  std::vector<std::int64_t> frontier(seeds.data(), seeds.data() + seeds.size());
  for (const std::int64_t v : frontier) {
    if (v < 0 || v >= nodes) throw py::value_error("seed outside 'colptr'");
  }
  std::int64_t edges = 0;
  const py::gil_scoped_release released;
  PickedOffsetSet picked;
  const KeyedStream key(seed);
  constexpr std::size_t kAhead = 16;
  constexpr std::size_t kPlan = 8;
  constexpr std::size_t kMaxPicks = 64;
  std::array<std::array<const std::int64_t*, kMaxPicks>, kAhead> ring{};
  std::array<std::size_t, kAhead> ring_count{};
  std::vector<std::int64_t> next;
  for (std::size_t hop = 0; hop < fan_outs.size(); ++hop) {
    const std::int64_t k = fan_outs[hop];
    const KeyedStream pass = key.with(hop).with(0);
    next.clear();
    next.reserve(frontier.size() * static_cast<std::size_t>(k > 0 ? k : 1));
    const std::size_t count = frontier.size();
    auto plan = [&](std::size_t j) {
      const std::int64_t v = frontier[j];
      const std::int64_t begin = colptr[v];
      const std::int64_t n = colptr[v + 1] - begin;
      std::size_t made = 0;
      auto& slots = ring[j % kAhead];
      if (k > 0 && k < n && k <= static_cast<std::int64_t>(kMaxPicks)) {
        KeyedStream draws = pass.with(j).with(static_cast<std::uint64_t>(v));
        floyd_keyed_picks(draws, picked, static_cast<std::uint64_t>(n),
                          static_cast<std::uint64_t>(k), [&](std::uint64_t offset) {
                            prefetch(row + begin + static_cast<std::int64_t>(offset));
                            slots[made++] = row + begin + static_cast<std::int64_t>(offset);
                          });
      } else {
        const std::int64_t take = std::min<std::int64_t>(n, static_cast<std::int64_t>(kMaxPicks));
        for (std::int64_t i = 0; i < take; ++i) slots[made++] = row + begin + i;
        if (take > 0) prefetch(row + begin);
      }
      ring_count[j % kAhead] = made;
    };
    for (std::size_t j = 0; j < std::min(count, kAhead); ++j) prefetch(colptr + frontier[j]);
    for (std::size_t j = 0; j < std::min(count, kPlan); ++j) plan(j);
    for (std::size_t j = 0; j < count; ++j) {
      if (j + kAhead < count) prefetch(colptr + frontier[j + kAhead]);
      if (j + kPlan < count) plan(j + kPlan);
      const auto& slots = ring[j % kAhead];
      for (std::size_t i = 0; i < ring_count[j % kAhead]; ++i) next.push_back(*slots[i]);
    }
    edges += static_cast<std::int64_t>(next.size());
    frontier.swap(next);
  }
  return edges;
}

}  // namespace

void register_floor_loop(py::module_& module) {
  module.def("_floor_loop", &floor_loop, py::arg("colptr"), py::arg("row"), py::arg("seeds"),
             py::arg("fan_outs"), py::arg("seed"),
             "Bench yardstick: the reads and keyed draws of a homogeneous random fan-out "
             "call, prefetched, without relabelling or results. Returns the edges read.");
}

}  // namespace nexagra::bindings
