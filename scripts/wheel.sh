#!/usr/bin/env bash
# Prints the path of a wheel in dist/ built from the current sources (scripts/source-hash.sh
# recorded in dist/nexagra.sources), building it first with python3 when there is none.
# Messages go to standard error, so that `wheel=$(bash scripts/wheel.sh)` takes the path.
set -euo pipefail
cd "$(dirname "$0")/.."
sources=$(bash scripts/source-hash.sh)
wheel=$(ls dist/nexagra-*-linux_x86_64.whl 2>/dev/null | head -n 1 || true)
if [[ -z "$wheel" || "$(cat dist/nexagra.sources 2>/dev/null)" != "$sources" ]]; then
  rm -f dist/nexagra-*.whl dist/nexagra.sources
  python3 -m pip wheel --quiet . -w dist --no-deps >&2
  wheel=$(ls dist/nexagra-*-linux_x86_64.whl)
  echo "$sources" >dist/nexagra.sources
  echo "built $wheel" >&2
else
  echo "using $wheel, built from the current sources" >&2
fi
echo "$wheel"
