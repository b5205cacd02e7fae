#!/usr/bin/env bash
# Sets up everything on a fresh machine and runs the test suite: a virtual environment in
# .venv, the package built from this checkout with its test dependencies and the PyTorch
# Geometric extra (versions from constraints/ci.txt), then pytest. The build is skipped when
# .venv already holds a build of the current sources with those extras
# (scripts/ensure-build.sh), so a second run starts pytest at once. Extra arguments go to
# pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/ensure-build.sh test,pyg,pyg-test
# The PyG tests run here; elsewhere (numpy 1, wheel and other-Python checks) they skip
# without torch, saying so.
export NEXAGRA_REQUIRE_PYG=1
# The tests of the pyg-test extra (torch_frame, relbench) run here too.
export NEXAGRA_REQUIRE_PYG_TEST=1
exec .venv/bin/python -m pytest -q "$@"
