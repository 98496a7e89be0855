"""PyReducedMHD: steps and runs against the plain-Python replay bit for bit (through the first
sawtooth crash), histories, the all-NaN state and runs too long to hold."""
import math

import pytest

from .oracles import HUGE_COUNTS, ReducedMhd, exact


def test_run_through_the_first_crash_matches_the_replay(rz):
    model, replay = rz.PyReducedMHD(), ReducedMhd()
    # A step of another length first: run() must use 0.01 whatever came before.
    assert model.step(0.003) == replay.step(0.003)
    results = model.run(700)
    expected = [replay.step(0.01) for _ in range(700)]
    assert [exact(r[:1]) + [r[1]] for r in results] == [exact(e[:1]) + [e[1]] for e in expected]
    assert all(type(c) is bool for _, c in results)
    # The first crash comes at the 652nd step; the amplitude returned is the one before it.
    first = next(i for i, (_, crashed) in enumerate(results) if crashed)
    assert first + 2 == 652
    assert results[first][0] > 0.1 and results[first - 1][0] <= 0.1
    assert model.crash_count == replay.crash_count > 0
    assert exact(model.amplitude_history()) == exact(replay.history)


def test_first_step_is_resistive_diffusion_of_psi(rz):
    # phi starts at zero, so psi + eta lap(psi) dt on the interior and its largest modulus.
    replay = ReducedMhd()
    lap = replay.laplacian(replay.psi)
    dt = 0.5
    expected = max(abs(replay.psi[i][0] + lap[i][0] * 1e-4 * dt) for i in range(1, 99))
    amplitude, crashed = rz.PyReducedMHD().step(dt)
    assert amplitude == expected and not crashed


def test_history_is_a_copy_and_grows_with_step_and_run(rz):
    model = rz.PyReducedMHD()
    assert model.amplitude_history().shape == (0,)
    assert model.run(0) == []
    model.step(0.01)
    model.run(3)
    history = model.amplitude_history()
    assert history.dtype.name == "float64" and history.shape == (4,)
    history[:] = -1.0
    assert (model.amplitude_history() > 0).all()
    assert model.crash_count == 0


def test_nan_state_reports_zero_amplitude_and_no_crash(rz):
    model = rz.PyReducedMHD()
    assert model.step(math.nan) == (0.0, False)
    assert model.run(2) == [(0.0, False), (0.0, False)]
    assert model.crash_count == 0


@pytest.mark.parametrize("n_steps", HUGE_COUNTS)
def test_run_too_long_to_hold_is_refused_before_any_step(rz, n_steps):
    model = rz.PyReducedMHD()
    model.step(0.01)
    with pytest.raises(MemoryError) as info:
        model.run(n_steps)
    assert str(info.value) == f"a run of {n_steps} steps cannot be held in memory"
    assert len(model.amplitude_history()) == 1
    # Untouched: the next step is the second step of a fresh replay.
    replay = ReducedMhd()
    replay.step(0.01)
    assert model.step(0.01) == replay.step(0.01)
