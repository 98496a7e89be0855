"""py_pilt_run: the serial path against chained py_pilt_tick calls (bit for bit), the threaded path
(repeatable for a thread count, close to the serial one), history shapes, validation and layout;
and the one-layer PILT step against the Kuramoto step it reduces to."""
import math

import numpy as np
import pytest

from .support import bits, phase_gap, run_child

PREFIX = "Configuration error: "
RUN_KEYS = ["theta_final", "R_layer_hist", "R_global_hist", "V_layer_hist", "V_global_hist"]
SCALARS = (0.04, 0.3, 1.1, 0.25)  # dt, psi_global, actuation_gain, pac_gamma


def population(n, offsets, seed):
    rng = np.random.default_rng(seed)
    layers = len(offsets) - 1
    return (rng.uniform(-3.0, 3.0, n), rng.normal(size=n), offsets,
            rng.normal(size=(layers, layers)), rng.normal(0.0, 0.3, (layers, layers)),
            np.abs(rng.normal(size=layers)))


def chained_ticks(rz, theta, omega, offsets, k, alpha, zeta, n_steps, *scalars, **kw):
    rows = {"R_layer_hist": [], "R_global_hist": [], "V_layer_hist": [], "V_global_hist": []}
    for _ in range(n_steps):
        out = rz.py_pilt_tick(theta, omega, offsets, k, alpha, zeta, *scalars, **kw)
        for key, source in (("R_layer_hist", "R_layer"), ("R_global_hist", "R_global"),
                            ("V_layer_hist", "V_layer"), ("V_global_hist", "V_global")):
            rows[key].append(out[source])
        theta = out["theta1"]
    return theta, rows


@pytest.mark.parametrize("n, offsets, wrap", [
    (1, [0, 1], True),
    (900, [0, 300, 300, 900], True),
    (4095, [0, 1000, 4095], False),  # the largest population that always runs serially
])
def test_serial_run_is_chained_ticks(rz, n, offsets, wrap):
    theta, omega, offsets, k, alpha, zeta = population(n, offsets, seed=n)
    run = rz.py_pilt_run(theta, omega, offsets, k, alpha, zeta, 12, *SCALARS, wrap=wrap)
    assert list(run) == RUN_KEYS
    final, rows = chained_ticks(rz, theta, omega, offsets, k, alpha, zeta, 12, *SCALARS, wrap=wrap)
    assert bits(run["theta_final"]) == bits(final)
    for key, values in rows.items():
        assert bits(run[key]) == bits(np.array(values)), key
    assert run["R_layer_hist"].shape == (12, len(offsets) - 1)


@pytest.mark.parametrize("n, offsets", [
    (4096, [0, 1366, 1366, 4096]),   # a layer boundary on a block boundary for T = 3
    (5003, [0, 17, 2500, 5003]),
])
def test_threaded_run_repeats_and_stays_close_to_serial(rz, n, offsets):
    theta, omega, offsets, k, alpha, zeta = population(n, offsets, seed=n)
    first = rz.py_pilt_run(theta, omega, offsets, k, alpha, zeta, 20, *SCALARS)
    again = rz.py_pilt_run(theta, omega, offsets, k, alpha, zeta, 20, *SCALARS)
    for key in RUN_KEYS:
        assert bits(first[key]) == bits(again[key])
    final, rows = chained_ticks(rz, theta, omega, offsets, k, alpha, zeta, 20, *SCALARS)
    assert phase_gap(first["theta_final"], final) < 1e-11
    for key, values in rows.items():
        assert np.max(np.abs(first[key] - np.array(values))) < 1e-11, key
    # Row 0 describes the phases handed in.
    tick = rz.py_pilt_tick(theta, omega, offsets, k, alpha, zeta, *SCALARS)
    assert np.max(np.abs(first["R_layer_hist"][0] - tick["R_layer"])) < 1e-14


CHILD_RUNS = """
    import hashlib, numpy as np, vorn_rozude_native as rz
    rng = np.random.default_rng(4)
    n = 4096
    args = (rng.uniform(-3, 3, n), rng.normal(size=n), [0, 1000, 1000, 4096],
            rng.normal(size=(3, 3)), rng.normal(0, 0.3, (3, 3)), np.ones(3), 15, 0.04, 0.3)
    runs = [rz.py_pilt_run(*args) for _ in range(2)]
    digests = {hashlib.sha256(b"".join(np.asarray(v).tobytes() for v in r.values())).hexdigest()
               for r in runs}
    theta = args[0]
    for _ in range(15):
        theta = rz.py_pilt_tick(theta, *args[1:6], 0.04, 0.3)["theta1"]
    same = bool(np.array_equal(theta, runs[0]["theta_final"]))
    print(len(digests), same, runs[0]["R_global_hist"][-1].hex())
"""


def test_thread_counts():
    # T = 1 runs serially (the chained ticks exactly); T = 3 and T = 5 cut 4096 oscillators into
    # blocks of 1366/1366/1364 and 4 x 820 + 816, each repeating itself and agreeing to rounding.
    rows = {t: run_child(CHILD_RUNS, t).split() for t in (1, 3, 5)}
    assert rows[1][:2] == ["1", "True"]
    for t in (3, 5):
        assert rows[t][0] == "1"
    values = [float.fromhex(row[2]) for row in rows.values()]
    assert max(values) - min(values) < 1e-12


def test_history_shapes(rz):
    theta, omega, offsets, k, alpha, zeta = population(10, [0, 4, 10], seed=1)
    none = rz.py_pilt_run(theta, omega, offsets, k, alpha, zeta, 0, 0.1, 0.0)
    assert bits(none["theta_final"]) == bits(theta)
    assert none["R_layer_hist"].shape == (0, 2) and none["V_layer_hist"].shape == (0, 2)
    assert none["R_global_hist"].shape == (0,) and none["V_global_hist"].shape == (0,)
    empty = rz.py_pilt_run(np.zeros(0), np.zeros(0), [0, 0], np.zeros((1, 1)), np.zeros((1, 1)),
                           np.zeros(1), 3, 0.1, 0.0)
    assert empty["theta_final"].shape == (0,)
    assert empty["R_layer_hist"].tolist() == [[0.0]] * 3 and empty["V_global_hist"].tolist() == [0.0] * 3


@pytest.mark.parametrize("offsets, n, dt, message", [
    ([0], 3, 0.1, "pilt_tick: offsets must delimit at least one layer"),
    ([0, 2], 3, 0.1, "pilt_tick: theta (3) / omega (3) must match offsets total (2)"),
    ([1, 3], 3, 0.1, "pilt_tick: offsets must start at 0 and be non-decreasing"),
    ([0, 1, 3], 3, math.nan, "pilt_tick: expected k/alpha of length 4 and zeta of length 2"),
    ([0, 3], 3, math.inf, "pilt_tick: dt must be finite"),
])
def test_validation_messages(rz, offsets, n, dt, message):
    with pytest.raises(ValueError) as info:
        rz.py_pilt_run(np.zeros(n), np.zeros(n), offsets, np.zeros((1, 1)), np.zeros((1, 1)),
                       np.zeros(1), 5, dt, 0.0)
    assert str(info.value) == PREFIX + message


def test_layout_is_tested_before_validation(rz):
    with pytest.raises(TypeError) as info:
        rz.py_pilt_run(np.zeros(6)[::2], np.zeros(3), [0], np.zeros((1, 1)), np.zeros((1, 1)),
                       np.zeros(1), 5, math.nan, 0.0)
    assert str(info.value) == "The given array is not contiguous or is misaligned."


def test_one_layer_is_the_kuramoto_model(rz):
    # One layer without drive: w = (k g) R, so the step is the Kuramoto step with K = k g and the
    # same lag, up to the grouping of the rate.
    rng = np.random.default_rng(12)
    theta, omega = rng.uniform(-3, 3, 500), rng.normal(size=500)
    pilt = rz.py_pilt_tick(theta, omega, [0, 500], np.array([[1.5]]), np.array([[0.4]]),
                           np.zeros(1), 0.05, 0.0, 2.0)
    kuramoto = rz.py_kuramoto_step(theta, omega, 0.05, 3.0, 0.4)
    assert np.allclose(pilt["dtheta"], kuramoto["dtheta"], rtol=0, atol=1e-13)
    assert phase_gap(pilt["theta1"], kuramoto["theta1"]) < 1e-13
    assert pilt["R_global"] == pytest.approx(kuramoto["R"], abs=1e-15)
