"""Fixtures of the boundary tests."""
import pytest

from .support import SMALL_REACTOR


@pytest.fixture(scope="session")
def reactor_env(tmp_path_factory):
    """What the object makers of support.FACTORIES need: a small reactor configuration file."""
    path = tmp_path_factory.mktemp("boundary") / "reactor.json"
    path.write_text(SMALL_REACTOR)
    return {"config_path": str(path)}
