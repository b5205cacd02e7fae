"""Random picks give the same offsets whatever structure remembers them: short and long
columns, small and large k, each compared with the reference model over several calls."""

import numpy as np
import pytest

from nexagra import NeighborSampler
from tests.helpers.reference_sampler import ReferenceSampler

KEY = "n__to__n"


def star(degree):
    """Node 0 has `degree` in-neighbours 1..degree (some repeated ids); the rest have none."""
    colptr = np.zeros(degree + 2, dtype=np.int64)
    colptr[1:] = degree
    row = (np.arange(degree, dtype=np.int64) * 7919) % degree + 1
    return colptr, row


@pytest.mark.parametrize(
    "degree, k",
    [
        (10, 3),  # byte map
        (300, 5),  # byte map: n <= 64 k
        (4096, 64),  # largest byte map
        (4096, 2),  # short list: n > 64 k
        (4097, 32),  # short list, largest k
        (5000, 33),  # hash table
        (150_000, 40),  # hash table over a long column
        (150_000, 149_999),  # every offset but one
        (70_000, 5),  # short list over a long column
    ],
)
def test_random_picks_match_the_reference(degree, k):
    colptr, row = star(degree)
    args = (["n"], [("n", "to", "n")], {KEY: colptr}, {KEY: row}, {})
    sampler, reference = NeighborSampler(*args, seed=11), ReferenceSampler(*args, seed=11)
    request = ({KEY: np.array([k])}, {}, "n", np.array([0, 0], dtype=np.int64), np.array([]))
    for _ in range(2):
        got = sampler.sample(*request)
        want = reference.sample(*request)
        np.testing.assert_array_equal(got[2]["n"], want[2]["n"])
        np.testing.assert_array_equal(got[0][KEY], want[0][KEY])
        assert len(got[1][KEY]) == 2 * k


@pytest.mark.parametrize("fan_out", [-1, 150_000], ids=["all", "k-at-least-the-degree"])
def test_long_column_recorded_in_stretches_matches_the_reference(fan_out):
    """A column of 150,000 neighbours taken whole is recorded in several stretches (with
    an interrupt poll between them) and must equal one uninterrupted pass."""
    colptr, row = star(150_000)
    args = (["n"], [("n", "to", "n")], {KEY: colptr}, {KEY: row}, {})
    sampler, reference = NeighborSampler(*args), ReferenceSampler(*args)
    seeds, no_times = np.array([0, 3], dtype=np.int64), np.array([], dtype=np.int64)
    request = ({KEY: np.array([fan_out, 2])}, {}, "n", seeds, no_times)
    got, want = sampler.sample(*request), reference.sample(*request)
    for got_dict, want_dict in zip(got, want, strict=True):
        for key in got_dict:
            np.testing.assert_array_equal(got_dict[key], want_dict[key])
    assert got[0][KEY].size == 150_000
