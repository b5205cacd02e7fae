#!/usr/bin/env bash
# Sets up everything on a fresh machine and runs the demo: a virtual environment
# in .venv (made if missing), the package built from this checkout (skipped when the
# installed module was built from the current sources, see scripts/ensure-build.sh),
# then examples/demo.py. Extra arguments go to the demo (see --help).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/ensure-build.sh
exec .venv/bin/python examples/demo.py "$@"
