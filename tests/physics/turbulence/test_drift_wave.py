"""PyDriftWave: reproducible noise, the linear Runge-Kutta recurrence at n = 4, the samples,
the degenerate grids and the refusals."""
import numpy as np
import pytest

H = 0.01


def test_seeded_runs_repeat_and_unseeded_ones_differ(rz):
    a = rz.PyDriftWave(n=16, seed=77)
    b = rz.PyDriftWave(n=16, seed=77)
    for _ in range(4):
        assert a.step().tobytes() == b.step().tobytes()
    assert not np.array_equal(rz.PyDriftWave(n=16, seed=78).step(), rz.PyDriftWave(n=16, seed=77).step())
    assert not np.array_equal(rz.PyDriftWave(n=16).step(), rz.PyDriftWave(n=16).step())


def rk4_matrix(k2, ky):
    """The Runge-Kutta map of one mode (phi, density) of the linearised system."""
    a = np.array([[-(0.1 / k2 + 0.01 * k2 * k2), 0.1 / k2],
                  [0.1 - 0.5j * ky, -(0.1 + 0.01 * k2 * k2)]])
    ha = H * a
    m = np.eye(2) + ha
    term = ha
    for k in (2, 3, 4):
        term = term @ ha / k
        m = m + term
    return m


def test_linear_recurrence_at_n4(rz):
    # n = 4 reports the whole 4 x 4 field; only the modes (+-1, 0) and (0, +-1) survive the mask,
    # with no nonlinear coupling, so each obeys the Cayley-Hamilton recurrence of its RK4 map.
    wave = rz.PyDriftWave(n=4, seed=3)
    spectra = np.array([np.fft.fft2(wave.step().reshape(4, 4)) for _ in range(8)])
    k0 = 2 * np.pi / 10
    for row, col in [(0, 1), (0, 3), (1, 0), (3, 0)]:
        ky = k0 * (1 if row == 1 else -1 if row == 3 else 0)
        kx = k0 * (1 if col == 1 else -1 if col == 3 else 0)
        m = rk4_matrix(kx * kx + ky * ky, ky)
        phi = spectra[:, row, col]
        predicted = np.trace(m) * phi[1:-1] - np.linalg.det(m) * phi[:-2]
        assert np.allclose(phi[2:], predicted, rtol=1e-10, atol=0)
    mean = spectra[:, 0, 0]
    assert np.allclose(mean, mean[0], rtol=1e-12, atol=1e-18)
    assert np.abs(spectra[:, 1, 1]).max() < 1e-15 * np.abs(spectra[:, 0, 1]).max()


def test_samples_are_column_zero_at_n64(rz):
    # At n = 64 the sixteen samples are rows 0, 4, ..., 60 of column 0: a real field, so they
    # differ from sample to sample, and they repeat for a twin.
    samples = rz.PyDriftWave(n=64, seed=1).step()
    assert samples.shape == (16,) and samples.dtype == np.float64
    assert len(set(samples.tolist())) == 16


@pytest.mark.parametrize("n", [1, 2, 3])
def test_small_grids_repeat_one_point(rz, n):
    wave = rz.PyDriftWave(n=n, seed=12)
    for _ in range(3):
        samples = wave.step()
        assert np.all(samples == samples[0])
        if n == 1:
            assert samples.tolist() == [0.0] * 16


def test_zero_points_are_refused(rz):
    with pytest.raises(ValueError) as info:
        rz.PyDriftWave(0)
    assert str(info.value) == "n must be >= 1"
    with pytest.raises(ValueError, match="n must be >= 1"):
        rz.PyDriftWave(n=0, seed=1)


def test_unallocatable_sizes_raise_memory_error(rz):
    for n in (2**32, 2**40, 2**64 - 1):
        with pytest.raises(MemoryError):
            rz.PyDriftWave(n=n, seed=1)
