#!/usr/bin/env bash
# Builds the extension with AddressSanitizer and UndefinedBehaviorSanitizer into its own
# virtual environment, .venv-sanitize, and runs the test suite with the sanitizer
# runtimes preloaded into the ordinary interpreter. Any report aborts the run with a
# non-zero status. Extra arguments go to pytest (for example -m "" to include slow tests).
set -euo pipefail
cd "$(dirname "$0")/.."

python3 -m venv .venv-sanitize
.venv-sanitize/bin/python -m pip install --quiet --upgrade pip
sanitize=(--config-settings=cmake.define.NEXAGRA_SANITIZE=ON
          --config-settings=build-dir=build/sanitize)
.venv-sanitize/bin/python -m pip install --quiet ".[test]" "${sanitize[@]}"
# Rebuild from the working tree even when the same version is installed already
# (incremental in build/sanitize).
.venv-sanitize/bin/python -m pip install --quiet --force-reinstall --no-deps . "${sanitize[@]}"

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

# CPython keeps objects alive until exit by design, so leak detection is off. Subprocesses
# started by the tests (the fuzz worker) inherit all of this.
export LD_PRELOAD="$asan $ubsan"
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:halt_on_error=1:strict_init_order=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
exec .venv-sanitize/bin/python -m pytest -q -p no:cacheprovider "$@"
