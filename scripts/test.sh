#!/usr/bin/env bash
# Sets up everything on a fresh machine and runs the test suite:
# a virtual environment in .venv, the package built from this checkout with
# its test dependencies and the PyTorch Geometric extra, then pytest. Extra
# arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
python3 -m venv .venv
.venv/bin/python -m pip install --quiet --upgrade pip
.venv/bin/python -m pip install --quiet ".[test,pyg,pyg-test]"
# The PyG tests run here; elsewhere (numpy 1 and wheel checks) they skip without torch.
export NEXAGRA_REQUIRE_PYG=1
exec .venv/bin/python -m pytest -q "$@"
