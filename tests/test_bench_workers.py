"""The benches' per-build worker processes (bench/build_workers.py): each imports its own
build only, a worker that dies or does not start is an error, and all are closed."""

import re
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "bench"))

from build_workers import BuildWorker, build_workers  # noqa: E402

# Echoes each request with the origin of the module `probe` (or "none"), after "ready".
ECHO = """
import sys
try:
    import probe
    where = probe.WHERE
except ImportError:
    where = "none"
print("ready", flush=True)
for line in sys.stdin:
    print(where, line.strip(), flush=True)
"""


@pytest.fixture
def builds(tmp_path, monkeypatch):
    """Two directories with a module `probe` each; the parent's PYTHONPATH has the other."""
    made = {}
    for name in ("build", "parent"):
        (tmp_path / name).mkdir()
        (tmp_path / name / "probe.py").write_text(f"WHERE = {name!r}\n")
        made[name] = str(tmp_path / name)
    monkeypatch.setenv("PYTHONPATH", made["parent"])
    return made


@pytest.mark.parametrize(
    "build, imported",
    [
        ("build", "build"),  # the build's modules, not the parent's
        ("", "none"),  # the work tree's own: nothing of the parent's path
    ],
)
def test_a_worker_imports_its_own_build_only(builds, build, imported):
    with BuildWorker(builds.get(build, ""), ["-c", ECHO], ready="ready") as worker:
        assert worker.ask("one") == f"{imported} one"
        assert worker.ask("two") == f"{imported} two"
    assert worker.proc.returncode == 0


@pytest.mark.parametrize(
    "code, ready, message",
    [
        ("import sys; sys.exit(3)", None, "exited (3)"),  # dies before its reply
        ("print('hello', flush=True)", "ready", "said 'hello'"),  # another first line
    ],
)
def test_a_failed_worker_is_an_error_naming_its_build(builds, code, ready, message):
    with pytest.raises(RuntimeError, match=re.escape(builds["build"]) + ".*" + re.escape(message)):
        with BuildWorker(builds["build"], ["-c", code], ready=ready) as worker:
            worker.ask("request")


def test_every_worker_is_closed_when_the_block_fails(builds):
    with pytest.raises(KeyError):
        with build_workers([builds["build"], ""], ["-c", ECHO], ready="ready") as workers:
            assert [w.ask("x") for w in workers] == ["build x", "none x"]
            raise KeyError("stop")
    assert [w.proc.returncode for w in workers] == [0, 0]
