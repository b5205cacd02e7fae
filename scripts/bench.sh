#!/usr/bin/env bash
# Sets up everything on a fresh machine and runs the benchmarks: a virtual
# environment in .venv (made if missing), the package built from this
# checkout, then bench/run_benchmarks.py. Extra arguments go to it, e.g.
#   scripts/bench.sh --quick
#   scripts/bench.sh --only 'W2*' --calls 50 --plot bench/results/benchmarks.png
# --plot needs matplotlib in .venv (.venv/bin/pip install matplotlib).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ ! -x .venv/bin/python ]; then
  python3 -m venv .venv
  .venv/bin/python -m pip install --quiet --upgrade pip
fi
.venv/bin/python -m pip install --quiet .
exec .venv/bin/python bench/run_benchmarks.py "$@"
