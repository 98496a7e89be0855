"""PyTomography: geometry sampling and pixel ownership, the signal-count refusal, the res
refusal, non-negativity, and the 1000 projected-gradient iterations against NumPy."""
import math

import numpy as np
import pytest

ITERATIONS = 1000


def numpy_geometry(chords, r_range, z_range, res):
    """The geometry matrix A, dense, sampled exactly as the native constructor does."""
    r_min, r_max = r_range
    z_min, z_max = z_range
    r_axis = np.arange(res) * ((r_max - r_min) / (res - 1)) + r_min
    z_axis = np.arange(res) * ((z_max - z_min) / (res - 1)) + z_min
    dr = r_axis[1] - r_axis[0]
    dz = z_axis[1] - z_axis[0]
    a = np.zeros((len(chords), res * res))
    t = np.arange(100) / 99.0
    for j, ((r0, z0), (r1, z1)) in enumerate(chords):
        w = math.sqrt((z1 - z0) ** 2 + (r1 - r0) ** 2) / 100.0
        ir = np.floor((((r1 - r0) * t + r0) - r_min) / dr)
        iz = np.floor((((z1 - z0) * t + z0) - z_min) / dz)
        inside = (ir >= 0) & (ir < res) & (iz >= 0) & (iz < res)
        np.add.at(a[j], (ir[inside] + res * iz[inside]).astype(np.int64), w)
    return a


def numpy_reconstruct(a, signals, lambda_reg):
    """Accelerated projected gradient with the dense normal matrix G = AᵀA."""
    g_matrix = a.T @ a
    h = a.T @ np.asarray(signals, dtype=np.float64)
    squares = (a * a).ravel()
    s = np.cumsum(squares)[-1] if squares.size else 0.0  # chord by chord, in order
    step = 1.0 / ((s + lambda_reg) + 1e-10)
    x = np.zeros(a.shape[1])
    x_prev = np.zeros(a.shape[1])
    for k in range(ITERATIONS):
        beta = k / (k + 3.0)
        y = x + beta * (x - x_prev)
        grad = (g_matrix @ y + lambda_reg * y) - h
        x_prev = x
        x = np.where(y - step * grad > 0.0, y - step * grad, 0.0)
    return x


def random_chords(rng, count, r_range, z_range):
    """Chords between random points of a box slightly larger than the grid."""
    (r_lo, r_hi), (z_lo, z_hi) = r_range, z_range
    pts = rng.uniform(0, 1, size=(count, 4))
    pad_r, pad_z = 0.2 * (r_hi - r_lo), 0.2 * (z_hi - z_lo)
    return [((r_lo - pad_r + p[0] * (r_hi - r_lo + 2 * pad_r), z_lo - pad_z + p[1] * (z_hi - z_lo + 2 * pad_z)),
             (r_lo - pad_r + p[2] * (r_hi - r_lo + 2 * pad_r), z_lo - pad_z + p[3] * (z_hi - z_lo + 2 * pad_z)))
            for p in pts]


def test_attributes_and_defaults(rz):
    chords = [((1.1, -0.5), (1.9, 0.5))]
    tomo = rz.PyTomography(chords, (1.0, 2.0), (-1.0, 1.0), 2)
    assert tomo.res == 2 and tomo.lambda_reg == 0.1
    assert rz.PyTomography(chords, (1.0, 2.0), (-1.0, 1.0), 3, lambda_reg=-2.5).lambda_reg == -2.5
    with pytest.raises(AttributeError):
        tomo.res = 4


@pytest.mark.parametrize("chords, signals", [
    ([((1.1, -0.5), (1.9, 0.5)), ((1.0, 0.0), (2.0, 0.0))], [0.0, 0.0]),
    ([], []),
])
def test_zero_signals_and_no_chords_give_zero_image(rz, chords, signals):
    image = rz.PyTomography(chords, (1.0, 2.0), (-1.0, 1.0), 5).reconstruct(signals)
    assert image.dtype == np.float64 and image.shape == (5, 5)
    assert not image.any()


def test_chord_inside_one_pixel(rz):
    """A vertical chord on the edge R = 1 of a 1 m grid belongs to pixel column 1 (lower edge
    inclusive); its whole length lands there, and the 1-D problem is solved exactly."""
    chords = [((1.0, 2.2), (1.0, 2.7))]
    tomo = rz.PyTomography(chords, (0.0, 3.0), (0.0, 3.0), 4, 0.1)
    image = tomo.reconstruct([2.0])
    length = 0.5
    want = np.zeros((4, 4))
    want[2, 1] = length * 2.0 / (length * length + 0.1)
    np.testing.assert_allclose(image, want, rtol=1e-12, atol=0)


@pytest.mark.parametrize("signals, chords", [([1.0, 2.0], 3), ([], 1), ([1.0, 2.0, 3.0], 2)])
def test_signal_count_must_match(rz, signals, chords):
    tomo = rz.PyTomography([((1.1, -0.5), (1.9, 0.5))] * chords, (1.0, 2.0), (-1.0, 1.0), 4)
    with pytest.raises(ValueError) as info:
        tomo.reconstruct(signals)
    assert str(info.value) == f"Signal length {len(signals)} != chord count {chords}"


@pytest.mark.parametrize("res", [0, 1])
def test_res_below_two_is_refused(rz, res):
    with pytest.raises(ValueError) as info:
        rz.PyTomography([((1.1, -0.5), (1.9, 0.5))], (1.0, 2.0), (-1.0, 1.0), res)
    assert str(info.value) == f"Tomography res must be >= 2, got {res}"


def test_unallocatable_grid_is_memory_error(rz):
    with pytest.raises(MemoryError):
        rz.PyTomography([((1.1, -0.5), (1.9, 0.5))], (1.0, 2.0), (-1.0, 1.0), 2**32)


def test_chord_outside_has_no_effect(rz):
    chords = [((1.1, -0.9), (1.9, 0.8)), ((1.0, 0.3), (2.0, 0.2)), ((5.0, 5.0), (6.0, 7.0))]
    tomo = rz.PyTomography(chords, (1.0, 2.0), (-1.0, 1.0), 6)
    np.testing.assert_array_equal(tomo.reconstruct([1.0, 0.5, 0.0]), tomo.reconstruct([1.0, 0.5, 1e6]))


@pytest.mark.parametrize("res, count, lambda_reg, seed", [
    (8, 12, 0.1, 1),
    (16, 50, 0.1, 2),
    (16, 30, 0.0, 3),
    (3, 60, 0.05, 4),  # more chords than pixels: the normal matrix is formed
])
def test_matches_numpy_run_of_the_same_iterations(rz, res, count, lambda_reg, seed):
    rng = np.random.default_rng(seed)
    r_range, z_range = (1.0, 2.5), (-1.2, 1.2)
    chords = random_chords(rng, count, r_range, z_range)
    signals = rng.normal(0.5, 1.0, size=count).tolist()  # some negative
    tomo = rz.PyTomography(chords, r_range, z_range, res, lambda_reg)
    image = tomo.reconstruct(signals)
    assert image.shape == (res, res)
    assert (image >= 0).all()
    a = numpy_geometry(chords, r_range, z_range, res)
    want = numpy_reconstruct(a, signals, lambda_reg).reshape(res, res)
    scale = max(1.0, np.abs(want).max())
    np.testing.assert_allclose(image, want, rtol=1e-9, atol=1e-12 * scale)
    assert (image > 0).any()


def test_negative_signals_give_zero_image(rz):
    chords = [((1.1, -0.9), (1.9, 0.8)), ((1.0, 0.3), (2.0, 0.2))]
    image = rz.PyTomography(chords, (1.0, 2.0), (-1.0, 1.0), 6).reconstruct([-1.0, -3.0])
    assert not image.any()
    assert not np.signbit(image).any()


def test_non_finite_signal_projects_to_zero(rz):
    """A NaN signal spreads through the matrix products to every pixel and is projected to 0,
    as in the dense NumPy run."""
    chords = [((1.1, -0.9), (1.9, 0.8)), ((1.0, 0.3), (2.0, 0.2))]
    tomo = rz.PyTomography(chords, (1.0, 2.0), (-1.0, 1.0), 6)
    with np.errstate(invalid="ignore"):
        want = numpy_reconstruct(numpy_geometry(chords, (1.0, 2.0), (-1.0, 1.0), 6),
                                 [math.nan, 1.0], 0.1)
    image = tomo.reconstruct([math.nan, 1.0])
    np.testing.assert_array_equal(image.ravel(), want)
    assert not image.any()


def test_reconstruct_is_repeatable_and_leaves_geometry(rz):
    rng = np.random.default_rng(7)
    chords = random_chords(rng, 20, (1.0, 2.0), (-1.0, 1.0))
    tomo = rz.PyTomography(chords, (1.0, 2.0), (-1.0, 1.0), 8)
    first = tomo.reconstruct([1.0] * 20)
    tomo.reconstruct([0.0] * 20)
    np.testing.assert_array_equal(tomo.reconstruct([1.0] * 20), first)


@pytest.mark.parametrize("chords, exc", [
    ("abc", TypeError),
    ([[(1.0, 0.0), (2.0, 0.0)]], TypeError),          # an item that is a list, not a tuple
    ([((1.0, 0.0), (2.0, 0.0), (3.0, 0.0))], ValueError),  # a tuple of another length
])
def test_malformed_chords_are_refused(rz, chords, exc):
    with pytest.raises(exc):
        rz.PyTomography(chords, (1.0, 2.0), (-1.0, 1.0), 4)
