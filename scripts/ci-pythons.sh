#!/usr/bin/env bash
# Builds the module for every other CPython it supports (3.10, 3.12 and 3.13 by default, or
# the versions given as arguments) and runs the test suite that needs no torch on each: a
# fresh virtual environment .venv-py3.X per version, the package built from this checkout
# with that interpreter, the test tools of constraints/ci.txt. The PyG tests skip there,
# saying why. The interpreters are found as on a fresh machine of this kind: pyenv's
# versions ($PYENV_ROOT, by default ~/.pyenv), then python3.X on PATH.
set -euo pipefail
cd "$(dirname "$0")/.."
versions=("$@")
[[ ${#versions[@]} -gt 0 ]] || versions=(3.10 3.12 3.13)

# The newest patch release of CPython $1 that pyenv has, or python$1 from PATH.
find_python() {
  local root=${PYENV_ROOT:-$HOME/.pyenv} candidate
  if command -v pyenv >/dev/null 2>&1; then
    root=$(pyenv root)
  fi
  for candidate in $(ls -d "$root"/versions/"$1".* 2>/dev/null | grep -E "/$1\.[0-9]+$" | sort -V -r); do
    if [[ -x "$candidate/bin/python3" ]]; then
      echo "$candidate/bin/python3"
      return
    fi
  done
  command -v "python$1" 2>/dev/null || return 1
}

for version in "${versions[@]}"; do
  python=$(find_python "$version") || { echo "ci-pythons: no CPython $version found" >&2; exit 1; }
  venv=.venv-py$version
  echo "--- CPython $version: $python"
  rm -rf "$venv"
  "$python" -m venv "$venv"
  "$venv/bin/python" -m pip install --quiet --upgrade pip
  "$venv/bin/python" -m pip install --quiet -c constraints/ci.txt ".[test]"
  "$venv/bin/python" -c 'import sys, nexagra; print("nexagra from", nexagra.__file__, "on", sys.version.split()[0])'
  # nexagra_pyg and the examples are shipped or shown for this interpreter too: they compile.
  "$venv/bin/python" -m compileall -q nexagra_pyg examples bench >/dev/null
  "$venv/bin/python" -m pytest -q -p no:cacheprovider
done
