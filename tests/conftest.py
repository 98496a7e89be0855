"""Root fixtures of the test suite.

Every test reaches the extension module through the session-wide `rz` fixture.
"""
import pytest

import vorn_rozude_native


@pytest.fixture(scope="session")
def rz():
    return vorn_rozude_native
