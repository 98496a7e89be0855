"""Fixtures of the gyrokinetic tests: one solver, a seeded state and the NumPy reference of the step."""
import numpy as np
import pytest

SHAPE = (2, 16, 16, 64, 16, 8)
PHI_SHAPE = (16, 16, 64)


@pytest.fixture(scope="module")
def solver(rz):
    return rz.PyNonlinearGKSolver()


@pytest.fixture(scope="module")
def reference():
    """The vectorised NumPy step of the benchmark, the oracle of the full step."""
    import numpy_gyrokinetics

    return numpy_gyrokinetics


@pytest.fixture(scope="module")
def state(solver):
    """A seeded small-amplitude distribution and its own potential (from a dt = 0 step)."""
    rng = np.random.default_rng(20)
    f = (rng.standard_normal(SHAPE) + 1j * rng.standard_normal(SHAPE)) * 1e-2
    _, phi = solver.step(f, np.zeros(PHI_SHAPE, complex), 0.0, 0.0)
    return f, phi
