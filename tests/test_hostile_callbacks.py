"""Python code that runs inside the dict checks and frees what they are reading.

str() of a key runs while the check still needs the entry's value: a key whose __str__
empties its dict or replaces its own value frees that value. Each attack runs in a child
process, so that a crash fails the test instead of ending pytest; the sanitizer build
runs the same children under AddressSanitizer.
"""

import subprocess
import sys
import textwrap

import pytest

ATTACK = textwrap.dedent(
    """
    import sys

    import numpy as np

    from nexagra import NeighborSampler

    target, action = sys.argv[1], sys.argv[2]
    JUNK = []


    def i64(values):
        return np.array(values, dtype=np.int64)


    def constructor_args():
        return dict(
            node_types=["a", "b"],
            edge_types=[("a", "to", "b"), ("b", "back", "a")],
            colptr={"a__to__b": i64([0, 1, 2]), "b__back__a": i64([0, 1, 2])},
            row={"a__to__b": i64([0, 1]), "b__back__a": i64([1, 0])},
            node_time={"a": i64([1, 2]), "b": i64([1, 2])},
        )


    def call_args():
        return dict(
            num_neighbors={"a__to__b": i64([1, 1])},
            sampling_time_offsets={"b__back__a": [[None, 0], [-3, 0]]},
            entity_table="b",
            seed_node=i64([0, 1]),
            seed_time=i64([5, 5]),
        )


    # What a replaced value becomes: a fresh object of another shape than the checked one.
    REPLACEMENTS = {
        "colptr": i64([[0, 1, 2]]),
        "row": i64([[0, 1]]),
        "node_time": i64([[1, 2]]),
        "num_neighbors": i64([[1, 1]]),
        "sampling_time_offsets": [[[None, 0]]],
    }


    class Key(str):
        # Hashes and compares as its text; str() of it attacks its dict once.
        victim = None

        def __str__(self):
            victim, Key.victim = Key.victim, None
            if victim is not None:
                if action == "clear":
                    victim.clear()
                else:
                    victim[str.__str__(self)] = REPLACEMENTS[target]
                # Reuse what was freed: a stale pointer would now see float arrays.
                JUNK.extend(np.zeros(2) for _ in range(256))
            return str.__str__(self)


    def armed(entries):
        # The same dict with its first key a Key; the values have no other reference.
        first = next(iter(entries))
        victim = {(Key(key) if key == first else key): value for key, value in entries.items()}
        Key.victim = victim
        return victim


    ctor, call = constructor_args(), call_args()
    if target in ctor:
        ctor[target] = armed(ctor.pop(target))
    else:
        call[target] = armed(call.pop(target))
    try:
        sampler = NeighborSampler(**ctor)
        result = sampler.sample(**call)
    except Exception as error:
        print(type(error).__name__, error.args)
    else:
        clean = NeighborSampler(**constructor_args()).sample(**call_args())
        same = all(
            d.keys() == e.keys() and all((d[k] == e[k]).all() for k in d)
            for d, e in zip(result, clean)
        )
        print("ok" if same else "differs")
    """
)

NOT_1D = "RuntimeError (\"Type '{key}' in {name} is not 1D.\",)"
CLEARED = "KeyError ({key!r},)"


@pytest.mark.parametrize(
    "target, action, outcome",
    [
        ("colptr", "clear", CLEARED.format(key="a__to__b")),
        ("row", "clear", CLEARED.format(key="a__to__b")),
        # node_time had entries when it was checked; its readers skip missing types.
        (
            "node_time",
            "clear",
            "RuntimeError (\"'sampling_time_offsets' contains 'b__back__a' but b is not "
            "included in 'node_time'.\",)",
        ),
        ("num_neighbors", "clear", CLEARED.format(key="a__to__b")),
        ("sampling_time_offsets", "clear", CLEARED.format(key="b__back__a")),
        # A replaced value is checked again where it is read.
        ("colptr", "replace", NOT_1D.format(key="a__to__b", name="colptr")),
        ("row", "replace", NOT_1D.format(key="a__to__b", name="row")),
        ("node_time", "replace", NOT_1D.format(key="a", name="node_time")),
        ("num_neighbors", "replace", NOT_1D.format(key="a__to__b", name="num_neighbors")),
        (
            "sampling_time_offsets",
            "replace",
            "RuntimeError (\"'sampling_time_offsets' at 'b__back__a' does not have shape "
            '(N, 2).",)',
        ),
    ],
)
def test_key_str_frees_the_value_being_checked(target, action, outcome):
    child = subprocess.run(
        [sys.executable, "-c", ATTACK, target, action],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert child.returncode == 0, child.stderr[-3000:]
    assert child.stdout.strip() == outcome
