"""Phases far beyond any period: up to 2^40 the kernel's own formula, beyond it the C library's sine
and cosine, so that every order parameter stays a coherence (R <= 1) up to the largest doubles,
through the steps and the runs, serial and threaded."""
import math

import numpy as np
import pytest

from . import reference
from .support import bits

BOUND = reference.LIBRARY_BOUND
MAGNITUDES = [1e9, math.nextafter(BOUND, 0.0), BOUND, math.nextafter(BOUND, math.inf), 1e15, 1e17,
              1e20, 1e300, 1e308, 1.7976931348623157e308]
PHASES = [sign * m for m in MAGNITUDES for sign in (1.0, -1.0)]


def kuramoto_step(rz, theta):
    out = rz.py_kuramoto_step(theta, np.ones(len(theta)), 0.01, 1.0, 0.2, 0.5, 0.3, False)
    return out["R"], out


def pilt_tick(rz, theta):
    n = len(theta)
    out = rz.py_pilt_tick(theta, np.ones(n), [0, n // 2, n], np.ones((2, 2)), np.zeros((2, 2)),
                          np.ones(2), 0.01, 0.3, wrap=False)
    return max(out["R_global"], *out["R_layer"]), out


def kuramoto_run(rz, theta):
    out = rz.py_kuramoto_run(theta, np.ones(len(theta)), 3, 0.01, 1.0, 0.2, 0.5, 0.3, False)
    return out["R_hist"].max(), out


def pilt_run(rz, theta):
    n = len(theta)
    out = rz.py_pilt_run(theta, np.ones(n), [0, n // 2, n], np.ones((2, 2)), np.zeros((2, 2)),
                         np.ones(2), 3, 0.01, 0.3, wrap=False)
    return max(out["R_global_hist"].max(), out["R_layer_hist"].max()), out


ENTRIES = {"kuramoto_step": kuramoto_step, "pilt_tick": pilt_tick, "kuramoto_run": kuramoto_run,
           "pilt_run": pilt_run}


@pytest.mark.parametrize("entry", ENTRIES)
@pytest.mark.parametrize("phase", PHASES)
def test_equal_phases_are_fully_coherent(rz, entry, phase):
    # Four equal phases have the coherence of one: sqrt(cos^2 + sin^2), 1 up to rounding and
    # never above it (1.96e29 at 1e20 and inf at 1e308 before the library took over).
    R, _ = ENTRIES[entry](rz, np.full(4, phase))
    assert 1.0 - 1e-15 <= R <= 1.0


@pytest.mark.parametrize("entry", ENTRIES)
@pytest.mark.parametrize("n", [len(PHASES), 5000])  # serial; pooled or threaded
def test_mixed_populations_stay_coherences(rz, entry, n):
    rng = np.random.default_rng(n)
    theta = rng.uniform(-4.0, 4.0, n)
    theta[rng.choice(n, len(PHASES), replace=False)] = PHASES
    R, out = ENTRIES[entry](rz, theta)
    assert 0.0 <= R <= 1.0
    values = np.concatenate([np.ravel(v) for v in out.values()])
    assert np.all(np.isfinite(values))


@pytest.mark.parametrize("n, offsets", [(len(PHASES), [0, 7, len(PHASES)]),
                                        (5000, [0, 2500, 5000])])
def test_steps_take_the_library_beyond_the_bound(rz, n, offsets):
    # The replay takes math.cos and math.sin (the C library) beyond 2^40 and its own formula up to
    # it: the steps agree with it bit for bit, on the calling thread and on the pool.
    rng = np.random.default_rng(7)
    theta, omega = rng.uniform(-4.0, 4.0, n), rng.normal(size=n)
    theta[rng.choice(n, len(PHASES), replace=False)] = PHASES
    got = rz.py_kuramoto_step(theta, omega, 0.01, 1.3, 0.2, 0.5, 0.3, False)
    want = reference.kuramoto_step(theta, omega, 0.01, 1.3, 0.2, 0.5, 0.3, False)
    assert bits([got["theta1"], got["dtheta"]]) == bits(want[:2])
    assert bits([got["R"], got["Psi_r"]]) == bits(want[2:])

    k, alpha, zeta = rng.normal(size=(2, 2)), rng.normal(size=(2, 2)), rng.normal(size=2)
    got = rz.py_pilt_tick(theta, omega, offsets, k, alpha, zeta, 0.01, 0.3, wrap=False)
    want = reference.pilt_tick(theta, omega, offsets, k.ravel(), alpha.ravel(), zeta, 0.01, 0.3,
                               wrap=False)
    for key, value in want.items():
        assert bits(got[key]) == bits(value), key
