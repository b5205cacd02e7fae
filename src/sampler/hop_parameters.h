#pragma once

#include <cstddef>
#include <cstdint>

namespace nexagra {

// What one edge type does in one hop: a fan-out k (fan-out mode) or a time
// window relative to the seed time (time-window mode, k is 0).
struct HopParameters {
  bool time_window = false;
  std::int64_t k = 0;
  bool has_lower = false;
  std::int64_t lower = 0;
  std::int64_t upper = 0;
};

// Supplies the per-hop parameters; called once per hop and edge type, never
// per frontier node.
class HopParameterSource {
 public:
  virtual ~HopParameterSource() = default;
  virtual HopParameters hop_parameters(std::size_t edge_key_id, std::uint64_t hop) = 0;
};

}  // namespace nexagra
