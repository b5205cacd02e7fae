#!/usr/bin/env bash
# Prints one hash of the files that determine what gets installed: every file under src/ and
# nexagra_pyg/ (bytecode caches aside), CMakeLists.txt and pyproject.toml, as they are on disk (uncommitted changes and new files
# included), names and contents.
set -euo pipefail
cd "$(dirname "$0")/.."
find src nexagra_pyg CMakeLists.txt pyproject.toml -type f -not -name '*.pyc' -print0 | LC_ALL=C sort -z | xargs -0 sha256sum \
  | sha256sum | cut -d ' ' -f 1
