#!/usr/bin/env bash
# Builds the wheel once and runs the test suite against it under numpy 1.26 in a fresh
# virtual environment (.venv-numpy1), which also builds the wheel. The wheel is left in
# dist/ with the hash of its sources (dist/nexagra.sources) for scripts/ci-wheel.sh.
# Extra arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."

rm -rf .venv-numpy1
python3 -m venv .venv-numpy1
.venv-numpy1/bin/python -m pip install --quiet --upgrade pip

rm -f dist/nexagra-*.whl dist/nexagra.sources
sources=$(bash scripts/source-hash.sh)
.venv-numpy1/bin/python -m pip wheel --quiet . -w dist --no-deps
wheel=$(ls dist/nexagra-*.whl)
echo "$sources" > dist/nexagra.sources
echo "built $wheel"

.venv-numpy1/bin/python -m pip install --quiet -c constraints/ci.txt "numpy==1.26.4" "${wheel}[test]"
# Test the installed wheel, not a module lying around in the checkout.
.venv-numpy1/bin/python -c 'import nexagra, numpy, sys; print("nexagra from", nexagra.__file__, "with numpy", numpy.__version__); sys.exit(not numpy.__version__.startswith("1."))'
exec .venv-numpy1/bin/python -m pytest -q "$@"
