"""py_kuramoto_step and py_kuramoto_run: the step against a pure-Python replay (bit for bit), the
serial run against chained steps, the threaded run (repeatable for a thread count, close to the
serial one), the Kuramoto-Sakaguchi order parameter, validation, layout and result dicts."""
import math

import numpy as np
import pytest

from . import reference
from .support import bits, phase_gap, run_child

PREFIX = "Configuration error: "
NOT_CONTIGUOUS = "The given array is not contiguous or is misaligned."


def oscillators(n, seed):
    rng = np.random.default_rng(seed)
    return rng.uniform(-math.pi, math.pi, n), rng.normal(size=n)


def chained_steps(rz, theta, omega, n_steps, *args, **kw):
    r_hist, psi_hist = [], []
    for _ in range(n_steps):
        out = rz.py_kuramoto_step(theta, omega, *args, **kw)
        r_hist.append(out["R"])
        psi_hist.append(out["Psi_r"])
        theta = out["theta1"]
    return theta, r_hist, psi_hist


@pytest.mark.parametrize("options", [
    dict(dt=0.05, k=1.5),
    dict(dt=0.05, k=1.5, alpha=0.4, zeta=0.8, psi=-1.1),
    dict(dt=0.3, k=-2.0, alpha=-0.2, zeta=math.nan, psi=0.3),  # a NaN drive is added
    dict(dt=0.05, k=2.0, zeta=-0.0, psi=math.inf, wrap=False),  # a zero drive adds nothing
])
def test_step_matches_the_replay_bit_for_bit(rz, options):
    theta, omega = oscillators(41, seed=5)
    theta[:3] = [0.0, -0.0, 50.0]
    out = rz.py_kuramoto_step(theta, omega, **options)
    assert list(out) == ["theta1", "dtheta", "R", "Psi_r", "Psi"]
    theta1, dtheta, R, psi_r = reference.kuramoto_step(theta, omega, **options)
    assert bits(out["theta1"]) == bits(theta1) and bits(out["dtheta"]) == bits(dtheta)
    assert bits(out["R"]) == bits(R) and bits(out["Psi_r"]) == bits(psi_r)
    assert bits(out["Psi"]) == bits(options.get("psi", 0.0))


def test_free_rotation_and_the_fold(rz):
    theta, omega = oscillators(300, seed=6)
    omega *= 40.0
    free = rz.py_kuramoto_step(theta, omega, 0.1, 0.0, wrap=False)
    assert bits(free["theta1"]) == bits(theta + 0.1 * omega)  # k = 0 and zeta = 0
    wrapped = rz.py_kuramoto_step(theta, omega, 0.1, 0.0)
    assert np.all(np.abs(wrapped["theta1"]) <= math.pi)
    assert bits(wrapped["dtheta"]) == bits(free["dtheta"])
    assert phase_gap(wrapped["theta1"], free["theta1"]) < 1e-14
    edge = rz.py_kuramoto_step(np.array([-3.1415926535897936]), np.zeros(1), 0.1, 0.0)
    assert edge["theta1"].tolist() == [math.pi]


def test_zero_drive_of_either_sign_is_the_same(rz):
    theta, omega = oscillators(50, seed=7)
    for psi in (0.3, math.inf, math.nan):
        plus = rz.py_kuramoto_step(theta, omega, 0.05, 1.0, 0.2, 0.0, psi)
        minus = rz.py_kuramoto_step(theta, omega, 0.05, 1.0, 0.2, -0.0, psi)
        assert bits(plus["theta1"]) == bits(minus["theta1"])
        assert bits(plus["Psi"]) == bits(psi)


def test_nan_coupling_spreads(rz):
    theta, omega = oscillators(5, seed=8)
    out = rz.py_kuramoto_step(theta, omega, 0.05, math.nan)
    assert np.all(np.isnan(out["theta1"])) and np.all(np.isnan(out["dtheta"]))


def test_empty_population_and_no_steps(rz):
    empty = np.zeros(0)
    step = rz.py_kuramoto_step(empty, empty, 0.1, 1.0)
    assert step["theta1"].shape == (0,) and step["dtheta"].shape == (0,)
    assert (step["R"], step["Psi_r"]) == (0.0, 0.0)
    run = rz.py_kuramoto_run(empty, empty, 4, 0.1, 1.0, psi=0.5)
    assert list(run) == ["theta_final", "R_hist", "Psi_r_hist", "Psi"]
    assert run["theta_final"].shape == (0,)
    assert run["R_hist"].tolist() == [0.0] * 4 and run["Psi_r_hist"].tolist() == [0.0] * 4
    assert run["Psi"] == 0.5
    theta, omega = oscillators(3000, seed=9)
    none = rz.py_kuramoto_run(theta, omega, 0, 0.1, 1.0)
    assert bits(none["theta_final"]) == bits(theta)
    assert none["R_hist"].shape == (0,) and none["Psi_r_hist"].shape == (0,)


@pytest.mark.parametrize("n", [1, 1000, 2047])
def test_serial_run_is_chained_steps(rz, n):
    theta, omega = oscillators(n, seed=n)
    args = (0.02, 1.7, 0.3, 0.6, -0.4)
    run = rz.py_kuramoto_run(theta, omega, 25, *args)
    final, r_hist, psi_hist = chained_steps(rz, theta, omega, 25, *args)
    assert bits(run["theta_final"]) == bits(final)
    assert bits(run["R_hist"]) == bits(r_hist) and bits(run["Psi_r_hist"]) == bits(psi_hist)


@pytest.mark.parametrize("n", [2048, 4096, 5001])
def test_threaded_run_repeats_and_stays_close_to_serial(rz, n):
    theta, omega = oscillators(n, seed=n)
    args = (0.02, 1.7, 0.3, 0.6, -0.4)
    first = rz.py_kuramoto_run(theta, omega, 30, *args)
    again = rz.py_kuramoto_run(theta, omega, 30, *args)
    for key in first:
        assert bits(first[key]) == bits(again[key])
    final, r_hist, psi_hist = chained_steps(rz, theta, omega, 30, *args)
    assert phase_gap(first["theta_final"], final) < 1e-11
    assert np.max(np.abs(first["R_hist"] - r_hist)) < 1e-12
    assert phase_gap(first["Psi_r_hist"], psi_hist) < 1e-11


CHILD_RUNS = """
    import hashlib, numpy as np, vorn_rozude_native as rz
    for n in (2048, 4096):
        rng = np.random.default_rng(n)
        theta, omega = rng.uniform(-3, 3, n), rng.normal(size=n)
        runs = [rz.py_kuramoto_run(theta, omega, 40, 0.02, 1.7, 0.3, 0.6, -0.4) for _ in range(2)]
        digests = {hashlib.sha256(b"".join(np.asarray(v).tobytes() for v in r.values())).hexdigest()
                   for r in runs}
        print(n, len(digests), runs[0]["R_hist"][-1].hex())
"""


def test_thread_counts_each_repeat():
    # Block sizes 683/683/682 (T = 3) and 410 x 4 + 408 (T = 5) for N = 2048: each count repeats
    # itself; the order parameters of different counts agree to rounding.
    lines = {threads: run_child(CHILD_RUNS, threads).splitlines() for threads in (1, 3, 5)}
    for threads, rows in lines.items():
        assert [row.split()[1] for row in rows] == ["1", "1"], threads
    for index in range(2):
        values = [float.fromhex(lines[t][index].split()[2]) for t in lines]
        assert max(values) - min(values) < 1e-12


def test_kuramoto_sakaguchi_order_parameter(rz):
    # Lorentzian frequencies of half-width g at deterministic quantiles and a lag alpha lock into
    # a state of coherence R = sqrt(1 - 2 g / (K cos alpha)).
    n, g, coupling, alpha = 20000, 0.5, 4.0, 0.3
    omega = g * np.tan(np.pi * (np.arange(n) + 0.5) / n - np.pi / 2)
    theta = np.random.default_rng(3).uniform(-np.pi, np.pi, n)
    run = rz.py_kuramoto_run(theta, omega, 4000, 0.01, coupling, alpha)
    expected = math.sqrt(1.0 - 2.0 * g / (coupling * math.cos(alpha)))
    assert abs(np.mean(run["R_hist"][-500:]) - expected) < 5e-3


# ---- validation and layout ---------------------------------------------------------------

@pytest.mark.parametrize("entry, n_theta, n_omega, dt, message", [
    ("step", 3, 4, 0.1, "kuramoto_step: theta (3) and omega (4) length mismatch"),
    ("run", 3, 4, 0.1, "kuramoto_run: theta (3) and omega (4) length mismatch"),
    ("run", 0, 2, math.inf, "kuramoto_run: theta (0) and omega (2) length mismatch"),
    ("step", 2, 2, math.nan, "kuramoto_step: dt must be finite"),
    ("run", 2, 2, -math.inf, "kuramoto_run: dt must be finite"),
])
def test_validation_messages(rz, entry, n_theta, n_omega, dt, message):
    theta, omega = np.zeros(n_theta), np.zeros(n_omega)
    with pytest.raises(ValueError) as info:
        if entry == "step":
            rz.py_kuramoto_step(theta, omega, dt, 1.0)
        else:
            rz.py_kuramoto_run(theta, omega, 3, dt, 1.0)
    assert str(info.value) == PREFIX + message


@pytest.mark.parametrize("entry", ["step", "run"])
@pytest.mark.parametrize("bad", ["theta", "omega"])
def test_strided_arrays_are_refused_first(rz, entry, bad):
    arrays = dict(theta=np.zeros(3), omega=np.zeros(4))  # lengths that do not match either
    arrays[bad] = np.zeros(8)[::2]
    with pytest.raises(TypeError) as info:
        if entry == "step":
            rz.py_kuramoto_step(arrays["theta"], arrays["omega"], math.nan, 1.0)
        else:
            rz.py_kuramoto_run(arrays["theta"], arrays["omega"], 2, math.nan, 1.0)
    assert str(info.value) == NOT_CONTIGUOUS
    empty = np.zeros(8)[::2][:0]
    assert rz.py_kuramoto_step(empty, empty, 0.1, 1.0)["R"] == 0.0
