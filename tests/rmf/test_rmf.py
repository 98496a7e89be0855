"""The rotating-magnetic-field controller and its settings: configuration and certificate copy
semantics, the pacing enumeration, ticks against a pure-Python replay, the refused band, strided
trajectories and the lower time bounds of paced ticks."""
import math
import time

import numpy as np
import pytest

from .reference import TWO_PI, RmfReference


def bits(values):
    return np.asarray(values, dtype=np.float64).view(np.uint64).tolist()


def controller(rz, n_neurons=128, max_phase_error=1.5707963267948966, band=(5.0e6, 1.0e5),
               **config):
    cert = rz.PyRmfAotCertificate(*band, max_phase_error=max_phase_error)
    return rz.PyRmfController(rz.PyRmfConfig(n_neurons=n_neurons, aot_safety=cert, **config))


# ---- configuration, certificate, pacing mode --------------------------------------------------

def test_config_defaults(rz):
    c = rz.PyRmfConfig()
    assert (c.f_rmf_nom_hz, c.f_sampling_hz, c.k_p, c.k_d, c.n_neurons) == \
        (1000000.0, 10000000.0, 0.5, 0.01, 128)
    cert = c.aot_safety
    assert (cert.max_freq_hz, cert.min_freq_hz, cert.max_phase_error) == \
        (5000000.0, 100000.0, 1.5707963267948966)


def test_certificate_is_held_by_value(rz):
    config = rz.PyRmfConfig()
    read = config.aot_safety
    read.max_freq_hz = 7.0
    assert config.aot_safety.max_freq_hz == 5.0e6  # the read gave a copy
    assert config.aot_safety is not config.aot_safety
    config.aot_safety = read
    assert config.aot_safety.max_freq_hz == 7.0
    read.max_freq_hz = 8.0  # the write copied the values
    assert config.aot_safety.max_freq_hz == 7.0
    given = rz.PyRmfAotCertificate(1.0, 2.0, 3.0)
    config = rz.PyRmfConfig(aot_safety=given)
    given.min_freq_hz = 9.0
    assert (config.aot_safety.max_freq_hz, config.aot_safety.min_freq_hz) == (1.0, 2.0)


def test_settings_store_any_value(rz):
    cert = rz.PyRmfAotCertificate(min_freq_hz=1e7, max_freq_hz=math.nan)
    assert cert.min_freq_hz == 1e7 and math.isnan(cert.max_freq_hz)
    config = rz.PyRmfConfig(f_sampling_hz=5, k_p=-math.inf, aot_safety=cert)
    assert type(config.f_sampling_hz) is float and config.f_sampling_hz == 5.0
    config.n_neurons = 0
    assert config.n_neurons == 0


@pytest.mark.parametrize("make, exc", [
    (lambda rz: rz.PyRmfConfig(n_neurons=-1), OverflowError),
    (lambda rz: rz.PyRmfConfig(n_neurons=2.0), TypeError),
    (lambda rz: rz.PyRmfConfig(aot_safety=None), TypeError),
    (lambda rz: rz.PyRmfConfig(k_p=None), TypeError),
    (lambda rz: rz.PyRmfAotCertificate(max_phase_error="x"), TypeError),
    (lambda rz: rz.PyPacingMode(), TypeError),
])
def test_settings_refuse_wrong_types(rz, make, exc):
    with pytest.raises(exc):
        make(rz)


@pytest.mark.parametrize("cls, field", [("PyRmfConfig", "k_p"), ("PyRmfConfig", "aot_safety"),
                                        ("PyRmfAotCertificate", "min_freq_hz")])
def test_attributes_have_no_deleter(rz, cls, field):
    with pytest.raises(AttributeError, match=r"^property has no deleter$"):
        delattr(getattr(rz, cls)(), field)


def test_pacing_mode_members(rz):
    mode = rz.PyPacingMode
    assert (int(mode.Sleep), int(mode.Spin)) == (0, 1)
    assert (repr(mode.Sleep), repr(mode.Spin)) == ("PyPacingMode.Sleep", "PyPacingMode.Spin")
    assert mode.Spin is mode.Spin and mode.Sleep is not mode.Spin


# ---- controller ticks -----------------------------------------------------------------------

def test_first_ticks_of_a_default_controller(rz):
    c = rz.PyRmfController(rz.PyRmfConfig())
    assert (c.phi_ant, c.omega_rmf, c.safety_violations) == (0.0, 6283185.307179586, 0)
    assert c.step(0.0) == 0.6283185307179586
    assert c.step(0.0) == 0.6911503837897545  # no plasma rotation: clamped to the band floor
    assert (c.omega_rmf, c.safety_violations) == (628318.5307179586, 1)
    c = rz.PyRmfController(rz.PyRmfConfig())
    assert [c.step(p) for p in (0.0, 0.1, 0.2)] == \
        [0.6283185307179586, 0.7283185307179587, 0.8283185307179588]
    assert (c.omega_rmf, c.safety_violations) == (1000000.0000000009, 0)


def test_controller_copies_its_configuration(rz):
    config = rz.PyRmfConfig()
    c = rz.PyRmfController(config)
    config.f_rmf_nom_hz = 2.0e6
    assert c.omega_rmf == 6283185.307179586


@pytest.mark.parametrize("n_neurons", [0, 128])
@pytest.mark.parametrize("max_phase_error", [0.5, 1.5707963267948966])
def test_random_walk_matches_the_replay(rz, n_neurons, max_phase_error):
    # A plasma rotating near the nominal rate with phase noise: errors of both signs, spikes,
    # safety stops (bound 0.5) and band clamps all occur over 10,000 ticks.
    rng = np.random.default_rng(n_neurons + 7)
    phases = np.cumsum(0.6 + rng.normal(0.0, 0.4, 10_000))
    phases = np.fmod(phases, TWO_PI) - 1.0
    native = controller(rz, n_neurons, max_phase_error)
    reference = RmfReference(n_neurons=n_neurons, max_phase_error=max_phase_error)
    half = len(phases) // 2
    got = [native.step(float(p)) for p in phases[:half]] + list(native.step_horizon(phases[half:]))
    want = [reference.step(float(p)) for p in phases]
    assert bits(got) == bits(want)
    assert bits([native.omega_rmf]) == bits([reference.omega_rmf])
    assert native.safety_violations == reference.safety_violations > 0


def test_safety_stop_keeps_the_previous_sample(rz):
    c = controller(rz, 0, 0.5)
    c.step(0.0)
    phi = c.phi_ant
    assert c.step(phi - math.asin(0.6)) == phi and c.safety_violations == 1
    # The next tick measures the plasma advance from the last completed tick (phase 0.0).
    reference = RmfReference(n_neurons=0, max_phase_error=0.5)
    reference.step(0.0)
    reference.step(phi - math.asin(0.6))
    assert c.step(0.1) == reference.step(0.1)
    assert c.omega_rmf == reference.omega_rmf


def test_phase_advance_beyond_pi_is_wrapped(rz):
    c = controller(rz, 0, f_sampling_hz=1.0e3, f_rmf_nom_hz=1.0,
                   band=(1e9, -1e9))
    c.step(0.0)
    c.step(1.5 * math.pi)  # counts as -pi/2 per tick
    # The measured rate, up to the error term k_p e dt (below 1e-3 here).
    assert c.omega_rmf == pytest.approx(-0.5 * math.pi * 1.0e3, abs=1e-3)


@pytest.mark.parametrize("low, high", [(1e7, 5e6), (math.nan, 5e6), (1e5, math.nan),
                                       (math.nan, math.nan)])
def test_band_without_a_clamp_is_refused(rz, low, high):
    config = rz.PyRmfConfig(aot_safety=rz.PyRmfAotCertificate(max_freq_hz=high, min_freq_hz=low))
    with pytest.raises(ValueError, match=r"^Configuration error: aot_safety needs min_freq_hz"):
        rz.PyRmfController(config)


def test_sizes_beyond_memory_are_a_memory_error(rz):
    with pytest.raises(MemoryError):
        rz.PyRmfController(rz.PyRmfConfig(n_neurons=2**62))
    c = controller(rz)
    with pytest.raises(MemoryError):  # a broadcast view of 2^40 samples: 8 TB of results
        c.step_horizon(np.broadcast_to(np.zeros(1), (2**40,)))
    assert (c.phi_ant, c.safety_violations) == (0.0, 0)


# ---- step_horizon ---------------------------------------------------------------------------

def trajectory(n=40):
    return np.linspace(0.0, 3.9, n)


@pytest.mark.parametrize("view", [
    lambda a: a[::-1], lambda a: a[::3], lambda a: a[::-2],
    lambda a: np.asfortranarray(np.stack([a, a]))[0],
    lambda a: np.broadcast_to(a[:1], (7,)),
])
def test_strided_trajectory_equals_its_copy(rz, view):
    values = view(trajectory())
    strided, contiguous = controller(rz), controller(rz)
    assert bits(strided.step_horizon(values)) == bits(contiguous.step_horizon(values.copy()))
    assert strided.omega_rmf == contiguous.omega_rmf


@pytest.mark.parametrize("values", [np.zeros(0), trajectory(8)[::-5][:1], np.array([0.3])])
def test_short_trajectories(rz, values):
    c, ref = controller(rz), controller(rz)
    out = c.step_horizon(values)
    assert out.dtype == np.float64 and out.shape == values.shape
    assert bits(out) == bits([ref.step(float(v)) for v in values])
    assert c.phi_ant == ref.phi_ant


@pytest.mark.parametrize("bad", [[0.0, 1.0], np.zeros((2, 2)), np.zeros(3, np.float32)])
def test_trajectory_conversion_leaves_state(rz, bad):
    c = controller(rz)
    with pytest.raises(TypeError) as info:
        c.step_horizon(bad)
    assert info.value.__notes__ == ["while processing 'phi_plasma_traj'"]
    assert (c.phi_ant, c.safety_violations) == (0.0, 0)


# ---- pacing ---------------------------------------------------------------------------------

def test_spin_pacing_lower_bound(rz):
    c = rz.PyRmfController(rz.PyRmfConfig())
    start = time.perf_counter()
    c.enable_pacing(rz.PyPacingMode.Spin)
    c.step_horizon(np.zeros(1_000_000))
    assert time.perf_counter() - start >= 0.1  # 10^6 periods of 100 ns


@pytest.mark.parametrize("mode", ["Sleep", "Spin"])
def test_paced_ticks_keep_their_period(rz, mode):
    c = controller(rz, f_sampling_hz=500.0, f_rmf_nom_hz=100.0,
                   band=(1e9, -1e9))
    ref = controller(rz, f_sampling_hz=500.0, f_rmf_nom_hz=100.0,
                     band=(1e9, -1e9))
    values = trajectory(10)
    start = time.perf_counter()  # the first period runs from enable_pacing
    c.enable_pacing(getattr(rz.PyPacingMode, mode))
    out = c.step_horizon(values)
    assert time.perf_counter() - start >= 10 * 0.002  # each tick waits its 2 ms
    assert bits(out) == bits(ref.step_horizon(values))  # pacing changes no value
