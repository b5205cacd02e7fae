#!/usr/bin/env bash
# Sets up everything on a fresh machine and runs the benchmarks: a virtual environment
# in .venv (made if missing), the package built from this checkout (skipped when the
# installed module was built from the current sources, see scripts/ensure-build.sh),
# then bench/run_benchmarks.py. Extra arguments go to it, e.g.
#   scripts/bench.sh --quick
#   scripts/bench.sh --only 'W2*,W3' --calls 50 --plot bench/results/cost.png
# --plot installs matplotlib into .venv when it is missing.
# A first argument naming another script (a .py file, such as one in bench/) runs that one
# instead, e.g.
#   scripts/bench.sh bench/scale_out.py --procs 1,2
set -euo pipefail
cd "$(dirname "$0")/.."
script=bench/run_benchmarks.py
if [[ "${1:-}" == *.py ]]; then
  script=$1
  shift
fi
# Scripts that use torch (the PyG loader, distributed training) get the pyg extra.
extras=
if grep -qE '^[[:space:]]*(import|from) (torch|nexagra_pyg)' "$script"; then
  extras=pyg
fi
bash scripts/ensure-build.sh $extras
for arg in "$@"; do
  if [[ "$arg" == --plot* ]] && ! .venv/bin/python -c 'import matplotlib' 2>/dev/null; then
    .venv/bin/python -m pip install --quiet "matplotlib>=3.8"
  fi
done
exec .venv/bin/python "$script" "$@"
