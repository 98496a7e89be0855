"""rutherford_island_growth against the formula bit for bit; simulate_tearing_mode: the empty
shot, repeatable seeds, disruption and onset rules, and the statistics of its noise."""
import math

import numpy as np
import pytest
from scipy import stats

from .oracles import HUGE_COUNTS, exact, rutherford

NAN, INF = math.nan, math.inf


@pytest.mark.parametrize("args", [
    (0.01, -0.5, 0.8, 0.05, 0.01),
    (1.6, -0.5, 0.8, 0.05, 0.01),
    (7.99, -0.1, 0.8, 0.05, 0.01),
    (0.3, 0.2, 2.5, 0.0, -0.7),
    (12.0, -0.5, 0.8, 0.05, 0.01),      # 1 - w/12 = +0: a zero signed like the drive
    (12.0, 0.5, 0.8, 0.05, 0.01),
    (12.0, -0.5, 0.8, 0.05, -0.01),
    (0.0, -0.5, 0.8, 0.0, 0.01),        # 0/0 in the bootstrap term
    (-0.0, 0.0, 0.0, 0.0, 1.0),
    (1e200, -0.5, 0.8, 1e200, 0.01),    # w·w overflows
    (INF, -0.5, 0.8, 0.05, 0.01),
    (0.5, NAN, 0.8, 0.05, 0.01),
    (0.5, -0.5, INF, 0.05, 0.0),
    (5e-324, -0.5, 0.8, 5e-324, 1e300),
])
def test_rutherford_matches_the_formula(rz, args):
    assert exact([rz.rutherford_island_growth(*args)]) == exact([rutherford(*args)])


def test_rutherford_known_values(rz):
    assert rz.rutherford_island_growth(0.01, -0.5, 0.8, 0.05, 0.01) == 0.02574775641025641
    assert exact([rz.rutherford_island_growth(12.0, -0.5, 0.8, 0.05, 0.01)]) == ["-0x0.0p+0"]
    assert math.isnan(rz.rutherford_island_growth(0.0, -0.5, 0.8, 0.0, 0.01))
    # The pinned order, not the docstring's formula read left to right: they differ in the last
    # bit for this width.
    w, dp, bp, wc, dt = 0.07, -0.5, 0.8, 0.05, 0.01
    left_to_right = (dp + bp * w / (w**2 + wc**2)) * (1 - w / 12) * dt
    assert rz.rutherford_island_growth(w, dp, bp, wc, dt) == rutherford(w, dp, bp, wc, dt)
    assert rutherford(w, dp, bp, wc, dt) != left_to_right


@pytest.mark.parametrize("seed", [None, 0, 7])
def test_zero_steps_give_the_empty_shot(rz, seed):
    assert rz.simulate_tearing_mode(0, seed) == ([], 0, -1)


def test_seeds_repeat_and_unseeded_shots_differ(rz):
    shot = rz.simulate_tearing_mode(3000, 42, 1.1, 0.07)
    assert rz.simulate_tearing_mode(3000, seed=42, beta_p=1.1, w_crit=0.07) == shot
    assert rz.simulate_tearing_mode(3000, 43, 1.1, 0.07) != shot
    assert rz.simulate_tearing_mode(50) != rz.simulate_tearing_mode(50)
    signal, label, time = rz.simulate_tearing_mode(200, 5)
    assert type(signal) is list and len(signal) == 200 and (label, time) == (0, -1)
    assert all(w >= 0.001 for w in signal)


def implied_noise(signal, beta_p, w_crit, onset, first=0):
    """z_L = (w_L − w'_{L−1} − dw(w'_{L−1}))/0.02, w' the width after any re-seed, on the steps
    from `first` whose width is above the floor."""
    z, w = [], 0.01
    for step, width in enumerate(signal):
        delta_prime = -0.5
        if step > onset:
            delta_prime = -0.1
            if w < 0.1:
                w = 0.15
        if step >= first and width > 0.001:
            z.append((width - w - rutherford(w, delta_prime, beta_p, w_crit, 0.01)) / 0.02)
        w = width
    return z


def assert_standard_normal(z):
    z = np.asarray(z)
    assert abs(z.mean()) < 0.02 and abs(z.std() - 1.0) < 0.02
    assert stats.kstest(z, "norm").pvalue > 1e-3


def test_noise_before_any_onset_is_standard_normal(rz):
    # No onset acts before step 201: delta' is -0.5 throughout these 200 steps.
    z = []
    for seed in range(200):
        signal, _, _ = rz.simulate_tearing_mode(200, seed)
        z += implied_noise(signal, 0.8, 0.05, onset=10**9, first=20)
    assert len(z) > 30_000
    assert_standard_normal(z)


def test_disruption_and_onset_rules(rz):
    # beta_p = 2: the island sits near w = 4 until delta' switches to -0.1, then grows past 8.
    onsets, z = [], []
    for seed in range(60):
        signal, label, time = rz.simulate_tearing_mode(20_000, seed, 2.0, 0.05)
        assert label == 1
        assert signal[-1] > 8.0 and max(signal[:-1]) <= 8.0
        onset = len(signal) - 1 - time
        assert onset == 9999 or 200 <= onset <= 799
        assert time > 0
        onsets.append(onset)
        z += implied_noise(signal, 2.0, 0.05, onset)
    # An onset is drawn with probability 1/2; without one the switch comes after step 9999.
    drawn = sum(onset != 9999 for onset in onsets)
    assert 15 <= drawn <= 45
    assert_standard_normal(z)


def test_disruption_before_the_onset_reports_a_negative_time(rz):
    # beta_p = 100 drives the island past 8 within the first 200 steps.
    kinds = set()
    for seed in range(40):
        signal, label, time = rz.simulate_tearing_mode(1000, seed, 100.0)
        steps = len(signal) - 1
        assert label == 1 and steps < 200 and time < 0
        onset = steps - time
        assert onset == 9999 or 200 <= onset <= 799
        kinds.add(onset == 9999)
    assert kinds == {True, False}


@pytest.mark.parametrize("steps", HUGE_COUNTS)
@pytest.mark.parametrize("seed", [None, 3])
def test_shot_too_long_to_hold_is_refused(rz, steps, seed):
    with pytest.raises(MemoryError) as info:
        rz.simulate_tearing_mode(steps, seed)
    assert str(info.value) == f"a tearing shot of {steps} steps cannot be held in memory"
