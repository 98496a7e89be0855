"""PyPlasma2D: trajectories replayed bit for bit against a NumPy transcription of the step
(element-wise arithmetic in the same grouping, the mean summed cell by cell), the listed values,
measurements and refusals."""
import functools
import math

import numpy as np
import pytest

CONFIG = "Configuration error: "
NAN, INF = float("nan"), float("inf")
SIDE = 40


class ReferencePlasma:
    def __init__(self):
        i, j = np.indices((SIDE, SIDE))
        d = np.sqrt((j - 20.0) ** 2 + (i - 20.0) ** 2)
        self.mask = np.where(d < 16.0, 1.0, 0.0)
        self.rho = d * 0.0625
        self.t = np.zeros((SIDE, SIDE))

    @np.errstate(over="ignore", invalid="ignore")
    def step(self, action):
        q_axis = -0.2 * action + 1.0
        shear = (action * 0.5 + 3.0) - q_axis
        q = (shear * self.rho) * self.rho + q_axis
        island = functools.reduce(np.logical_or, (np.abs(q - r) < 0.05 for r in (1.5, 2.0, 2.5, 3.0)))
        chi = np.where(island, 0.5, 0.01)
        t = self.t
        t[20, 20] += 5.0
        n = max(1, math.ceil(1.0 / (1.0 / (max(chi.max(), 1e-12) * 4.0))))
        dt = 1.0 / n
        for _ in range(n):
            lap = (((np.roll(t, 1, 0) + np.roll(t, -1, 0)) + np.roll(t, 1, 1)) + np.roll(t, -1, 1)) + -4.0 * t
            s = t + ((chi * lap) - (t * 1e-4) * t) * dt
            t = np.where(s > 0.0, s, 0.0)  # max(s, 0): a NaN sum gives 0
        t = np.where(self.mask < 0.5, 0.0, t)
        t = np.where(t < 0.0, 0.0, np.where(t > 100.0, 100.0, t))
        self.t = t
        total = functools.reduce(lambda a, b: a + b, t.ravel().tolist(), -0.0)
        return float(t[20, 20]), total / float(np.count_nonzero(self.mask > 0.5))


def bits(pairs):
    return [(a.hex(), b.hex()) for a, b in pairs]


def test_mask_has_the_listed_region():
    assert np.count_nonzero(ReferencePlasma().mask) == 793


@pytest.mark.parametrize("actions", [
    [0.0] * 200,
    # Sweeps the islands across the region, on and off the axis, with and without sub-steps.
    list(np.sin(np.arange(150) * 0.37) * 3.0),
    [-2.5, -10.0, -20 / 7, 1e308, -1e308, 0.0, 1.0, -1.0] * 6,
])
def test_trajectory_matches_the_reference(rz, actions):
    model, reference = rz.PyPlasma2D(), ReferencePlasma()
    got = [model.step(a) for a in actions]
    assert bits(got) == bits([reference.step(a) for a in actions])
    assert model.measure_core_temp(0.0) == reference.t[20, 20]


def test_listed_values(rz):
    model = rz.PyPlasma2D()
    assert model.step(0.0) == (4.800075112421875, 0.006302080690317623)
    assert model.measure_core_temp(0.5) == 5.300075112421875
    assert model.step(0.0) == (9.40557848585992, 0.012595381222897621)
    assert model.step(0.0) == (13.822044490434116, 0.018874897386121886)
    for _ in range(196):
        model.step(0.0)
    assert model.step(0.0) == (100.0, 0.7284314128895639)


@pytest.mark.parametrize("action, core, mean", [
    (-2.5, 1.25, 0.006305170239596469),  # q = 1.5 on the axis: the core is driven to the floor
    (-10.0, 1.25, None),                 # q = 3 on the axis
    (-20 / 7, 4.7975, None),             # flat q near 1.5714: no island, one sub-step
    (1e308, 4.7975, None),               # q far from every rational value
])
def test_listed_first_steps(rz, action, core, mean):
    got = rz.PyPlasma2D().step(action)
    assert got[0] == core
    if mean is not None:
        assert got[1] == mean
    if action == 1e308:
        assert got == rz.PyPlasma2D().step(-20 / 7)


@pytest.mark.parametrize("noise, value", [(0.0, 0.0), (-1.0, 0.0), (250.0, 100.0), (1e308, 100.0),
                                          (3.5, 3.5), (-0.0, 0.0)])
def test_measurement_of_a_new_model(rz, noise, value):
    assert rz.PyPlasma2D().measure_core_temp(noise) == value


@pytest.mark.parametrize("entry, value, message", [
    ("step", NAN, "Plasma2D action must be finite"),
    ("step", INF, "Plasma2D action must be finite"),
    ("step", -INF, "Plasma2D action must be finite"),
    ("measure_core_temp", NAN, "Plasma2D measurement_noise must be finite"),
    ("measure_core_temp", -INF, "Plasma2D measurement_noise must be finite"),
])
def test_refusals_leave_the_model_unchanged(rz, entry, value, message):
    model, twin = rz.PyPlasma2D(), rz.PyPlasma2D()
    for m in (model, twin):
        m.step(0.3)
    before = model.measure_core_temp(0.0)
    with pytest.raises(ValueError) as info:
        getattr(model, entry)(value)
    assert str(info.value) == CONFIG + message
    assert model.measure_core_temp(0.0) == before
    assert [model.step(0.0) for _ in range(3)] == [twin.step(0.0) for _ in range(3)]


def test_argument_conversion(rz):
    model = rz.PyPlasma2D()
    assert model.step(action=0) == rz.PyPlasma2D().step(0.0)  # an int converts
    with pytest.raises(TypeError):
        model.step(None)
    with pytest.raises(TypeError):
        model.measure_core_temp()
    with pytest.raises(TypeError):
        rz.PyPlasma2D(1.0)
