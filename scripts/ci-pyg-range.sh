#!/usr/bin/env bash
# The PyTorch Geometric tests at both ends of the pyg extra's version ranges
# (constraints/pyg-oldest.txt and constraints/pyg-newest.txt; scripts/test.sh runs them with
# constraints/ci.txt), each in a fresh virtual environment, .venv-pyg-oldest and
# .venv-pyg-newest, removed afterwards (each holds a CUDA build of torch, about 5 GB).
# In each, that end's torch and torch_geometric are installed first; then the package with
# its pyg and test extras, without constraints on torch: pip must keep what is installed.
# Before that, a venv with the CPU torch 2.13.0 and torch_geometric 2.8.1 checks that
# `pip install ".[pyg]"` would install neither again. Extra arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
wheel=$(bash scripts/wheel.sh)
tools=$(mktemp)
trap 'rm -f "$tools"' EXIT
grep -E '^(pytest|hypothesis|matplotlib)==' constraints/ci.txt >"$tools"

# What `pip install --dry-run --report` of $2... in venv $1 would install: "name==version" lines.
would_install() {
  local venv=$1
  shift
  "$venv/bin/python" -m pip install --quiet --dry-run --report - "$@" \
    | "$venv/bin/python" -c '
import json, sys
for item in json.load(sys.stdin)["install"]:
    print(item["metadata"]["name"] + "==" + item["metadata"]["version"])'
}

fresh_venv() {
  rm -rf "$1"
  python3 -m venv "$1"
  "$1/bin/python" -m pip install --quiet --upgrade pip
}

venv=.venv-pyg-current
echo "--- pip install \".[pyg]\" beside torch 2.13.0 and torch_geometric 2.8.1"
fresh_venv "$venv"
"$venv/bin/python" -m pip install --quiet -c constraints/ci.txt torch torch_geometric
planned=$(would_install "$venv" ".[pyg]")
echo "$planned"
if grep -iE '^(torch|torch[-_]geometric)==' <<<"$planned"; then
  echo "ci-pyg-range: pip install \".[pyg]\" would replace the installed torch or torch_geometric" >&2
  exit 1
fi
rm -rf "$venv"

status=0
for end in oldest newest; do
  venv=.venv-pyg-$end
  echo "--- PyG tests, $end end: $(grep -v '^#' "constraints/pyg-$end.txt" | paste -sd ' ' -)"
  fresh_venv "$venv"
  "$venv/bin/python" -m pip install --quiet -r "constraints/pyg-$end.txt"
  pinned=$("$venv/bin/python" -m pip freeze | grep -iE '^(torch|torch[-_]geometric|numpy)==' | sort)
  "$venv/bin/python" -m pip install --quiet -c "$tools" "${wheel}[pyg,test]"
  kept=$("$venv/bin/python" -m pip freeze | grep -iE '^(torch|torch[-_]geometric|numpy)==' | sort)
  if [[ "$kept" != "$pinned" ]]; then
    echo "ci-pyg-range: installing the package changed $(paste -sd ' ' - <<<"$pinned") into $(paste -sd ' ' - <<<"$kept")" >&2
    exit 1
  fi
  NEXAGRA_REQUIRE_PYG=1 "$venv/bin/python" -m pytest -q -p no:cacheprovider \
    tests/test_pyg_*.py tests/test_distributed.py "$@" || status=$?
  rm -rf "$venv"
  [[ $status -eq 0 ]] || exit $status
done
