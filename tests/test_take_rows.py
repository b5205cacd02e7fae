"""nexagra_parallel.take_rows against numpy's take: every dtype and row width, one job or
many in one call, on one thread and on several; what it refuses, with the job named. The
same for start_take_rows, which gathers while the caller goes on, until it waits."""

import threading

import nexagra_parallel
import numpy as np
import pytest

RNG = np.random.default_rng(0)


def started(jobs, num_threads=1, sampler=None):
    """start_take_rows, waited for at once."""
    nexagra_parallel.start_take_rows(jobs, num_threads=num_threads, sampler=sampler)()


TAKES = [nexagra_parallel.take_rows, started]


def taken(jobs, num_threads, take=nexagra_parallel.take_rows):
    outs = [np.empty((len(s) if i is None else i.size, *s.shape[1:]), s.dtype) for s, i in jobs]
    take([(s, i, o) for (s, i), o in zip(jobs, outs, strict=True)], num_threads=num_threads)
    return outs


@pytest.mark.parametrize("take", TAKES)
@pytest.mark.parametrize("num_threads", [1, 3, 8])
@pytest.mark.parametrize(
    "dtype, row_shape",
    [
        (np.int64, ()),
        (np.float32, (8,)),
        (np.int16, (3,)),  # 6-byte rows
        (np.bool_, ()),
        (np.float64, (5, 7)),  # wide rows, 3-D
        (np.uint8, (0,)),  # empty rows
    ],
)
def test_rows_are_numpys_take(take, num_threads, dtype, row_shape):
    rows = 50_000
    source = (RNG.random((rows, *row_shape)) * 100).astype(dtype)
    index = RNG.integers(0, rows, 120_000)  # enough rows to be shared out over threads
    (out,) = taken([(source, index)], num_threads, take)
    assert out.dtype == source.dtype and np.array_equal(out, np.take(source, index, axis=0))


@pytest.mark.parametrize("take", TAKES)
@pytest.mark.parametrize("num_threads", [1, 8])
def test_many_jobs_in_one_call(take, num_threads):
    x = RNG.standard_normal((70_000, 4)).astype(np.float32)
    t = RNG.integers(0, 1 << 40, 70_000)
    index = RNG.integers(0, 70_000, 90_000)
    row, col = RNG.integers(0, 9, 100_000), RNG.integers(0, 9, 100_000)
    edge_index = np.empty((2, row.size), np.int64)
    out_x, out_t = np.empty((index.size, 4), np.float32), np.empty(index.size, np.int64)
    empty = np.empty((0, 4), np.float32)
    jobs = [
        (x, index, out_x),
        (t, index, out_t),
        (row, None, edge_index[0]),
        (col, None, edge_index[1]),
        (x, np.empty(0, np.int64), empty),
    ]
    take(jobs, num_threads=num_threads)
    assert np.array_equal(out_x, x[index]) and np.array_equal(out_t, t[index])
    assert np.array_equal(edge_index, np.stack([row, col]))


def test_memory_maps_are_read_in_place(tmp_path):
    memmap = np.memmap(tmp_path / "rows.bin", dtype=np.float32, mode="w+", shape=(1000, 3))
    memmap[:] = np.arange(3000, dtype=np.float32).reshape(1000, 3)
    index = RNG.integers(0, 1000, 500)
    (out,) = taken([(memmap, index)], 2)
    assert np.array_equal(out, np.asarray(memmap)[index])


@pytest.mark.parametrize("take", TAKES)
def test_the_first_bad_index_is_named(take):
    source = np.arange(10, dtype=np.int64)
    good = np.arange(200_000, dtype=np.int64) % 10
    bad = good.copy()
    bad[150_000] = 10
    bad[190_000] = -1
    jobs = [
        (source, good, np.full(good.size, -7, np.int64)),
        (source, bad, np.full(bad.size, -7, np.int64)),
    ]
    for threads in (1, 8):
        with pytest.raises(IndexError, match=r"jobs\[1\]: index 10 at position 150000 .* 10 rows"):
            take(jobs, num_threads=threads)
        # Nothing is written, not even the good job's rows.
        assert all((out == -7).all() for _, _, out in jobs)
    with pytest.raises(IndexError, match=r"jobs\[0\]: index -3 at position 0"):
        take([(np.empty((4, 0)), np.array([-3]), np.empty((1, 0)))])


# Jobs reading one index are checked together; the error still names the first bad job.
SHARED = np.arange(100_000, dtype=np.int64) % 20
OTHER = np.arange(100_000, dtype=np.int64) % 20


@pytest.mark.parametrize("take", TAKES)
@pytest.mark.parametrize(
    "jobs, message",
    [
        # the index fits the first source (20 rows), not the second (15)
        ([(20, SHARED), (15, SHARED)], r"jobs\[1\]: index 15 at position 15 "),
        # between two jobs of one index, a job of another index that fits
        ([(20, SHARED), (20, OTHER), (15, SHARED)], r"jobs\[2\]: index 15 at position 15 "),
        # an earlier job of another index fails too: it is named
        ([(20, SHARED), (12, OTHER), (15, SHARED)], r"jobs\[1\]: index 12 at position 12 "),
        # a later job of the index fails earlier in the index than the first one
        ([(18, SHARED), (20, OTHER), (3, SHARED)], r"jobs\[0\]: index 18 at position 18 "),
    ],
)
def test_jobs_of_one_index_name_the_first_bad_job(take, jobs, message):
    calls = [
        (np.arange(rows, dtype=np.int64), index, np.full(index.size, -7, np.int64))
        for rows, index in jobs
    ]
    for threads in (1, 8):
        with pytest.raises(IndexError, match=message):
            take(calls, num_threads=threads)
        assert all((out == -7).all() for _, _, out in calls)


def test_jobs_of_one_index_each_take_their_rows():
    index = RNG.integers(0, 1000, 50_000)
    sources = [RNG.standard_normal((1000, width)).astype(np.float32) for width in (1, 3, 8)]
    sources.append(np.arange(1000, dtype=np.int16))
    for threads in (1, 8):
        outs = taken([(s, index) for s in sources] + [(sources[0], None)], threads)
        for source, out in zip(sources, outs, strict=False):
            np.testing.assert_array_equal(out, source[index])
        np.testing.assert_array_equal(outs[-1], sources[0])


SOURCE = np.arange(12, dtype=np.float32).reshape(6, 2)
INDEX = np.array([0, 5, 2])


def out_of(shape=(3, 2), dtype=np.float32):
    return np.empty(shape, dtype)


def read_only():
    out = out_of()
    out.flags.writeable = False
    return out


@pytest.mark.parametrize(
    "job, error, match",
    [
        ((SOURCE, INDEX), TypeError, r"jobs\[0\] must be a \(source, index or None, out\)"),
        (([[1.0, 2.0]], INDEX, out_of()), TypeError, r"jobs\[0\]: the source must be a numpy"),
        ((SOURCE, INDEX, [[0.0] * 2] * 3), TypeError, "the output must be a numpy array"),
        ((SOURCE, INDEX, out_of(dtype=np.float64)), TypeError, "output has dtype float64"),
        ((SOURCE, INDEX, out_of((3, 3))), ValueError, r"shape \(3, 3\), the source \(6, 2\)"),
        ((SOURCE, INDEX, out_of((4, 2))), ValueError, "has 4 rows for 3 indices"),
        ((SOURCE, None, out_of((3, 2))), ValueError, "has 3 rows for 6 source rows"),
        ((SOURCE.T, np.array([0]), out_of((1, 6))), ValueError, "source must be C-contiguous"),
        ((SOURCE, INDEX, np.empty((2, 3), np.float32).T), ValueError, "output must be C-cont"),
        ((SOURCE, INDEX, read_only()), ValueError, "output is read-only"),
        ((SOURCE, INDEX.astype(np.int32), out_of()), TypeError, "index must have dtype int64"),
        ((SOURCE, INDEX.reshape(3, 1), out_of()), ValueError, "index must be one-dimensional"),
        ((SOURCE, [0, 5, 2], out_of()), TypeError, "index must be a numpy array or None"),
        ((np.array(1.0), None, np.array(1.0)), ValueError, r"source has no rows \(0-D\)"),
        (
            (np.array([None, 1], dtype=object), None, np.empty(2, dtype=object)),
            TypeError,
            "holds Python objects",
        ),
        ((SOURCE, INDEX, SOURCE[:3]), ValueError, r"output shares memory with jobs\[0\] source"),
    ],
)
def test_bad_jobs_are_refused(job, error, match):
    with pytest.raises(error, match=match):
        nexagra_parallel.take_rows([job])
    # start_take_rows refuses them at once, before it starts.
    with pytest.raises(error, match=match):
        nexagra_parallel.start_take_rows([job])


@pytest.mark.parametrize("take", [nexagra_parallel.take_rows, nexagra_parallel.start_take_rows])
def test_outputs_that_overlap_and_bad_thread_counts_are_refused(take):
    out = np.empty((4, 2), np.float32)
    jobs = [(SOURCE, INDEX, out[:3]), (SOURCE, INDEX, out[1:])]
    with pytest.raises(ValueError, match=r"jobs\[0\] output shares memory with jobs\[1\] output"):
        take(jobs)
    for threads in (0, 1025):
        with pytest.raises(ValueError, match="'num_threads' is"):
            take([], num_threads=threads)
    with pytest.raises(TypeError, match="'jobs' must be a sequence"):
        take("jobs")


@pytest.mark.parametrize("take", TAKES)
def test_calls_from_many_threads_at_once(take):
    """Calls that find the threads of another call busy start threads of their own."""
    source = RNG.standard_normal((100_000, 4)).astype(np.float32)
    indices = [RNG.integers(0, source.shape[0], 150_000) for _ in range(6)]
    outs = [np.empty((i.size, 4), np.float32) for i in indices]

    def gather(k):
        for _ in range(5):
            take([(source, indices[k], outs[k])], num_threads=4)

    threads = [threading.Thread(target=gather, args=(k,)) for k in range(len(indices))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert all(np.array_equal(o, source[i]) for o, i in zip(outs, indices, strict=True))


def test_a_started_gather_runs_while_the_caller_goes_on():
    """The rows are all there once wait() returns, whatever the caller did meanwhile
    (including dropping its own references to the arrays, which the gather holds), and
    every later wait() says the same; a gather never waited for is done when it goes."""
    source = RNG.standard_normal((200_000, 8)).astype(np.float32)
    index = RNG.integers(0, source.shape[0], 300_000)
    out = np.empty((index.size, 8), np.float32)
    wait = nexagra_parallel.start_take_rows([(source.copy(), index.copy(), out)], num_threads=8)
    busy = [np.ones(1000).sum() for _ in range(100)]  # Python work while it runs
    wait()
    wait()
    assert busy and np.array_equal(out, source[index])

    dropped = np.empty_like(out)
    wait = nexagra_parallel.start_take_rows([(source, index, dropped)], num_threads=8)
    del wait
    assert np.array_equal(dropped, source[index])

    bad = index.copy()
    bad[-1] = source.shape[0]
    failing = np.full_like(out, -7)
    wait = nexagra_parallel.start_take_rows([(source, bad, failing)], num_threads=8)
    for _ in range(2):
        with pytest.raises(IndexError, match=r"jobs\[0\]: index 200000 at position 299999"):
            wait()
    assert (failing == -7).all()


def ring_sampler(nodes=5000, degree=6):
    """A nexagra_parallel.Sampler over a ring where node v has the next `degree` nodes as
    neighbours."""
    colptr = np.arange(0, nodes * degree + 1, degree, dtype=np.int64)
    row = (np.arange(nodes * degree) // degree + np.tile(np.arange(1, degree + 1), nodes)) % nodes
    return nexagra_parallel.Sampler(
        ["n"], [("n", "e", "n")], {"n__e__n": colptr}, {"n__e__n": row.astype(np.int64)}
    )


def sample_ring(sampler, seeds):
    return sampler.sample({"n": seeds}, {"n__e__n": [5, 5]}, seed=3, num_threads=4, disjoint=True)


@pytest.mark.parametrize("take", TAKES)
def test_a_samplers_threads_gather_rows(take):
    """Rows gathered on the pool of a sampler, right after its call, while other threads
    call it (its pool then busy) and with the sampler dropped meanwhile, are numpy's take;
    the sampler's results stay what they are without gathers."""
    sampler = ring_sampler()
    seeds = RNG.integers(0, 5000, 300)
    expected = sample_ring(sampler, seeds)["node"]["n"]
    source = RNG.standard_normal((5000, 8)).astype(np.float32)
    index = RNG.integers(0, 5000, 200_000)
    seen = []

    def call_it():
        for _ in range(20):
            seen.append(np.array_equal(sample_ring(sampler, seeds)["node"]["n"], expected))

    others = [threading.Thread(target=call_it) for _ in range(2)]
    for thread in others:
        thread.start()
    for _ in range(20):
        sample_ring(sampler, seeds)
        out = np.empty((index.size, 8), np.float32)
        take([(source, index, out)], num_threads=8, sampler=sampler)
        assert np.array_equal(out, source[index])
    for thread in others:
        thread.join()
    assert len(seen) == 40 and all(seen)

    lent = ring_sampler()
    sample_ring(lent, seeds)
    out = np.empty((index.size, 8), np.float32)
    wait = nexagra_parallel.start_take_rows([(source, index, out)], num_threads=8, sampler=lent)
    del lent  # the gather holds it
    wait()
    assert np.array_equal(out, source[index])


@pytest.mark.parametrize("take", [nexagra_parallel.take_rows, nexagra_parallel.start_take_rows])
def test_what_is_no_sampler_is_refused(take):
    with pytest.raises(
        TypeError, match="'sampler' must be a nexagra_parallel.Sampler or None, not list"
    ):
        take([(SOURCE, INDEX, np.empty((INDEX.size, *SOURCE.shape[1:]), SOURCE.dtype))], sampler=[])
