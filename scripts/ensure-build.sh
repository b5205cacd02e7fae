#!/usr/bin/env bash
# Makes the virtual environment .venv if it is missing and installs the package built from
# this checkout into it, unless the module installed there was built from the current
# sources (scripts/source-hash.sh). After every install a stamp in .venv records the
# sources' hash and a hash of the installed files; the build is skipped only when both
# still match, so a change of the sources (committed or not), or an install by other means
# (scripts/test.sh) of files that differ, leads to a fresh build.
# An optional argument names extras to install with it (e.g. pyg: torch and torch_geometric).
set -euo pipefail
cd "$(dirname "$0")/.."
stamp=.venv/nexagra-build-stamp
extras=${1:-}
target=.
[[ -n "$extras" ]] && target=".[$extras]"

if [[ ! -x .venv/bin/python ]]; then
  python3 -m venv .venv
  .venv/bin/python -m pip install --quiet --upgrade pip
fi

# A hash of the installed distribution's file list, which holds the hash of every file
# it installed (the module, its stubs, its metadata); "none" when nothing is installed.
installed_hash() {
  .venv/bin/python -P -c '
import hashlib
import importlib.metadata as metadata

try:
    record = metadata.distribution("nexagra").read_text("RECORD")
except metadata.PackageNotFoundError:
    record = None
print(hashlib.sha256(record.encode()).hexdigest() if record else "none")'
}

sources="$(bash scripts/source-hash.sh) [$extras]"
if [[ -f "$stamp" && "$(cat "$stamp")" == "$sources $(installed_hash)" ]]; then
  exit 0
fi
rm -f "$stamp"
echo "building nexagra from this checkout into .venv ..." >&2
.venv/bin/python -m pip install --quiet "$target"
echo "$sources $(installed_hash)" >"$stamp"
