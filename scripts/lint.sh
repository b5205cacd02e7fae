#!/usr/bin/env bash
# Checks formatting and lint: clang-format for C++, ruff for Python.
# Pass --fix to rewrite files instead of checking them.
set -euo pipefail
cd "$(dirname "$0")/.."
python3 -m venv .venv-lint
.venv-lint/bin/python -m pip install --quiet "clang-format==19.1.7" "ruff==0.8.6"
sources=$(git ls-files 'src/*.h' 'src/*.cpp')
if [[ "${1:-}" == "--fix" ]]; then
  .venv-lint/bin/clang-format -i $sources
  .venv-lint/bin/ruff format .
  .venv-lint/bin/ruff check --fix .
else
  .venv-lint/bin/clang-format --dry-run --Werror $sources
  .venv-lint/bin/ruff format --check .
  .venv-lint/bin/ruff check .
fi
