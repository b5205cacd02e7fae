"""Without torch and torch_geometric (the numpy 1 and wheel checks install neither), the
PyG tests are not collected; scripts/test.sh sets NEXAGRA_REQUIRE_PYG=1, and there they
always run, so a missing torch fails them."""

import importlib.util
import os

_PYG_MISSING = any(importlib.util.find_spec(name) is None for name in ("torch", "torch_geometric"))

collect_ignore_glob = []
if _PYG_MISSING and os.environ.get("NEXAGRA_REQUIRE_PYG") != "1":
    collect_ignore_glob.append("test_pyg_*.py")

if not _PYG_MISSING:
    import torch

    # The PyG tests use tiny graphs: one thread is fastest, and on a busy machine many
    # threads waiting for each other make each operation orders of magnitude slower.
    torch.set_num_threads(1)
