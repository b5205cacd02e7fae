#!/usr/bin/env bash
# Prints one hash of the files that determine the built extension: every file under src/,
# CMakeLists.txt and pyproject.toml, as they are on disk (uncommitted changes and new files
# included), names and contents.
set -euo pipefail
cd "$(dirname "$0")/.."
find src CMakeLists.txt pyproject.toml -type f -print0 | LC_ALL=C sort -z | xargs -0 sha256sum \
  | sha256sum | cut -d ' ' -f 1
