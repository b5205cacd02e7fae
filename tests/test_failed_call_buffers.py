"""What a failed call does with the sampler's working buffers.

An ordinary failure (a KeyError, a bad window bound, a graph error found mid-hop) keeps
them for the next call, as a successful call does; only a call that ran out of memory
frees them. Measured as the bytes malloc has handed out (mallinfo2) in a child process,
which also limits its address space to make a call run out of memory.
"""

import subprocess
import sys
import textwrap

import pytest

from tests.helpers.sanitizer import asan_loaded

SCRIPT = textwrap.dedent(
    """
    import ctypes
    import resource

    import numpy as np

    from nexagra import NeighborSampler


    class Mallinfo2(ctypes.Structure):
        _fields_ = [
            (name, ctypes.c_size_t)
            for name in ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks",
                         "fsmblks", "uordblks", "fordblks", "keepcost")
        ]


    libc = ctypes.CDLL(None)
    libc.mallinfo2.restype = Mallinfo2


    def in_use_mb():
        info = libc.mallinfo2()
        return (info.uordblks + info.hblkhd) / 2**20


    def arr(values):
        return np.array(values, dtype=np.int64)


    # 20,000 seeds with 50 in-neighbours each: one hop records a million edges.
    degree, nodes = 50, 20_000
    key = "a__to__a"
    sampler = NeighborSampler(
        ["a"], [("a", "to", "a")],
        {key: np.arange(0, degree * nodes + 1, degree, dtype=np.int64)},
        {key: np.arange(degree * nodes, dtype=np.int64) % nodes},
        {},
    )
    seeds = np.arange(nodes, dtype=np.int64)
    big = ({key: arr([-1])}, {}, "a", seeds, arr([]))
    before = in_use_mb()
    for _ in range(2):
        sampler.sample(*big)
    kept = in_use_mb()
    print("held", round(kept - before, 1))
    failures = {
        "KeyError": ({}, {}, "a", seeds, arr([])),
        "bad seed": ({key: arr([-1])}, {}, "a", np.append(seeds, nodes + 5), arr([])),
        "both modes": ({key: arr([-1, -1, -1])}, {key: [[None, 0]]}, "a", seeds, arr([])),
    }
    for name, failing in failures.items():
        try:
            sampler.sample(*failing)
        except Exception:
            pass
        print(name, round(kept - in_use_mb(), 1))

    with open("/proc/self/statm") as f:
        size = int(f.read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (size + 64 * 2**20, resource.RLIM_INFINITY))
    try:
        sampler.sample({key: arr([-1, -1])}, {}, "a", seeds, arr([]))
    except MemoryError:
        print("out of memory", round(kept - in_use_mb(), 1))
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    small = ({key: arr([3])}, {}, "a", arr([0, 7]), arr([]))
    fresh = NeighborSampler(
        ["a"], [("a", "to", "a")],
        {key: np.arange(0, degree * nodes + 1, degree, dtype=np.int64)},
        {key: np.arange(degree * nodes, dtype=np.int64) % nodes},
        {},
    )
    same = sampler.sample(*small)[0][key].tolist() == fresh.sample(*small)[0][key].tolist()
    print("usable", same)
    """
)


@pytest.mark.skipif(asan_loaded(), reason="ASan keeps its own heap and refuses address limits")
def test_only_running_out_of_memory_frees_the_buffers():
    child = subprocess.run(
        [sys.executable, "-c", SCRIPT], capture_output=True, text=True, timeout=120
    )
    assert child.returncode == 0, child.stderr[-3000:]
    freed = {}
    for line in child.stdout.splitlines():
        name, value = line.rsplit(" ", 1)
        freed[name] = value
    # The buffers of a million-edge call are tens of MB; ordinary failures keep them.
    held = float(freed["held"])
    assert held > 16, freed
    for name in ("KeyError", "bad seed", "both modes"):
        assert float(freed[name]) < 8, (name, freed)
    assert float(freed["out of memory"]) > 0.75 * held, freed
    assert freed["usable"] == "True"
