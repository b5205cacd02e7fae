#!/usr/bin/env bash
# Installs the wheel that scripts/ci-numpy1.sh built (or builds it when it is missing or
# was built from other sources than the current ones, scripts/source-hash.sh) into a fresh
# virtual environment (.venv-wheel) with the current numpy 2.x and runs the test suite
# against it. Extra arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."

rm -rf .venv-wheel
python3 -m venv .venv-wheel
.venv-wheel/bin/python -m pip install --quiet --upgrade pip

sources=$(bash scripts/source-hash.sh)
wheel=$(ls dist/nexagra-*.whl 2>/dev/null | head -n 1 || true)
if [[ -z "$wheel" || "$(cat dist/nexagra.sources 2>/dev/null)" != "$sources" ]]; then
    rm -f dist/nexagra-*.whl dist/nexagra.sources
    .venv-wheel/bin/python -m pip wheel --quiet . -w dist --no-deps
    wheel=$(ls dist/nexagra-*.whl)
    echo "$sources" > dist/nexagra.sources
    echo "built $wheel"
else
    echo "using $wheel, built from the current sources"
fi

.venv-wheel/bin/python -m pip install --quiet "numpy>=2" "${wheel}[test]"
.venv-wheel/bin/python -c 'import nexagra, numpy, sys; print("nexagra from", nexagra.__file__, "with numpy", numpy.__version__); sys.exit(not numpy.__version__.startswith("2."))'
exec .venv-wheel/bin/python -m pytest -q "$@"
