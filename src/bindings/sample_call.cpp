#include "bindings/sample_call.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

#include "bindings/check_array.h"
#include "bindings/conversions.h"
#include "bindings/result_dicts.h"
#include "sampler/hop_parameters.h"

namespace nexagra::bindings {

namespace {

constexpr const char* kAlreadyRunning =
    "NeighborSampler.sample is already running on this sampler; calls on one sampler "
    "must not overlap.";

constexpr const char* kWaitCycle =
    "NeighborSampler.sample is running on this sampler in another thread, which waits for "
    "a call this thread is making; calls on one sampler must not overlap.";

// The gate this thread is waiting at, or null. Every gate the thread holds
// points here, so that a thread about to wait can follow the chain of
// waits; everything involved is read and written with the interpreter lock
// held.
thread_local const CallGate* waiting_at = nullptr;

// Whether waiting at `gate` would wait, through the threads inside and the
// gates they wait at, for a call this thread holds.
bool closes_cycle(const CallGate& gate) {
  const CallGate* at = &gate;
  for (int step = 0; at != nullptr && step < 1024; ++step) {
    if (at->held_by_this_thread()) return true;
    const auto* note = static_cast<const CallGate* const*>(at->owner_note());
    at = note != nullptr ? *note : nullptr;
  }
  return false;
}

// Holds the sampler's gate for one call. A call from another thread waits,
// with the interpreter lock released, for the running call to end; a
// re-entry from the thread inside the call (a callback, a finalizer) is
// refused, and so is a wait that would close a cycle of waiting threads.
// While it waits it still answers Ctrl-C. In a process forked while a call
// ran, the first call takes the gate over (after_fork()).
class GateHold {
 public:
  explicit GateHold(CallGate& gate) : gate_(gate) {
    for (;;) {
      const CallGate::Entry entry = gate_.try_enter(&waiting_at);
      if (entry != CallGate::Entry::busy) {
        after_fork_ = entry == CallGate::Entry::entered_after_fork;
        break;
      }
      if (gate_.held_by_this_thread()) throw std::runtime_error(kAlreadyRunning);
      if (closes_cycle(gate_)) throw std::runtime_error(kWaitCycle);
      waiting_at = &gate_;
      // Not a scoped release: reacquiring the lock may end the thread when the
      // interpreter is finalizing, which must not happen inside a destructor.
      PyThreadState* const state = PyEval_SaveThread();
      gate_.wait_open(std::chrono::milliseconds(20));
      PyEval_RestoreThread(state);
      waiting_at = nullptr;
      if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
  }
  ~GateHold() { gate_.leave(); }
  GateHold(const GateHold&) = delete;
  GateHold& operator=(const GateHold&) = delete;

  // Whether the gate was closed by a call that a fork left behind: the call
  // tables are then as that call left them.
  bool after_fork() const { return after_fork_; }

 private:
  CallGate& gate_;
  bool after_fork_ = false;
};

// Empties the sampler's call tables on every way out; after a call that ran
// out of memory it frees their capacity too.
class CallScope {
 public:
  explicit CallScope(NeighborSampler& sampler) : sampler_(sampler) { sampler_.begin_call(); }
  ~CallScope() { sampler_.end_call(out_of_memory_); }
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

  void ran_out_of_memory() { out_of_memory_ = true; }

 private:
  NeighborSampler& sampler_;
  bool out_of_memory_ = false;
};

// Raises a pending KeyboardInterrupt (or whatever a signal handler raises).
void poll_signals() {
  if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

// Entry `hop` of a fan-out array; hops past its end take no neighbours.
std::int64_t fan_out_entry(const py::array& fan_out, std::uint64_t hop, const std::string& key) {
  // The dict was checked when the call started; a callback may have changed it since.
  check_array(fan_out, "Type '" + key + "' in num_neighbors", 1, true);
  if (hop >= static_cast<std::uint64_t>(fan_out.size())) return 0;
  std::int64_t value = 0;
  const auto offset = static_cast<py::ssize_t>(hop) * fan_out.strides(0);
  std::memcpy(&value, static_cast<const char*>(fan_out.data()) + offset, sizeof(value));
  const char order = fan_out.dtype().byteorder();
  constexpr char kForeign = (std::endian::native == std::endian::little) ? '>' : '<';
  if (order == kForeign)
    value = static_cast<std::int64_t>(__builtin_bswap64(static_cast<std::uint64_t>(value)));
  return value;
}

// Reads each hop's fan-out or window from the caller's dicts, once per hop
// and edge type.
class PythonHopParameters final : public HopParameterSource {
 public:
  PythonHopParameters(const py::dict& num_neighbors, const py::dict& sampling_time_offsets,
                      const std::vector<py::str>& keys, const std::vector<std::string>& key_texts)
      : num_neighbors_(num_neighbors),
        sampling_time_offsets_(sampling_time_offsets),
        keys_(keys),
        key_texts_(key_texts) {}

  HopParameters hop_parameters(std::size_t edge_key_id, std::uint64_t hop) override {
    const py::str& key = keys_[edge_key_id];
    HopParameters params;
    if (num_neighbors_.contains(key)) {
      params.k = fan_out_entry(as_array(num_neighbors_[key]), hop, key_texts_[edge_key_id]);
      return params;
    }
    params.time_window = true;
    const py::object window = sampling_time_offsets_[key];
    const py::object row = window[py::int_(hop)];
    const py::object lower = row[py::int_(0)];
    if (!lower.is_none()) {
      params.has_lower = true;
      params.lower = py::cast<std::int64_t>(lower);
    }
    const py::object upper = row[py::int_(1)];
    params.upper = py::cast<std::int64_t>(upper);
    return params;
  }

 private:
  const py::dict& num_neighbors_;
  const py::dict& sampling_time_offsets_;
  const std::vector<py::str>& keys_;
  const std::vector<std::string>& key_texts_;
};

// `text` as valid UTF-8: bytes that are not are shown as \xNN escapes, so a
// message quoting caller bytes can always become a Python str.
std::string printable(const std::string& text) {
  PyObject* decoded =
      PyUnicode_DecodeUTF8(text.data(), static_cast<py::ssize_t>(text.size()), "backslashreplace");
  if (decoded == nullptr) throw py::error_already_set();
  const auto holder = py::reinterpret_steal<py::object>(decoded);
  py::ssize_t size = 0;
  const char* bytes = PyUnicode_AsUTF8AndSize(decoded, &size);
  if (bytes == nullptr) throw py::error_already_set();
  return std::string(bytes, static_cast<std::size_t>(size));
}

std::uint64_t first_dimension(const py::array& array) {
  return array.ndim() == 0 ? 1 : static_cast<std::uint64_t>(array.shape(0));
}

// Gives every edge type its mode and returns the number of hops.
std::uint64_t plan_hops(const NeighborSampler& sampler, const py::dict& num_neighbors,
                        const py::dict& sampling_time_offsets, const std::vector<py::str>& keys) {
  std::uint64_t num_hops = 0;
  const auto& edge_types = sampler.edge_types();
  const auto& edge_keys = sampler.edge_type_keys();
  for (std::size_t position = 0; position < edge_types.size(); ++position) {
    const std::string& e = edge_keys[position];
    const py::str& key = keys[sampler.edge_key_id(position)];
    if (num_neighbors.contains(key)) {
      if (sampling_time_offsets.contains(key)) {
        throw std::runtime_error(
            "'sampling_time_offsets' and 'num_neighbors' may not contain the same edge type. '" +
            e + "' appears in both.");
      }
      const py::array fan_out = as_array(num_neighbors[key]);
      num_hops = std::max(num_hops, static_cast<std::uint64_t>(fan_out.size()));
      continue;
    }
    const py::array window = as_array(sampling_time_offsets[key]);
    num_hops = std::max(num_hops, first_dimension(window));
    const std::string& src = std::get<0>(edge_types[position]);
    const std::int64_t src_id = sampler.node_type_id(src);
    if (src_id < 0 || !sampler.has_node_time(static_cast<std::size_t>(src_id))) {
      throw std::runtime_error("'sampling_time_offsets' contains '" + e + "' but " + src +
                               " is not included in 'node_time'.");
    }
    const py::array again = as_array(sampling_time_offsets[key]);
    if (again.ndim() < 2 || again.shape(1) != 2) {
      throw std::runtime_error("'sampling_time_offsets' at '" + e +
                               "' does not have shape (N, 2).");
    }
  }
  return num_hops;
}

}  // namespace

namespace {

SampleResult run_call(NeighborSampler& sampler, const py::dict& num_neighbors,
                      const py::dict& sampling_time_offsets, const std::string& entity_table,
                      const py::array& seed_node, const py::array& seed_time) {
  const AllowedKeys edge_keys = [&sampler](const std::string& text) {
    return sampler.edge_key_id_of(text) >= 0;
  };
  check_array_dict(num_neighbors, "num_neighbors", edge_keys, 1, true);
  check_array_dict(sampling_time_offsets, "sampling_time_offsets", edge_keys, 2, false);
  check_array(seed_node, "seed_node", 1, true);
  check_array(seed_time, "seed_time", 1, true);
  const std::int64_t entity = sampler.node_type_id(entity_table);
  if (entity < 0) {
    throw std::runtime_error("Invalid entity table '" + printable(entity_table) + "'.");
  }
  if (sampler.temporal() && seed_time.size() > 0 && seed_node.size() != seed_time.size()) {
    throw std::runtime_error("'seed_node' and 'seed_time' size mismatch.");
  }

  std::vector<py::str> keys;
  keys.reserve(sampler.unique_edge_keys().size());
  for (const std::string& key : sampler.unique_edge_keys()) keys.push_back(make_str(key));

  SampleRequest request;
  request.entity_type = static_cast<std::size_t>(entity);
  request.num_hops = plan_hops(sampler, num_neighbors, sampling_time_offsets, keys);
  request.poll_interrupt = poll_signals;

  const py::array_t<std::int64_t> seeds = as_native_int64(seed_node);
  request.seed_node = span_of(seeds);
  py::array_t<std::int64_t> times(0);
  if (sampler.temporal() && seed_time.size() > 0) times = as_native_int64(seed_time);
  request.seed_time = span_of(times);

  PythonHopParameters parameters(num_neighbors, sampling_time_offsets, keys,
                                 sampler.unique_edge_keys());
  sampler.run(request, parameters);
  return result_dicts(sampler);
}

}  // namespace

SampleResult sample(SamplerHandle self, const py::dict& num_neighbors,
                    const py::dict& sampling_time_offsets, const std::string& entity_table,
                    const py::array& seed_node, const py::array& seed_time) {
  NeighborSampler* const sampler = self.sampler;
  if (sampler == nullptr) {
    throw std::runtime_error(
        "This NeighborSampler holds no graph: its __init__ was never run successfully.");
  }
  const GateHold hold(sampler->call_gate());
  if (hold.after_fork()) sampler->end_call(true);  // empties and frees the tables
  CallScope scope(*sampler);
  try {
    return run_call(*sampler, num_neighbors, sampling_time_offsets, entity_table, seed_node,
                    seed_time);
  } catch (const std::bad_alloc&) {
    scope.ran_out_of_memory();
    throw;
  } catch (const py::error_already_set& error) {
    if (error.matches(PyExc_MemoryError)) scope.ran_out_of_memory();
    throw;
  } catch (const std::runtime_error&) {
    // The binding library's "Could not allocate ... object!" leaves the
    // interpreter's MemoryError pending.
    if (PyErr_Occurred() != nullptr && PyErr_ExceptionMatches(PyExc_MemoryError) != 0) {
      scope.ran_out_of_memory();
    }
    throw;
  }
}

}  // namespace nexagra::bindings
