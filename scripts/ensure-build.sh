#!/usr/bin/env bash
# Makes the virtual environment .venv if it is missing and installs the package built from
# this checkout into it, with the versions of constraints/ci.txt, unless the module installed
# there was built from the current sources (scripts/source-hash.sh) with the same constraints
# and the extras asked for are installed already. After every install a stamp in .venv
# records the sources' hash, the constraints' hash, a hash of the installed files and the
# extras installed; the build is skipped only when all still match, so a change of the
# sources (committed or not), or an install by other means of files that differ, leads to a
# fresh build.
# An optional argument names extras to install with it, comma-separated (e.g. pyg: torch and
# torch_geometric; test,pyg: what the test suite needs). Extras installed once stay installed.
set -euo pipefail
cd "$(dirname "$0")/.."
stamp=.venv/nexagra-build-stamp
constraints=constraints/ci.txt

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

# The sorted union of comma-separated extras lists.
union() { tr ',' '\n' <<<"$*" | tr -d ' ' | grep -v '^$' | LC_ALL=C sort -u | paste -sd, - || true; }

wanted=$(union "${1:-}")
build="$(bash scripts/source-hash.sh) $(sha256sum "$constraints" | cut -d ' ' -f 1)"
if [[ -f "$stamp" ]]; then
  read -r stamp_build stamp_constraints stamp_installed stamp_extras <"$stamp" || true
  if [[ "$stamp_build $stamp_constraints" == "$build" && "$stamp_installed" == "$(installed_hash)" ]]; then
    installed=${stamp_extras:-}
    [[ "$(union "$installed,$wanted")" == "$installed" ]] && exit 0
    wanted=$(union "$installed,$wanted")
  fi
fi
rm -f "$stamp"
target=.
[[ -n "$wanted" ]] && target=".[$wanted]"
echo "building nexagra from this checkout into .venv ($target) ..." >&2
.venv/bin/python -m pip install --quiet -c "$constraints" "$target"
echo "$build $(installed_hash) $wanted" >"$stamp"
