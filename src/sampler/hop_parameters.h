#pragma once

#include <cstddef>
#include <cstdint>

namespace nexagra {

// How k candidates are chosen. Without times the candidates are the whole
// column; with times those not later than the seed time (or in the window).
enum class Choice : std::uint8_t {
  standard,  // without times k uniformly without replacement, with times the k latest
  uniform,   // k uniformly without replacement, also with times
  uniform_with_replacement,
  weighted,  // k without replacement, each draw in proportion to the remaining weights
  weighted_with_replacement,
};

// What one edge type does in one hop: a fan-out k (fan-out mode) or a time
// window relative to the seed time (time-window mode, k is 0).
struct HopParameters {
  bool time_window = false;
  std::int64_t k = 0;
  bool has_lower = false;
  std::int64_t lower = 0;
  std::int64_t upper = 0;
  Choice choice = Choice::standard;
};

// Supplies the per-hop parameters; called once per hop and edge type, never
// per frontier node.
class HopParameterSource {
 public:
  virtual ~HopParameterSource() = default;
  virtual HopParameters hop_parameters(std::size_t edge_key_id, std::uint64_t hop) = 0;
};

}  // namespace nexagra
