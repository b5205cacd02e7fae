/*
 * Wraps the native ParallelSampler as a Python class that is built once from a graph and then
 * called for samples. Construction checks the dicts of arrays, numbers node types and edge types
 * in the order given, and keeps the arrays alive beside the core, which reads them through plain
 * spans. A sample call turns its arguments into a BatchedRequest indexed by those same numbers,
 * runs it without the interpreter lock, and hands the result buffers to numpy. Argument errors
 * surface as ValueError before native work starts. In induced mode a second native pass finds the
 * edges among the sampled nodes.
 */
#include "bindings/parallel/parallel_sampler_binding.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "bindings/conversions.h"
#include "sampler/induced_edges.h"
#include "sampler/parallel_sampler.h"

namespace nexagra::bindings {

namespace py = pybind11;

namespace {

// Python sees this as a ValueError. The noreturn mark lets callers use it as the end of a branch,
// as the last else of choice_of does.
[[noreturn]] void bad(const std::string& message) { throw py::value_error(message); }

std::string quoted(const std::string& text) { return "'" + text + "'"; }

// The edge type key of a dict key: a key text, or a (source, relation,
// destination) tuple.
std::string edge_key_of(py::handle key) {
  // ("user", "rates", "item") becomes "user__rates__item". The result is looked up among the keys
  // that construct builds with edge_type_key, so the two must spell a triple alike. A tuple of
  // another length is left to key_text.
  if (py::isinstance<py::tuple>(key)) {
    const auto items = py::reinterpret_borrow<py::tuple>(key);
    if (items.size() == 3) {
      return key_text(items[0]) + "__" + key_text(items[1]) + "__" + key_text(items[2]);
    }
  }
  return key_text(key);
}

// A one-dimensional int64 array (anything numpy makes one of), as
// contiguous native values.
py::array_t<std::int64_t> int64_array(py::handle value, const std::string& what) {
  const py::array array = as_array(value);
  if (array.ndim() != 1) bad(what + " must be one-dimensional.");
  // The dtype is checked only when there are values: numpy makes a float64 array of an empty list,
  // and an empty list has to pass as no ids.
  if (array.size() > 0 && !is_int64_dtype(array)) bad(what + " must have dtype int64.");
  return as_native_int64(array);
}

// The float counterpart of int64_array, used for edge weights. Other dtypes are refused rather
// than converted, except on an empty array, where no value could change.
py::array_t<double> float64_array(py::handle value, const std::string& what) {
  const py::array array = as_array(value);
  if (array.ndim() != 1) bad(what + " must be one-dimensional.");
  const py::dtype dtype = array.dtype();
  if (array.size() > 0 && !(dtype.kind() == 'f' && dtype.itemsize() == 8)) {
    bad(what + " must have dtype float64.");
  }
  // The caller walks the values through a plain double pointer, so they must be contiguous,
  // aligned and in native byte order. numpy makes a copy when the input is, say, a strided view,
  // and otherwise can share the memory.
  constexpr int kFlags =
      py::array::c_style | py::array::forcecast | py::detail::npy_api::NPY_ARRAY_ALIGNED_;
  return py::array_t<double, kFlags>(array);
}

// A dict's items by the key's text, refusing unknown and repeated keys.
template <class KeyText>
std::vector<std::pair<std::string, py::object>> dict_items(
    const py::handle dict, const std::string& name, KeyText&& text,
    const std::unordered_set<std::string>& known) {
  std::vector<std::pair<std::string, py::object>> items;
  // None stands for an argument left out and gives no items, so callers loop over optional dicts
  // without a test of their own.
  if (dict.is_none()) return items;
  if (!py::isinstance<py::dict>(dict)) bad(quoted(name) + " must be a dict.");
  std::unordered_set<std::string> seen;
  for (auto item : py::reinterpret_borrow<py::dict>(dict)) {
    std::string key = text(item.first);
    // Callers index key_id and type_id with operator[], which would silently insert id 0 for a
    // missing name. Refusing unknown keys here is what makes those look-ups sound.
    if (!known.contains(key))
      bad("Invalid type " + quoted(key) + " found in " + quoted(name) + ".");
    // Python can hold two different keys with one text, such as the tuple ("a", "r", "b") and the
    // string "a__r__b". Without this test the later one would replace the earlier.
    if (!seen.insert(key).second) bad(quoted(name) + " names " + quoted(key) + " twice.");
    items.emplace_back(std::move(key), py::reinterpret_borrow<py::object>(item.second));
  }
  return items;
}

// State of one Python Sampler. A node type id is a position in node_types and an edge key id a
// position in edge_keys; the vectors marked by key, and key_src, key_dst, colptr and row, are all
// indexed by edge key id and have one entry per edge type. sample changes none of it.
struct SamplerObject {
  std::vector<std::string> node_types;
  std::vector<std::string> edge_keys;  // by edge key id
  std::unordered_set<std::string> node_type_set;
  std::unordered_set<std::string> edge_key_set;
  std::unordered_map<std::string, std::size_t> type_id;
  std::unordered_map<std::string, std::size_t> key_id;
  // Node type ids of the two ends of each edge type. The induced pass uses them to pick the node
  // arrays that belong to an edge type.
  std::vector<std::size_t> key_src;
  std::vector<std::size_t> key_dst;
  std::vector<bool> has_time_source;  // by key: edge times, or node times of the source
  std::vector<bool> has_weight;
  std::vector<Int64Span> edge_ids;  // by key; empty span: positions
  std::vector<Int64Span> colptr;
  std::vector<Int64Span> row;
  // Holds the arrays behind the spans above and those given to core. Members are destroyed in
  // reverse order, so core, declared after this, goes before the memory it reads.
  std::vector<std::shared_ptr<const void>> owners;
  std::unique_ptr<ParallelSampler> core;
};

// Returns a view of the array and stores its owner in self, so the view stays valid as long as the
// SamplerObject does. The span is taken first because the array is moved away on the next line;
// the move passes on the reference and leaves the data in place.
Int64Span keep(py::array_t<std::int64_t> array, SamplerObject& self) {
  const Int64Span span = span_of(array);
  self.owners.push_back(keep_alive(std::move(array)));
  return span;
}

// Builds the sampler in dependent steps: names get their ids first, then colptr and row are read,
// then the optional arrays, whose lengths are compared with row. A throw on the way frees the
// half-built object through its unique_ptr.
std::unique_ptr<SamplerObject> construct(const std::vector<std::string>& node_types,
                                         const std::vector<EdgeTypeTriple>& edge_types,
                                         const py::dict& colptr, const py::dict& row,
                                         const py::object& node_time, const py::object& edge_time,
                                         const py::object& edge_weight, const py::object& edge_id) {
  auto self = std::make_unique<SamplerObject>();
  for (const std::string& name : node_types) {
    if (!self->node_type_set.insert(name).second) {
      bad("'node_types' names " + quoted(name) + " twice.");
    }
    // The id is the size before the push, so the first name gets 0 and ids match positions in
    // node_types.
    self->type_id[name] = self->node_types.size();
    self->node_types.push_back(name);
  }
  for (const EdgeTypeTriple& edge_type : edge_types) {
    const std::string key = edge_type_key(edge_type);
    if (!self->edge_key_set.insert(key).second) {
      bad("'edge_types' names " + quoted(key) + " twice.");
    }
    // Both ends are checked before type_id is indexed below, since operator[] would give an
    // unknown name the id 0 and tie the edge type to the wrong node type.
    for (const std::string* end : {&std::get<0>(edge_type), &std::get<2>(edge_type)}) {
      if (!self->node_type_set.contains(*end)) {
        bad("Edge type " + quoted(key) + " has the node type " + quoted(*end) +
            ", which is not in 'node_types'.");
      }
    }
    self->key_id[key] = self->edge_keys.size();
    self->edge_keys.push_back(key);
    self->key_src.push_back(self->type_id[std::get<0>(edge_type)]);
    self->key_dst.push_back(self->type_id[std::get<2>(edge_type)]);
  }
  const std::size_t num_keys = self->edge_keys.size();
  GraphArrays arrays;
  auto by_key = [&](py::handle key) { return edge_key_of(key); };
  auto by_name = [](py::handle key) { return key_text(key); };
  // Values are gathered by key id first, because the dicts may list edge types in another order
  // than edge_types.
  std::vector<py::object> colptr_of(num_keys);
  std::vector<py::object> row_of(num_keys);
  for (auto& [key, value] : dict_items(colptr, "colptr", by_key, self->edge_key_set)) {
    colptr_of[self->key_id[key]] = value;
  }
  for (auto& [key, value] : dict_items(row, "row", by_key, self->edge_key_set)) {
    row_of[self->key_id[key]] = value;
  }
  self->colptr.resize(num_keys);
  self->row.resize(num_keys);
  for (std::size_t k = 0; k < num_keys; ++k) {
    const std::string& key = self->edge_keys[k];
    // A default-made py::object is null, which here means that the dict had no such key. An entry
    // whose value is None is not null and goes on to int64_array.
    if (!colptr_of[k]) bad("'colptr' has no entry for " + quoted(key) + ".");
    if (!row_of[k]) bad("'row' has no entry for " + quoted(key) + ".");
    self->colptr[k] = keep(int64_array(colptr_of[k], "'colptr' of " + quoted(key)), *self);
    self->row[k] = keep(int64_array(row_of[k], "'row' of " + quoted(key)), *self);
    arrays.colptr[key] = self->colptr[k];
    arrays.row[key] = self->row[k];
  }
  // Filled from node_time and then spread to the edge types by their source: if "user" has times,
  // each edge type that starts at "user" has a time source, even without an edge_time of its own.
  std::vector<bool> node_timed(self->node_types.size(), false);
  for (auto& [name, value] : dict_items(node_time, "node_time", by_name, self->node_type_set)) {
    arrays.node_time[name] = keep(int64_array(value, "'node_time' of " + quoted(name)), *self);
    node_timed[self->type_id[name]] = true;
  }
  arrays.temporal = !arrays.node_time.empty();
  self->has_time_source.assign(num_keys, false);
  self->has_weight.assign(num_keys, false);
  self->edge_ids.assign(num_keys, Int64Span{});
  for (std::size_t k = 0; k < num_keys; ++k)
    self->has_time_source[k] = node_timed[self->key_src[k]];
  // Edge attributes are read at the same positions as row, so their length must equal that of row.
  // It needs self->row filled, which is why the optional edge dicts come after the loop above.
  auto aligned = [&](const std::string& name, const std::string& key, std::int64_t size) {
    const std::int64_t rows = self->row[self->key_id[key]].size;
    if (size != rows) {
      bad(quoted(name) + " of " + quoted(key) + " holds " + std::to_string(size) +
          " values; 'row' holds " + std::to_string(rows) + ".");
    }
  };
  for (auto& [key, value] : dict_items(edge_time, "edge_time", by_key, self->edge_key_set)) {
    const Int64Span span = keep(int64_array(value, "'edge_time' of " + quoted(key)), *self);
    aligned("edge_time", key, span.size);
    arrays.edge_time[key] = span;
    self->has_time_source[self->key_id[key]] = true;
  }
  for (auto& [key, value] : dict_items(edge_id, "edge_id", by_key, self->edge_key_set)) {
    const Int64Span span = keep(int64_array(value, "'edge_id' of " + quoted(key)), *self);
    aligned("edge_id", key, span.size);
    self->edge_ids[self->key_id[key]] = span;
  }
  for (auto& [key, value] : dict_items(edge_weight, "edge_weight", by_key, self->edge_key_set)) {
    py::array_t<double> weights = float64_array(value, "'edge_weight' of " + quoted(key));
    const auto size = static_cast<std::int64_t>(weights.size());
    aligned("edge_weight", key, size);
    const double* data = weights.data();
    for (std::int64_t i = 0; i < size; ++i) {
      // Written as a negated test so that NaN, for which comparisons are false, is refused along
      // with infinities and negative values. Zero is allowed.
      if (!(std::isfinite(data[i]) && data[i] >= 0)) {
        bad("'edge_weight' of " + quoted(key) + " at position " + std::to_string(i) + " is " +
            std::to_string(data[i]) + "; weights must be finite and not negative.");
      }
    }
    // The span is made before the array is moved into owners; data still points at the same memory
    // afterwards.
    arrays.edge_weight[key] = DoubleSpan{data, size};
    self->owners.push_back(keep_alive(std::move(weights)));
    self->has_weight[self->key_id[key]] = true;
  }
  // Comes last, when the arrays have passed the checks above. Moving arrays moves only spans and
  // maps, and the memory stays with owners.
  self->core = std::make_unique<ParallelSampler>(node_types, edge_types, std::move(arrays));
  return self;
}

// Maps a strategy name to the native choice; note that "latest" is called standard there.
// weighted_ok says whether the edge type has weights, and a weighted name without them is an
// error, so a caller that wants a fallback must decide before calling.
Choice choice_of(const std::string& name, const std::string& key, bool weighted_ok) {
  Choice choice = Choice::uniform;
  if (name == "uniform") {
    choice = Choice::uniform;
  } else if (name == "latest") {
    choice = Choice::standard;
  } else if (name == "uniform_with_replacement") {
    choice = Choice::uniform_with_replacement;
  } else if (name == "weighted") {
    choice = Choice::weighted;
  } else if (name == "weighted_with_replacement") {
    choice = Choice::weighted_with_replacement;
  } else {
    bad("'strategy' of " + quoted(key) + " is " + quoted(name) +
        "; expected 'uniform', 'latest', 'uniform_with_replacement', 'weighted' or "
        "'weighted_with_replacement'.");
  }
  if ((choice == Choice::weighted || choice == Choice::weighted_with_replacement) && !weighted_ok) {
    bad("'strategy' of " + quoted(key) + " is " + quoted(name) +
        " but the sampler has no "
        "'edge_weight' for it.");
  }
  return choice;
}

// A numpy array of `shape` that takes over the values of `values`.
py::array_t<std::int64_t> owning_array(UnsetArray<std::int64_t>& values,
                                       std::vector<py::ssize_t> shape) {
  // The memory comes from a unique_ptr to an array, so it must be freed with the array form of
  // delete. The lambda captures nothing, which lets it serve as the plain function pointer a
  // capsule takes.
  const auto free_values = [](void* data) {
    std::default_delete<std::int64_t[]>{}(static_cast<std::int64_t*>(data));
  };
  // Ownership passes without a gap: held keeps the buffer while the capsule is made, so a throw
  // there frees it, and from then on the capsule does. numpy keeps a reference to owner, so the
  // buffer lives as long as the array or a view of it, and no values are copied.
  std::unique_ptr<std::int64_t[]> held = values.release();
  py::capsule owner(held.get(), free_values);
  std::int64_t* const data = held.release();  // the capsule's now
  return py::array_t<std::int64_t>(std::move(shape), data, owner);
}

// Reads an iterable of integers such as a fan-out list. Items need to be int or have __index__,
// which lets numpy integers in and keeps floats such as 2.5 out.
std::vector<std::int64_t> int_list(py::handle value, const std::string& what) {
  std::vector<std::int64_t> out;
  // A string is iterable too, so it is refused by name before the loop.
  if (py::isinstance<py::str>(value)) bad(what + " must be a list of integers.");
  for (py::handle item : py::iter(value)) {
    if (!py::isinstance<py::int_>(item) && !py::hasattr(item, "__index__")) {
      bad(what + " must be a list of integers.");
    }
    out.push_back(py::cast<std::int64_t>(item));
  }
  return out;
}

// Works in stages that rely on each other: seeds, then batches and times, then the ordered
// request, then hops and strategies, which need the hop count. After that the native call runs,
// its buffers become arrays, and the result dict is put together. The core is read through self
// and the rest lives in this frame, which must outlast the call because the request holds spans
// into it.
py::dict sample(SamplerObject& self, const py::dict& seeds, const py::object& num_neighbors,
                const py::object& seed_batch, const py::object& batch_time,
                const py::object& seed_time, const py::object& time_windows, bool disjoint,
                const py::object& strategy, const std::string& subgraph, bool edge_ids,
                const py::int_& seed, std::int64_t num_threads) {
  if (num_threads < 1 || num_threads > 1024) {
    bad("'num_threads' is " + std::to_string(num_threads) + "; it must be 1 to 1024.");
  }
  if (subgraph != "directional" && subgraph != "induced") {
    bad("'subgraph' is " + quoted(subgraph) + "; expected 'directional' or 'induced'.");
  }
  const bool induced = subgraph == "induced";
  const std::size_t num_types = self.node_types.size();
  const std::size_t num_keys = self.edge_keys.size();
  auto by_name = [](py::handle key) { return key_text(key); };
  auto by_key = [](py::handle key) { return edge_key_of(key); };

  // Seeds, per type in the order of the dict.
  struct Group {
    // Seeds of one node type as given, with batches[i] the batch of nodes[i]. batches starts empty
    // and is filled for each group before the seeds are ordered.
    std::size_t type;
    py::array_t<std::int64_t> nodes;
    std::vector<std::int64_t> batches;
  };
  std::vector<Group> groups;
  std::size_t total_seeds = 0;
  for (auto& [name, value] : dict_items(seeds, "seeds", by_name, self.node_type_set)) {
    Group group{self.type_id[name], int64_array(value, "'seeds' of " + quoted(name)), {}};
    const std::int64_t* ids = group.nodes.data();
    for (py::ssize_t i = 0; i < group.nodes.size(); ++i) {
      if (ids[i] < 0) {
        bad("'seeds' of " + quoted(name) + " at position " + std::to_string(i) + " is " +
            std::to_string(ids[i]) + "; node ids are not negative.");
      }
    }
    // Counted over all types, since without seed_batch each seed is a batch of its own and
    // numbering runs on from one type to the next.
    total_seeds += static_cast<std::size_t>(group.nodes.size());
    groups.push_back(std::move(group));
  }
  if (total_seeds > LocalIndexMap::kMaxEntries) bad("Too many seeds in one call.");

  // Batches and times.
  const bool timed = !batch_time.is_none() || !seed_time.is_none();
  if (!batch_time.is_none() && !seed_time.is_none()) {
    bad("Give 'batch_time' or 'seed_time', not both.");
  }
  // Without disjoint, all seeds share one batch, so separate batches or times would have nothing
  // to attach to.
  if (!disjoint && (timed || !seed_batch.is_none())) {
    bad("'batch_time', 'seed_time' and 'seed_batch' need disjoint=True.");
  }
  std::vector<std::int64_t> times;
  std::size_t num_batches = 1;
  if (disjoint) {
    if (!seed_batch.is_none()) {
      std::unordered_map<std::string, py::object> given;
      for (auto& [name, value] :
           dict_items(seed_batch, "seed_batch", by_name, self.node_type_set)) {
        given[name] = value;
      }
      py::array_t<std::int64_t> batch_times(0);
      // Batch ids must stay below the number of given times, or below the number of seeds when
      // there are none. The second bound keeps one stray large id from making num_batches, and the
      // vectors sized by it, huge.
      std::int64_t limit = static_cast<std::int64_t>(total_seeds);
      if (!batch_time.is_none()) {
        batch_times = int64_array(batch_time, "'batch_time'");
        limit = static_cast<std::int64_t>(batch_times.size());
      }
      std::int64_t largest = -1;
      for (Group& group : groups) {
        const std::string& name = self.node_types[group.type];
        const auto found = given.find(name);
        // When seed_batch is given it must cover each seeded type, even one with an empty seed
        // array. Entries for types without seeds are not read.
        if (found == given.end()) bad("'seed_batch' has no entry for " + quoted(name) + ".");
        const py::array_t<std::int64_t> b =
            int64_array(found->second, "'seed_batch' of " + quoted(name));
        if (b.size() != group.nodes.size()) {
          bad("'seed_batch' of " + quoted(name) + " and 'seeds' of " + quoted(name) +
              " size mismatch.");
        }
        for (py::ssize_t i = 0; i < b.size(); ++i) {
          const std::int64_t value = b.data()[i];
          if (value < 0 || value >= limit) {
            bad("'seed_batch' of " + quoted(name) + " at position " + std::to_string(i) + " is " +
                std::to_string(value) + ", outside the batches 0 to " + std::to_string(limit - 1) +
                (batch_time.is_none() ? " (fewer than the seeds)." : " of 'batch_time'."));
          }
          largest = std::max(largest, value);
          group.batches.push_back(value);
        }
      }
      // Without batch_time the count follows the largest id: batches 0, 2, 2 give three batches,
      // with batch 1 left empty. No seeds leave largest at -1 and give 0. With batch_time the
      // count is its length, even if the last batches have no seed.
      num_batches = batch_time.is_none() ? static_cast<std::size_t>(largest + 1)
                                         : static_cast<std::size_t>(limit);
    } else {
      // Two "user" seeds and three "item" seeds get batches 0, 1 and 2, 3, 4, for five batches in
      // all. The order is that of the seeds dict, and batch_time must follow it.
      std::int64_t next = 0;
      for (Group& group : groups) {
        for (py::ssize_t i = 0; i < group.nodes.size(); ++i) group.batches.push_back(next++);
      }
      num_batches = total_seeds;
      if (!batch_time.is_none()) {
        const py::array_t<std::int64_t> b = int64_array(batch_time, "'batch_time'");
        if (static_cast<std::size_t>(b.size()) != total_seeds) {
          bad("'batch_time' holds " + std::to_string(b.size()) + " times for " +
              std::to_string(total_seeds) + " batches (one per seed without 'seed_batch').");
        }
      }
    }
    if (!batch_time.is_none()) {
      const py::array_t<std::int64_t> b = int64_array(batch_time, "'batch_time'");
      // Copied into times, which outlives the call, because the converted array goes away at the
      // end of this block.
      times.assign(b.data(), b.data() + b.size());
    } else if (!seed_time.is_none()) {
      std::unordered_map<std::string, py::object> given;
      for (auto& [name, value] : dict_items(seed_time, "seed_time", by_name, self.node_type_set)) {
        given[name] = value;
      }
      times.assign(num_batches, 0);
      // Tells a batch whose time was set to 0 from one not set yet. A batch that no seed belongs
      // to keeps the time 0.
      std::vector<bool> set(num_batches, false);
      for (Group& group : groups) {
        const std::string& name = self.node_types[group.type];
        const auto found = given.find(name);
        if (found == given.end()) bad("'seed_time' has no entry for " + quoted(name) + ".");
        const py::array_t<std::int64_t> t =
            int64_array(found->second, "'seed_time' of " + quoted(name));
        if (t.size() != group.nodes.size()) {
          bad("'seed_time' of " + quoted(name) + " and 'seeds' of " + quoted(name) +
              " size mismatch.");
        }
        for (py::ssize_t i = 0; i < t.size(); ++i) {
          const auto b = static_cast<std::size_t>(group.batches[static_cast<std::size_t>(i)]);
          // Seeds of one batch may repeat its time but not differ from it, across types as well:
          // times and set are shared by all groups.
          if (set[b] && times[b] != t.data()[i]) {
            bad("'seed_time' gives batch " + std::to_string(b) +
                " two different times; the seeds of one batch share one time.");
          }
          times[b] = t.data()[i];
          set[b] = true;
        }
      }
    }
  } else {
    // All seeds go to batch 0, so the pass below removes duplicates over the whole of a type.
    for (Group& group : groups)
      group.batches.assign(static_cast<std::size_t>(group.nodes.size()), 0);
  }

  // Each type's seeds ordered by batch, each (batch, node) once; seed_index
  // says where every given seed went.
  BatchedRequest request;
  std::vector<std::vector<std::int64_t>> kept_nodes(groups.size());
  std::vector<std::vector<std::int64_t>> kept_batches(groups.size());
  std::vector<py::array_t<std::int64_t>> seed_index;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    Group& group = groups[g];
    const auto count = static_cast<std::size_t>(group.nodes.size());
    std::vector<std::size_t> order(count);
    for (std::size_t i = 0; i < count; ++i) order[i] = i;
    if (!std::is_sorted(group.batches.begin(), group.batches.end())) {
      // Sorts positions rather than seeds, so that out[i] can still be written at the place the
      // caller gave. Being stable, it keeps the given order within a batch, and so the first of
      // equal seeds is the one kept. Input already in order needs no sort.
      std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return group.batches[a] < group.batches[b];
      });
    }
    py::array_t<std::int64_t> index(static_cast<py::ssize_t>(count));
    std::int64_t* out = index.mutable_data();
    kept_nodes[g].reserve(count);
    kept_batches[g].reserve(count);
    std::unordered_map<std::int64_t, std::int64_t> in_batch;
    // Walks runs of equal batch. Nodes 7, 7, 7 in batches 1, 0, 1 are visited as 1, 0, 2: batch 0
    // keeps a 7 at index 0, batch 1 keeps one at index 1 and its second 7 finds that entry.
    // seed_index becomes 1, 0, 1.
    for (std::size_t first = 0; first < count;) {
      const std::int64_t b = group.batches[order[first]];
      std::size_t last = first + 1;
      while (last < count && group.batches[order[last]] == b) ++last;
      // A batch of one seed (the usual case) needs no look-up.
      if (last - first > 1) in_batch.clear();
      for (std::size_t j = first; j < last; ++j) {
        const std::size_t i = order[j];
        const std::int64_t node = group.nodes.data()[i];
        auto fresh = static_cast<std::int64_t>(kept_nodes[g].size());
        // emplace leaves an existing entry alone and returns its index, which is below the current
        // size. So fresh equals the size exactly when the node is new to this batch, and the next
        // test needs no second flag.
        if (last - first > 1) fresh = in_batch.emplace(node, fresh).first->second;
        if (fresh == static_cast<std::int64_t>(kept_nodes[g].size())) {
          kept_nodes[g].push_back(node);
          kept_batches[g].push_back(b);
        }
        out[i] = fresh;
      }
      first = last;
    }
    seed_index.push_back(std::move(index));
    // The spans borrow from kept_nodes and kept_batches. They are taken once the inner vectors are
    // complete, and the outer ones were sized up front, so nothing moves the data before the call
    // ends.
    request.seeds.push_back(SeedGroup{
        group.type,
        Int64Span{kept_nodes[g].data(), static_cast<std::int64_t>(kept_nodes[g].size())},
        Int64Span{kept_batches[g].data(), static_cast<std::int64_t>(kept_batches[g].size())}});
  }
  request.num_batches = num_batches;
  request.batch_time = Int64Span{times.data(), static_cast<std::int64_t>(times.size())};

  // Hops: per edge type a fan-out list, or a window list.
  std::vector<std::vector<std::int64_t>> fan_outs(num_keys);
  // Marks edge types that take their hops from a fan-out list. It serves to detect an edge type
  // named in both num_neighbors and time_windows.
  std::vector<bool> listed(num_keys, false);
  if (py::isinstance<py::dict>(num_neighbors)) {
    for (auto& [key, value] :
         dict_items(num_neighbors, "num_neighbors", by_key, self.edge_key_set)) {
      const std::size_t k = self.key_id[key];
      fan_outs[k] = int_list(value, "'num_neighbors' of " + quoted(key));
      listed[k] = true;
    }
  } else {
    // One list applies to each edge type, but time_windows may still take single edge types out of
    // it below.
    const std::vector<std::int64_t> all = int_list(num_neighbors, "'num_neighbors'");
    for (std::size_t k = 0; k < num_keys; ++k) {
      fan_outs[k] = all;
      listed[k] = true;
    }
  }
  struct Window {
    // lower has a meaning only when has_lower is true; for None it holds a filler 0.
    bool has_lower;
    std::int64_t lower;
    std::int64_t upper;
  };
  std::vector<std::vector<Window>> windows(num_keys);
  std::vector<bool> windowed(num_keys, false);
  for (auto& [key, value] : dict_items(time_windows, "time_windows", by_key, self.edge_key_set)) {
    const std::size_t k = self.key_id[key];
    // An overlap is an error only when num_neighbors is a dict and so named the edge type
    // explicitly. With one list for all, the windows win and the fan-outs are cleared.
    if (py::isinstance<py::dict>(num_neighbors) && listed[k]) {
      bad("'time_windows' and 'num_neighbors' may not contain the same edge type. " + quoted(key) +
          " appears in both.");
    }
    listed[k] = false;
    fan_outs[k].clear();
    windowed[k] = true;
    if (!timed) bad("'time_windows' of " + quoted(key) + " needs 'batch_time' or 'seed_time'.");
    // A window compares times, so it needs both a time for the batch, checked just above, and
    // times on the edges or on their source nodes.
    if (!self.has_time_source[k]) {
      bad("'time_windows' contains " + quoted(key) +
          " but it has no 'edge_time' and its source type no 'node_time'.");
    }
    for (py::handle row : py::iter(value)) {
      if (!py::isinstance<py::sequence>(row) || py::len(row) != 2) {
        bad("'time_windows' of " + quoted(key) + " must hold (lower or None, upper) pairs.");
      }
      const auto pair = py::reinterpret_borrow<py::sequence>(row);
      const py::object lower = pair[0];
      windows[k].push_back(Window{!lower.is_none(),
                                  lower.is_none() ? 0 : py::cast<std::int64_t>(lower),
                                  py::cast<std::int64_t>(pair[1])});
    }
  }
  std::uint64_t num_hops = 0;
  for (std::size_t k = 0; k < num_keys; ++k) {
    // The longest list of either kind sets the number of hops for the whole call: fan-outs 10, 5
    // for one edge type and three windows for another give 3.
    num_hops = std::max<std::uint64_t>(num_hops, std::max(fan_outs[k].size(), windows[k].size()));
  }
  // Strategies: one name, or per edge type a name or a list per hop.
  std::vector<std::vector<Choice>> choices(num_keys);
  auto choices_from = [&](py::handle value, std::size_t k) {
    const std::string& key = self.edge_keys[k];
    std::vector<Choice> list;
    // A string is tested first because it is iterable: taken as a list, "latest" would be read as
    // one strategy per letter.
    if (py::isinstance<py::str>(value)) {
      list.assign(num_hops, choice_of(key_text(value), key, self.has_weight[k]));
    } else {
      for (py::handle item : py::iter(value))
        list.push_back(choice_of(key_text(item), key, self.has_weight[k]));
      // A list may be longer than the hops, in which case the rest is checked by choice_of but not
      // used. A shorter one would be read past its end when request.hops is filled.
      if (list.size() < num_hops)
        bad("'strategy' of " + quoted(key) + " has fewer entries than hops.");
    }
    return list;
  };
  if (py::isinstance<py::dict>(strategy)) {
    // Edge types that the dict does not name stay uniform. A name in the dict is explicit, so
    // there a weighted one without weights is an error and not a fallback.
    for (std::size_t k = 0; k < num_keys; ++k) choices[k].assign(num_hops, Choice::uniform);
    for (auto& [key, value] : dict_items(strategy, "strategy", by_key, self.edge_key_set)) {
      choices[self.key_id[key]] = choices_from(value, self.key_id[key]);
    }
  } else {
    for (std::size_t k = 0; k < num_keys; ++k) {
      const std::string name = key_text(strategy);
      const bool weighted = name == "weighted" || name == "weighted_with_replacement";
      // One weighted name for all: the edge types without weights stay uniform.
      choices[k].assign(num_hops, weighted && !self.has_weight[k]
                                      ? Choice::uniform
                                      : choice_of(name, self.edge_keys[k], self.has_weight[k]));
    }
  }
  request.num_hops = num_hops;
  // A flat table with the hops of one edge type side by side: with 3 hops, hop 0 of edge type 1 is
  // entry 3. Entries start at their defaults, which stay in place for hops past the end of a short
  // fan-out list.
  request.hops.assign(num_keys * num_hops, HopParameters{});
  for (std::size_t k = 0; k < num_keys; ++k) {
    for (std::uint64_t h = 0; h < num_hops; ++h) {
      HopParameters& params = request.hops[k * num_hops + h];
      params.choice = choices[k][h];
      if (windowed[k]) {
        if (h >= windows[k].size()) continue;  // no window: nothing taken
        params.time_window = true;
        params.has_lower = windows[k][h].has_lower;
        params.lower = windows[k][h].lower;
        params.upper = windows[k][h].upper;
      } else if (h < fan_outs[k].size()) {
        params.k = fan_outs[k][h];
      }
    }
  }
  // Takes the seed modulo 2 to the 64th, so Python integers of any size or sign work: -1 gives the
  // largest 64-bit value. That value is also what the function returns on failure, so only
  // PyErr_Occurred tells the two apart.
  request.seed = PyLong_AsUnsignedLongLongMask(seed.ptr());
  if (PyErr_Occurred() != nullptr) throw py::error_already_set();
  request.record_positions = edge_ids;
  // An empty span in id_maps means that the edge type has no ids of its own and reports positions.
  if (edge_ids) request.id_maps = self.edge_ids;
  request.with_batches = disjoint;
  request.num_threads = static_cast<std::size_t>(num_threads);

  // The native work, without the interpreter lock.
  auto call = std::make_unique<ParallelCall>(*self.core, request);
  bool finished = false;
  // Ctrl-C (or a signal handler's error) stops the call.
  const std::function<bool()> poll_signals = [] {
    // run is called without the interpreter lock, so the lock has to be taken again before Python
    // is asked for signals. On a signal error this returns false and leaves the Python error set,
    // to be thrown once run has come back. Python keeps that error per thread, so the poll has to
    // happen on the thread that called sample.
    const py::gil_scoped_acquire held;
    return PyErr_CheckSignals() == 0;
  };
  ParallelCall::Outputs outputs;
  std::vector<std::size_t> node_totals(num_types);
  std::vector<std::size_t> edge_totals(num_keys);
  {
    py::gil_scoped_release released;
    try {
      finished = call->run(poll_signals, std::chrono::milliseconds(20));
    } catch (const std::runtime_error& error) {
      const py::gil_scoped_acquire held;
      // pybind11 would turn a runtime_error into a RuntimeError; callers get the ValueError that
      // other bad input gives. Other exception types pass through unchanged.
      throw py::value_error(error.what());
    }
    if (finished) {
      outputs = std::move(call->outputs());
      for (std::size_t t = 0; t < num_types; ++t) node_totals[t] = call->node_count(t);
      for (std::size_t k = 0; k < num_keys; ++k) edge_totals[k] = call->edge_count(k);
    }
  }
  // Stands outside the block above because it fetches the error left by poll_signals, and that
  // needs the interpreter lock.
  if (!finished) throw py::error_already_set();

  py::dict node_dict;
  py::dict batch_dict;
  py::dict node_counts;
  std::vector<py::array_t<std::int64_t>> node_arrays;
  std::vector<py::array_t<std::int64_t>> batch_arrays;
  for (std::size_t t = 0; t < num_types; ++t) {
    const auto count = static_cast<py::ssize_t>(node_totals[t]);
    node_arrays.push_back(owning_array(outputs.nodes[t], {count}));
    if (disjoint) batch_arrays.push_back(owning_array(outputs.batches[t], {count}));
    // A reference into call, so it has to be read before call.reset() below.
    const auto& counts = call->node_hop_counts(t);
    node_counts[make_str(self.node_types[t])] =
        to_int64_array(static_cast<std::int64_t>(counts.size()), counts.data());
  }
  // Per key the rows, then the columns, in one (2, count) array: "row" and
  // "col" are its two halves, which callers may take as an edge index whole.
  std::vector<py::array_t<std::int64_t>> pair_arrays;
  std::vector<py::array_t<std::int64_t>> id_arrays;
  py::dict edge_counts;
  for (std::size_t k = 0; k < num_keys; ++k) {
    const auto count = static_cast<py::ssize_t>(edge_totals[k]);
    // Takes over the buffer of rows followed by columns as two rows of count values, without a
    // copy.
    pair_arrays.push_back(owning_array(outputs.pairs[k], {py::ssize_t{2}, count}));
    if (edge_ids) id_arrays.push_back(owning_array(outputs.ids[k], {count}));
    const auto& counts = call->edge_hop_counts(k);
    edge_counts[make_str(self.edge_keys[k])] =
        to_int64_array(static_cast<std::int64_t>(counts.size()), counts.data());
  }
  {
    py::gil_scoped_release released;
    call.reset();  // the workers go back to the pool
  }

  py::dict result;
  py::dict rows;
  py::dict cols;
  py::dict ids;
  if (induced) {
    // Every edge of the graph among the sampled nodes, per batch when
    // disjoint, in place of the sampled edges.
    std::vector<InducedEdges> found(num_keys);
    {
      py::gil_scoped_release released;
      std::vector<InducedInput> inputs(num_keys);
      for (std::size_t k = 0; k < num_keys; ++k) {
        const std::size_t s = self.key_src[k];
        const std::size_t d = self.key_dst[k];
        // The spans point into the arrays made above, which stay alive in node_arrays and
        // batch_arrays. Empty batch spans stand for a sample that is not split into batches.
        inputs[k] = InducedInput{
            self.colptr[k],          self.row[k],
            span_of(node_arrays[s]), disjoint ? span_of(batch_arrays[s]) : Int64Span{},
            span_of(node_arrays[d]), disjoint ? span_of(batch_arrays[d]) : Int64Span{},
        };
      }
      induced_edges(inputs, found, static_cast<std::size_t>(num_threads));
    }
    for (std::size_t k = 0; k < num_keys; ++k) {
      const py::str key = make_str(self.edge_keys[k]);
      const InducedEdges& edges = found[k];
      rows[key] = to_int64_array(static_cast<std::int64_t>(edges.rows.size()), edges.rows.data());
      cols[key] = to_int64_array(static_cast<std::int64_t>(edges.cols.size()), edges.cols.data());
      if (edge_ids) {
        std::vector<std::int64_t> mapped(edges.positions.size());
        const Int64Span map = self.edge_ids[k];
        for (std::size_t i = 0; i < mapped.size(); ++i) {
          // Positions count along the edge type's row array. If edge_id was given as 10, 11, 12,
          // positions 2, 0 become ids 12, 10; otherwise the positions are the ids.
          mapped[i] = map.size > 0 ? map.data[edges.positions[i]] : edges.positions[i];
        }
        ids[key] = to_int64_array(static_cast<std::int64_t>(mapped.size()), mapped.data());
      }
    }
  } else {
    for (std::size_t k = 0; k < num_keys; ++k) {
      const py::str key = make_str(self.edge_keys[k]);
      const py::array_t<std::int64_t>& pairs = pair_arrays[k];
      // Indexing a two-dimensional numpy array with one integer gives a view, so row and col share
      // the memory of pairs and keep it alive.
      rows[key] = pairs[py::int_(0)];
      cols[key] = pairs[py::int_(1)];
      if (edge_ids) ids[key] = id_arrays[k];
    }
  }
  py::dict seed_dict;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    // Has entries only for the types named in seeds, while the node and batch dicts list each node
    // type, with empty arrays where nothing was sampled.
    seed_dict[make_str(self.node_types[groups[g].type])] = seed_index[g];
  }
  for (std::size_t t = 0; t < num_types; ++t) {
    const py::str name = make_str(self.node_types[t]);
    node_dict[name] = node_arrays[t];
    if (disjoint) batch_dict[name] = batch_arrays[t];
  }
  result["row"] = rows;
  result["col"] = cols;
  result["edge_id"] = edge_ids ? py::object(ids) : py::object(py::none());
  result["node"] = node_dict;
  result["batch"] = disjoint ? py::object(batch_dict) : py::object(py::none());
  result["seed_index"] = seed_dict;
  result["num_sampled_nodes"] = node_counts;
  // The counts per hop belong to the sampled edges. Induced edges replace those and come from no
  // particular hop, so there is nothing to report.
  result["num_sampled_edges"] = induced ? py::object(py::none()) : py::object(edge_counts);
  return result;
}

}  // namespace

// Adds the class to the module. The names and defaults here are the Python interface, and the
// arguments after kw_only can be given by name only. A None default reaches dict_items as an empty
// dict would. The two properties return new Python lists, so changing one does not touch the
// sampler.
void register_parallel_sampler(py::module_& module) {
  py::class_<SamplerObject>(module, "Sampler")
      .def(py::init(&construct), py::arg("node_types"), py::arg("edge_types"), py::arg("colptr"),
           py::arg("row"), py::kw_only(), py::arg("node_time") = py::none(),
           py::arg("edge_time") = py::none(), py::arg("edge_weight") = py::none(),
           py::arg("edge_id") = py::none())
      .def("sample", &sample, py::arg("seeds"), py::arg("num_neighbors"), py::kw_only(),
           py::arg("seed_batch") = py::none(), py::arg("batch_time") = py::none(),
           py::arg("seed_time") = py::none(), py::arg("time_windows") = py::none(),
           py::arg("disjoint") = true, py::arg("strategy") = py::str("uniform"),
           py::arg("subgraph") = "directional", py::arg("edge_ids") = false,
           py::arg("seed") = py::int_(0), py::arg("num_threads") = 1)
      .def_property_readonly("node_types",
                             [](const SamplerObject& self) { return self.node_types; })
      .def_property_readonly("edge_type_keys",
                             [](const SamplerObject& self) { return self.edge_keys; });
}

// Lets other bindings reach the worker pool of a sampler given as a Python object; any other
// object gives nullptr, which callers must test for. The pointer is borrowed, so the object has to
// stay alive while it is used. core is set before construct returns, so it needs no test.
HelperPool* sampler_helpers(py::handle object) {
  if (!py::isinstance<SamplerObject>(object)) return nullptr;
  return &object.cast<SamplerObject&>().core->helpers();
}

}  // namespace nexagra::bindings
