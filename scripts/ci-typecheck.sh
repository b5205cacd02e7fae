#!/usr/bin/env bash
# Type-checks the examples against the installed module's stubs and checks the stubs
# against the module itself (stubtest). Uses .venv with the package built from this
# checkout (scripts/ensure-build.sh makes both when needed) and installs mypy into it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/ensure-build.sh pyg
.venv/bin/python -m pip install --quiet "mypy==2.4.1"
# No MYPYPATH: the stubs must come with the installed package, as users get them.
mypy=(.venv/bin/python -m mypy --no-incremental --explicit-package-bases)
# Fully annotated files: strict.
"${mypy[@]}" --strict examples/tables_to_csc.py examples/training_batches.py \
    examples/scale_out.py bench/scale_out.py
# Every example, also the unannotated ones: their calls into the module are checked.
"${mypy[@]}" --check-untyped-defs examples/
# pybind11's metaclass is not part of the typed interface.
allowlist=$(mktemp)
trap 'rm -f "$allowlist"' EXIT
echo "nexagra.NeighborSampler" > "$allowlist"
.venv/bin/python -m mypy.stubtest nexagra --allowlist "$allowlist"
# The parallel sampler's stubs; its result type is a stub-only TypedDict.
printf 'nexagra_parallel.Sampler\nnexagra_parallel.SampleResult\n' > "$allowlist"
.venv/bin/python -m mypy.stubtest nexagra_parallel --allowlist "$allowlist"
