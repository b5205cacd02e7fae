#!/usr/bin/env bash
# Sets up everything on a fresh machine and runs the demo: a virtual environment
# in .venv (made if missing), the package built from this checkout, then
# examples/demo.py. Extra arguments go to the demo (see --help).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ ! -x .venv/bin/python ]; then
    python3 -m venv .venv
fi
.venv/bin/python -m pip install --quiet --upgrade pip
.venv/bin/python -m pip install --quiet .
exec .venv/bin/python examples/demo.py "$@"
