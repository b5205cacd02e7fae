#!/usr/bin/env bash
# Builds the extension with AddressSanitizer and UndefinedBehaviorSanitizer, every compiler
# warning an error, into its own virtual environment, .venv-sanitize, and runs the test suite
# with the sanitizer runtimes preloaded into the ordinary interpreter. Any report aborts the
# run with a non-zero status. Extra arguments go to pytest (for example -m "" to include slow
# tests).
set -euo pipefail
cd "$(dirname "$0")/.."

python3 -m venv .venv-sanitize
py=.venv-sanitize/bin/python
"$py" -m pip install --quiet --upgrade pip

# Build, run and test requirements from pyproject.toml, installed into the venv so that
# the build runs without isolation: its include paths then stay the same from run to
# run and build/sanitize is rebuilt incrementally.
mapfile -t requirements < <("$py" - <<'PY'
import tomllib

with open("pyproject.toml", "rb") as file:
    project = tomllib.load(file)
for requirement in (
    project["build-system"]["requires"]
    + project["project"]["dependencies"]
    + project["project"]["optional-dependencies"]["test"]
):
    print(requirement)
PY
)
command -v cmake >/dev/null || requirements+=("cmake>=3.18")
command -v ninja >/dev/null || requirements+=(ninja)
"$py" -m pip install --quiet "${requirements[@]}"
"$py" -m pip install --quiet --no-build-isolation --no-deps --force-reinstall . \
  --config-settings=cmake.define.NEXAGRA_SANITIZE=ON \
  --config-settings=cmake.define.NEXAGRA_WERROR=ON \
  --config-settings=build-dir=build/sanitize

# The runtimes of the compiler that built the extension (CMake's default, g++ here).
cxx=${CXX:-g++}
asan=$("$cxx" -print-file-name=libasan.so)
ubsan=$("$cxx" -print-file-name=libubsan.so)
for lib in "$asan" "$ubsan"; do
  if [[ ! -e "$lib" ]]; then
    echo "ci-sanitize: $cxx has no $lib" >&2
    exit 2
  fi
done

# CPython keeps objects alive until exit by design, so leak detection is off. Python objects
# come from malloc rather than from the interpreter's own pools, so that AddressSanitizer
# sees every object freed while the module still reads it (the hostile-callback tests).
# Subprocesses started by the tests (the fuzz worker, the attacks run in children) inherit
# all of this. Every test that is not marked slow runs, the unaligned-array and callback
# cases included.
export PYTHONMALLOC=malloc
export LD_PRELOAD="$asan $ubsan"
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:halt_on_error=1:strict_init_order=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
exec "$py" -m pytest -q -p no:cacheprovider "$@"
