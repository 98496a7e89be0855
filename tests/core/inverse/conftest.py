"""Fixtures of the inverse tests: a plain-Python pedestal model, the solver and probe positions."""
import math

import pytest

DEFAULT_VECTOR = [1.0, 0.9, 0.08, 0.2]  # [ped_height, ped_top, ped_width, core_alpha]


def pedestal_value(x, vector):
    """One pedestal profile at normalised flux x, in the operation order of the native model."""
    height, top, width, alpha = vector
    t = math.tanh((top - x) / max(abs(width), 1e-8))
    s = x / max(abs(top), 1e-8)
    return (t + 1.0) * (height * 0.5) + max(1.0 - s * s, 0.0) * alpha


def response(probes, vector_p, vector_ff):
    return [pedestal_value(x, vector_ff) + pedestal_value(x, vector_p) for x in probes]


def rmse(prediction, measurements):
    total = 0.0
    for p, m in zip(prediction, measurements):
        total += (p - m) * (p - m)
    return math.sqrt(total / len(prediction))


@pytest.fixture
def solver(rz):
    return rz.PyInverseSolver()


@pytest.fixture(scope="module")
def probes():
    return [i / 59 for i in range(60)]
