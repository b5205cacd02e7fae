/*
 * Checks row-copy jobs given as numpy arrays, reduces them to raw pointers and sizes, and runs the
 * copies without the interpreter lock. Both entry points go through check_call, which validates
 * each triple, then looks for shared memory across the whole call, and only then builds the
 * pointer view. take_rows blocks until the copy ends, while start_take_rows hands the same view to
 * a background gather and returns a function that waits for it. The pointers stay good because the
 * checked arrays are held beside them until the gather is over.
 */
#include "bindings/parallel/row_gather_binding.h"

#include <pybind11/numpy.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bindings/conversions.h"
#include "bindings/parallel/parallel_sampler_binding.h"
#include "sampler/row_gather.h"

namespace nexagra::bindings {

namespace py = pybind11;

namespace {

// Threads kept for the gathers of the whole process.
HelperPool& gather_pool() {
  // Built by the first gather that asks for it, which C++ makes safe even when two threads arrive
  // together; blocking and background gathers share it.
  static HelperPool pool;
  return pool;
}

// Writes a shape the way Python prints a tuple, for error messages: (4, 2) for two dimensions, and
// (4,) with the trailing comma for one.
std::string shape_text(const py::array& array) {
  std::string text = "(";
  for (py::ssize_t d = 0; d < array.ndim(); ++d) {
    if (d > 0) text += ", ";
    text += std::to_string(array.shape(d));
  }
  return text + (array.ndim() == 1 ? ",)" : ")");
}

// Half-open span of addresses: end is one past the last byte, so an empty array has begin equal to
// end.
struct Range {
  std::uintptr_t begin;
  std::uintptr_t end;
  std::string what;
};

// Data pointer plus nbytes spans a source or output exactly only because check_job has already
// insisted on C-contiguous arrays; a strided view could reach further.
Range range_of(const py::array& array, std::string what) {
  const auto begin = reinterpret_cast<std::uintptr_t>(array.data());
  return Range{begin, begin + static_cast<std::uintptr_t>(array.nbytes()), std::move(what)};
}

// A job's arrays, checked, kept alive while the gather runs without the
// interpreter lock.
struct CheckedJob {
  py::array source;
  py::array_t<std::int64_t> index;
  // Tells None from an index with no entries, since a default-constructed index is also an empty
  // array. None copies every source row, an empty index copies none.
  bool has_index = false;
  py::array out;
};

// Validates one triple and returns references that own its arrays. Type and layout come first and
// row counts last, because the expected count depends on whether an index is given. Each message
// starts with the job's position, such as jobs[2].
CheckedJob check_job(py::handle item, std::size_t j) {
  const std::string where = "jobs[" + std::to_string(j) + "]";
  // A str is a sequence too, so a three-character one would pass the length test if it were not
  // excluded by name.
  if (!py::isinstance<py::sequence>(item) || py::isinstance<py::str>(item) || py::len(item) != 3) {
    throw py::type_error(where + " must be a (source, index or None, out) triple.");
  }
  const auto triple = py::reinterpret_borrow<py::sequence>(item);
  const py::object source_object = triple[0];
  const py::object index_object = triple[1];
  const py::object out_object = triple[2];
  if (!py::isinstance<py::array>(source_object)) {
    throw py::type_error(where + ": the source must be a numpy array.");
  }
  if (!py::isinstance<py::array>(out_object)) {
    throw py::type_error(where + ": the output must be a numpy array.");
  }
  CheckedJob job;
  job.source = py::reinterpret_borrow<py::array>(source_object);
  job.out = py::reinterpret_borrow<py::array>(out_object);
  const py::array& source = job.source;
  const py::array& out = job.out;
  // Copying object pointers byte for byte would duplicate references without raising their
  // reference counts.
  if (source.dtype().attr("hasobject").cast<bool>()) {
    throw py::type_error(where +
                         ": the source holds Python objects; only plain values are "
                         "copied.");
  }
  // The bytes are moved without conversion, so both sides must agree on the whole dtype, byte
  // order included.
  if (!source.dtype().equal(out.dtype())) {
    throw py::type_error(where + ": the output has dtype " +
                         py::str(out.dtype()).cast<std::string>() + ", the source " +
                         py::str(source.dtype()).cast<std::string>() + ".");
  }
  if (source.ndim() < 1) throw py::value_error(where + ": the source has no rows (0-D).");
  if (out.ndim() != source.ndim()) {
    throw py::value_error(where + ": the output has shape " + shape_text(out) + ", the source " +
                          shape_text(source) + "; their rows must match.");
  }
  // Dimension 0 is skipped: it counts rows, which an index may make differ between source and
  // output.
  for (py::ssize_t d = 1; d < source.ndim(); ++d) {
    if (out.shape(d) != source.shape(d)) {
      throw py::value_error(where + ": the output has shape " + shape_text(out) + ", the source " +
                            shape_text(source) + "; their rows must match.");
    }
  }
  // With contiguous arrays row i starts at i times the row size, so a pointer and one byte count
  // describe all rows.
  if ((source.flags() & py::array::c_style) == 0) {
    throw py::value_error(where + ": the source must be C-contiguous.");
  }
  if ((out.flags() & py::array::c_style) == 0) {
    throw py::value_error(where + ": the output must be C-contiguous.");
  }
  if (!out.writeable()) throw py::value_error(where + ": the output is read-only.");
  py::ssize_t rows = source.shape(0);
  if (!index_object.is_none()) {
    if (!py::isinstance<py::array>(index_object)) {
      throw py::type_error(where + ": the index must be a numpy array or None.");
    }
    const auto index = py::reinterpret_borrow<py::array>(index_object);
    if (index.ndim() != 1) throw py::value_error(where + ": the index must be one-dimensional.");
    // An empty index passes with any dtype, because numpy gives an empty list float64 by default
    // and there are no values to misread.
    if (index.size() > 0 && !is_int64_dtype(index)) {
      throw py::type_error(where + ": the index must have dtype int64, not " +
                           py::str(index.dtype()).cast<std::string>() + ".");
    }
    job.index = as_native_int64(index);
    job.has_index = true;
    // The index length replaces the source's row count: five indices into a three-row source need
    // an output of five rows.
    rows = job.index.size();
  }
  if (out.shape(0) != rows) {
    throw py::value_error(where + ": the output has " + std::to_string(out.shape(0)) +
                          " rows for " + std::to_string(rows) +
                          (job.has_index ? " indices." : " source rows."));
  }
  return job;
}

// Outputs that share bytes with any array of the call would make the result
// depend on the order of the copies.
void check_overlaps(const std::vector<CheckedJob>& jobs) {
  std::vector<Range> inputs;
  std::vector<Range> outputs;
  for (std::size_t j = 0; j < jobs.size(); ++j) {
    const std::string where = "jobs[" + std::to_string(j) + "]";
    inputs.push_back(range_of(jobs[j].source, where + " source"));
    if (jobs[j].has_index) inputs.push_back(range_of(jobs[j].index, where + " index"));
    outputs.push_back(range_of(jobs[j].out, where + " output"));
  }
  auto overlap = [](const Range& a, const Range& b) {
    // The first two tests drop empty arrays, which own no bytes: [4, 4) would otherwise seem to
    // overlap [0, 8). Ranges that merely touch, such as [0, 8) and [8, 16), do not overlap.
    return a.begin < a.end && b.begin < b.end && a.begin < b.end && b.begin < a.end;
  };
  for (std::size_t o = 0; o < outputs.size(); ++o) {
    for (const Range& other : inputs) {
      if (overlap(outputs[o], other)) {
        throw py::value_error(outputs[o].what + " shares memory with " + other.what + ".");
      }
    }
    // Starting at o + 1 compares each pair of outputs once and never an output with itself. Inputs
    // are not compared with each other, so jobs may share a source or an index.
    for (std::size_t p = o + 1; p < outputs.size(); ++p) {
      if (overlap(outputs[o], outputs[p])) {
        throw py::value_error(outputs[o].what + " shares memory with " + outputs[p].what + ".");
      }
    }
  }
}

// The checked jobs of a call, the gather's view of them and the sampler
// whose threads are asked first (kept alive with its pool).
struct Gather {
  std::vector<CheckedJob> checked;
  std::vector<RowGatherJob> jobs;
  py::object sampler;
  HelperPool* first = nullptr;
};

// Needs the interpreter lock, as it handles Python objects throughout. All failures are thrown
// before any copy starts, so a bad job late in the list leaves the earlier outputs untouched.
Gather check_call(const py::sequence& jobs_in, std::int64_t num_threads,
                  const py::object& sampler) {
  if (num_threads < 1 || num_threads > 1024) {
    throw py::value_error("'num_threads' is " + std::to_string(num_threads) +
                          "; it must be 1 to 1024.");
  }
  HelperPool* first = nullptr;
  if (!sampler.is_none()) {
    first = sampler_helpers(sampler);
    if (first == nullptr) {
      throw py::type_error(
          "'sampler' must be a nexagra_parallel.Sampler or None, not " +
          py::str(py::type::handle_of(sampler).attr("__name__")).cast<std::string>() + ".");
    }
  }
  if (py::isinstance<py::str>(jobs_in)) {
    throw py::type_error("'jobs' must be a sequence of (source, index or None, out) triples.");
  }
  Gather gather;
  gather.sampler = sampler;
  gather.first = first;
  const std::size_t count = py::len(jobs_in);
  gather.checked.reserve(count);
  for (std::size_t j = 0; j < count; ++j) gather.checked.push_back(check_job(jobs_in[j], j));
  check_overlaps(gather.checked);
  gather.jobs.reserve(count);
  for (CheckedJob& job : gather.checked) {
    const py::array& source = job.source;
    // Bytes in one row: the item size times every dimension but the first. A float32 source of
    // shape (10, 4, 2) gives 4 * 4 * 2 = 32, and a one-dimensional source just its item size.
    auto row_bytes = static_cast<std::size_t>(source.itemsize());
    for (py::ssize_t d = 1; d < source.ndim(); ++d)
      row_bytes *= static_cast<std::size_t>(source.shape(d));
    // These pointers lead into array buffers owned by gather.checked. Moving that vector later
    // moves only the references, not the buffers, so the pointers remain valid.
    gather.jobs.push_back(RowGatherJob{
        static_cast<const std::byte*>(source.data()),
        static_cast<std::int64_t>(source.shape(0)),
        job.has_index ? job.index.data() : nullptr,
        static_cast<std::int64_t>(job.out.shape(0)),
        static_cast<std::byte*>(job.out.mutable_data()),
        row_bytes,
    });
  }
  return gather;
}

// Does nothing without an error. Otherwise the message reads like "jobs[0]: index 7 at position 2
// is out of range for the 5 rows of the source."
void raise_error(const std::optional<RowGatherError>& error,
                 const std::vector<RowGatherJob>& jobs) {
  if (!error) return;
  throw py::index_error("jobs[" + std::to_string(error->job) + "]: index " +
                        std::to_string(error->value) + " at position " +
                        std::to_string(error->position) + " is out of range for the " +
                        std::to_string(jobs[error->job].source_rows) + " rows of the source.");
}

void take_rows(const py::sequence& jobs_in, std::int64_t num_threads, const py::object& sampler) {
  const Gather gather = check_call(jobs_in, num_threads, sampler);
  std::optional<RowGatherError> error;
  {
    // The inner block takes the lock back before the error is raised and before gather drops its
    // array references, even if the gather throws.
    const py::gil_scoped_release released;
    error = gather_rows(gather.jobs, static_cast<std::size_t>(num_threads), gather_pool(),
                        gather.first);
  }
  raise_error(error, gather.jobs);
}

// A gather started by start_take_rows, running while Python goes on. It
// holds the arrays of its jobs until it is done.
class RowsTaking {
 public:
  // The jobs are copied into jobs_ first because the originals are moved into the background
  // gather, and wait() still needs their row counts for its message. The gather starts in the
  // body, once the members that keep its memory alive are in place.
  RowsTaking(Gather gather, std::int64_t num_threads)
      : arrays_(std::move(gather.checked)),
        jobs_(gather.jobs),
        sampler_(std::move(gather.sampler)) {
    running_ = std::make_unique<BackgroundRowGather>(
        std::move(gather.jobs), static_cast<std::size_t>(num_threads), gather_pool(), gather.first);
  }
  RowsTaking(const RowsTaking&) = delete;
  RowsTaking& operator=(const RowsTaking&) = delete;
  // A gather never waited for is waited for here (the interpreter lock held:
  // it ends on its own, needing nothing of Python), before its arrays go.
  ~RowsTaking() { running_.reset(); }

  void wait() {
    std::optional<RowGatherError> error;
    {
      // Other Python threads can run while this one waits; the lock is held again before
      // raise_error.
      const py::gil_scoped_release released;
      error = running_->wait();
    }
    raise_error(error, jobs_);
  }

 private:
  std::vector<CheckedJob> arrays_;
  std::vector<RowGatherJob> jobs_;  // for the errors
  py::object sampler_;              // its pool may run the gather
  std::unique_ptr<BackgroundRowGather> running_;
};

// The gather's wait(), as a function: it holds the gather, which ends (and
// is waited for) when the function goes.
py::cpp_function start_take_rows(const py::sequence& jobs_in, std::int64_t num_threads,
                                 const py::object& sampler) {
  // Invalid jobs raise here, from start_take_rows itself; only an out-of-range index is left for
  // wait() to report.
  auto taking =
      std::make_shared<RowsTaking>(check_call(jobs_in, num_threads, sampler), num_threads);
  return py::cpp_function([taking] { taking->wait(); });
}

}  // namespace

void register_row_gather(py::module_& module) {
  module.def("take_rows", &take_rows, py::arg("jobs"), py::kw_only(), py::arg("num_threads") = 1,
             py::arg("sampler") = py::none(),
             "For each (source, index, out) of 'jobs': out[i] = source[index[i]] (index None: "
             "out = source), numpy arrays of one dtype, C-contiguous, rows along the first "
             "axis, byte for byte, on up to 'num_threads' threads without the interpreter "
             "lock. An index outside the source raises IndexError and writes no output. "
             "'sampler' (a nexagra_parallel.Sampler) lends its threads when no call of it "
             "runs: right after one of its calls they are still awake.");
  module.def("start_take_rows", &start_take_rows, py::arg("jobs"), py::kw_only(),
             py::arg("num_threads") = 1, py::arg("sampler") = py::none(),
             "take_rows started on num_threads - 1 threads of its own, without the "
             "interpreter lock: returns at once (after checking the jobs as take_rows "
             "does) a function wait(), which joins the calling thread in and returns when "
             "the rows are written, raising take_rows' IndexError (then no output is "
             "written); every call of it says the same. The arrays of the jobs must not be "
             "read or written until then. Dropping wait() waits.");
}

}  // namespace nexagra::bindings
