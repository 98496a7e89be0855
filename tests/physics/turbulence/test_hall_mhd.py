"""PyHallMHD: reproducible noise, the analytic linear decay at n = 4, run against step, the
degenerate grids, the histories and the refusals."""
import numpy as np
import pytest

DT = 0.005


def test_seeded_runs_repeat_and_unseeded_ones_differ(rz):
    a = rz.PyHallMHD(n=16, seed=123, background_amplitude=0.3)
    b = rz.PyHallMHD(n=16, seed=123, background_amplitude=0.3)
    assert [a.step() for _ in range(5)] == [b.step() for _ in range(5)]
    assert a.energy_history.tobytes() == b.energy_history.tobytes()
    assert rz.PyHallMHD(n=16, seed=124).step() != rz.PyHallMHD(n=16, seed=123).step()
    assert rz.PyHallMHD(n=16).step() != rz.PyHallMHD(n=16).step()


@pytest.mark.parametrize("n, amplitude", [(8, 0.0), (24, 0.5)])
def test_run_equals_steps_of_a_twin(rz, n, amplitude):
    ran = rz.PyHallMHD(n=n, eta=1e-3, nu=2e-3, seed=9, background_amplitude=amplitude)
    stepped = rz.PyHallMHD(n=n, eta=1e-3, nu=2e-3, seed=9, background_amplitude=amplitude)
    ran.step()
    stepped.step()
    pairs = ran.run(6)
    assert pairs == [stepped.step() for _ in range(6)]
    assert all(type(p) is tuple and len(p) == 2 for p in pairs)
    # Histories: the step before the run, then exactly the returned pairs.
    assert len(ran.energy_history) == 7
    assert list(zip(ran.energy_history[1:], ran.zonal_history[1:])) == pairs
    assert ran.run(0) == [] and len(ran.zonal_history) == 7


def test_linear_decay_at_n4(rz):
    # With n = 4 only the k^2 = 1 modes survive the mask and every bracket lands on masked modes
    # or the mean, so each mode decays by the midpoint factor g = 1 - nu dt + (nu dt)^2 / 2.
    nu = 10.0
    g = 1.0 - nu * DT + (nu * DT) ** 2 / 2
    hall = rz.PyHallMHD(n=4, nu=nu, seed=5)
    pairs = hall.run(12)
    energy = np.array([e for e, _ in pairs])
    zonal = np.array([z for _, z in pairs])
    assert np.allclose(zonal[1:] / zonal[:-1], g * g, rtol=1e-12, atol=0)
    steps = np.diff(energy)  # the mean mode is constant and drops out of the differences
    assert np.allclose(steps[1:] / steps[:-1], g * g, rtol=1e-12, atol=0)
    assert np.all(zonal <= energy)


@pytest.mark.parametrize("n", [0, 1])
def test_degenerate_grids_step_zeros(rz, n):
    hall = rz.PyHallMHD(n=n, seed=1, background_amplitude=2.0)
    assert hall.step() == (0.0, 0.0)
    assert hall.run(2) == [(0.0, 0.0)] * 2
    assert hall.energy_history.tolist() == [0.0] * 3 and hall.grid_size == n


def test_attributes_and_history_copies(rz):
    hall = rz.PyHallMHD(n=8, eta=None, nu=3.5, seed=4)
    assert (hall.grid_size, hall.eta, hall.nu) == (8, 1e-4, 3.5)
    assert rz.PyHallMHD(8, -1.0, float("nan"), 1).eta == -1.0
    hall.step()
    history = hall.energy_history
    assert history.dtype == np.float64 and history.shape == (1,)
    history[0] = -1.0
    assert hall.energy_history[0] != -1.0
    assert hall.zonal_history.shape == (1,)


def test_unallocatable_sizes_raise_memory_error(rz):
    with pytest.raises(MemoryError):
        rz.PyHallMHD(n=2**40, seed=1)
    hall = rz.PyHallMHD(n=4, seed=1)
    for n_steps in (2**40, 2**64 - 1):
        with pytest.raises(MemoryError) as info:
            hall.run(n_steps)
        assert str(info.value) == f"the results of {n_steps} steps cannot be held in memory"
    assert len(hall.energy_history) == 0
    assert len(hall.run(1)) == 1


def test_none_background_is_refused(rz):
    with pytest.raises(TypeError):
        rz.PyHallMHD(background_amplitude=None)
