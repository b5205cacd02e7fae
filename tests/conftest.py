"""Without torch and torch_geometric (the numpy 1, wheel and other-Python checks install
neither), every PyG test file is reported as skipped, with the reason; scripts/test.sh sets
NEXAGRA_REQUIRE_PYG=1, and there they always run, so a missing torch fails them."""

import importlib.util
import os

import pytest

_PYG_MISSING = [
    name for name in ("torch", "torch_geometric") if importlib.util.find_spec(name) is None
]
_PYG_REASON = (
    f"{' and '.join(_PYG_MISSING)} not installed: the PyG tests need the pyg extra "
    "(pip install '.[pyg]'; scripts/test.sh runs them)"
)


class _NeedsPyG(pytest.File):
    """A PyG test file that cannot be imported here: collecting it skips it, with the reason."""

    def collect(self):
        pytest.skip(f"{self.path.name}: {_PYG_REASON}", allow_module_level=True)


@pytest.hookimpl(tryfirst=True)
def pytest_pycollect_makemodule(module_path, parent):
    if (
        _PYG_MISSING
        and os.environ.get("NEXAGRA_REQUIRE_PYG") != "1"
        and module_path.name.startswith("test_pyg_")
    ):
        return _NeedsPyG.from_parent(parent, path=module_path)
    return None


if not _PYG_MISSING:
    import torch

    # The PyG tests use tiny graphs: one thread is fastest, and on a busy machine many
    # threads waiting for each other make each operation orders of magnitude slower.
    torch.set_num_threads(1)
