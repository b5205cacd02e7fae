#pragma once

#include <pybind11/pybind11.h>

#include "sampler/neighbor_sampler.h"

namespace nexagra::bindings {

// The `self` of a bound method: the instance's sampler, or null when the
// instance was made without a successful __init__ (for example through
// __new__ alone). Binding `NeighborSampler&` directly would hand such a call
// uninitialised storage.
struct SamplerHandle {
  NeighborSampler* sampler = nullptr;
};

}  // namespace nexagra::bindings

namespace pybind11::detail {

template <>
struct type_caster<nexagra::bindings::SamplerHandle> {
  PYBIND11_TYPE_CASTER(nexagra::bindings::SamplerHandle, const_name<nexagra::NeighborSampler>());

  bool load(handle src, bool /*convert*/) {
    const type_info* info = get_type_info(typeid(nexagra::NeighborSampler));
    if (info == nullptr || !isinstance(src, reinterpret_cast<PyObject*>(info->type))) return false;
    auto* inst = reinterpret_cast<instance*>(src.ptr());
    value_and_holder v_h = inst->get_value_and_holder(info, false);
    value.sampler =
        (v_h && v_h.holder_constructed()) ? v_h.value_ptr<nexagra::NeighborSampler>() : nullptr;
    return true;
  }

  static handle cast(const nexagra::bindings::SamplerHandle&, return_value_policy, handle) {
    return none().release();
  }
};

}  // namespace pybind11::detail
