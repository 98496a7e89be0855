"""Root fixtures of the test suite.

Every test reaches the extension module through the session-wide `rz` fixture. The benchmarks'
references and loop-order oracles (bench/) serve as test oracles too: their folder is on the path,
so they import by module name (`numpy_gyrokinetics`, `tridiagonal`).
"""
import pathlib
import sys

import pytest

import vorn_rozude_native

sys.path.append(str(pathlib.Path(__file__).resolve().parents[1] / "bench"))


@pytest.fixture(scope="session")
def rz():
    return vorn_rozude_native
