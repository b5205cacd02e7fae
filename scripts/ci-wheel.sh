#!/usr/bin/env bash
# Installs the wheel that scripts/ci-numpy1.sh built (or builds it when it is missing or
# older than the sources) into a fresh virtual environment (.venv-wheel) with the current
# numpy 2.x and runs the test suite against it. Needs .venv from scripts/test.sh. Extra
# arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."

wheel=$(ls dist/nexagra-*.whl 2>/dev/null | head -n 1 || true)
if [[ -z "$wheel" || -n "$(find src CMakeLists.txt pyproject.toml -newer "$wheel" -print -quit)" ]]; then
    rm -f dist/nexagra-*.whl
    .venv/bin/python -m pip wheel --quiet . -w dist --no-deps
    wheel=$(ls dist/nexagra-*.whl)
    echo "built $wheel"
fi

rm -rf .venv-wheel
python3 -m venv .venv-wheel
.venv-wheel/bin/python -m pip install --quiet --upgrade pip
.venv-wheel/bin/python -m pip install --quiet "numpy>=2" "${wheel}[test]"
.venv-wheel/bin/python -c 'import nexagra, numpy, sys; print("nexagra from", nexagra.__file__, "with numpy", numpy.__version__); sys.exit(not numpy.__version__.startswith("2."))'
exec .venv-wheel/bin/python -m pytest -q "$@"
