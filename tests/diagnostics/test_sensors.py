"""measure_magnetics: the 20 flux-loop readings on constant and linear flux maps, the edge
rules at the grid's border, and the refusal of counts and shapes that do not fit psi."""
import numpy as np
import pytest

from .conftest import loop_positions

# R from 2 to 10 m (nr 9) and Z from -7 to 7 m (nz 15): 1 m spacing, the whole ellipse inside.
GRID = dict(nr=9, nz=15, r_min=2.0, r_max=10.0, z_min=-7.0, z_max=7.0)


def linear_map(nr, nz, r_min, r_max, z_min, z_max):
    r = np.linspace(r_min, r_max, nr)
    z = np.linspace(z_min, z_max, nz)
    return 2.0 * r[np.newaxis, :] - 3.0 * z[:, np.newaxis] + 1.0


def test_constant_map_gives_equal_readings(rz):
    psi = np.full((15, 9), 0.75)
    readings = rz.measure_magnetics(psi, **GRID)
    assert readings.dtype == np.float64 and readings.shape == (20,)
    np.testing.assert_allclose(readings, 0.75, rtol=1e-15)


@pytest.mark.parametrize("grid", [
    GRID,
    # R starting at 2.6 m puts loops 9 and 10 (R 2.5477) less than a spacing below r_min: they are
    # extrapolated from the first cell, which a linear map also reproduces.
    dict(nr=9, nz=15, r_min=2.6, r_max=10.6, z_min=-7.0, z_max=7.0),
])
def test_linear_map_is_reproduced(rz, grid):
    readings = rz.measure_magnetics(linear_map(**grid), **grid)
    want = [2.0 * r - 3.0 * z + 1.0 for r, z in loop_positions()]
    np.testing.assert_allclose(readings, want, rtol=0, atol=1e-12)
    assert abs(readings[0] - readings[19]) < 1e-12


def test_readings_use_the_platform_sine_and_cosine(rz):
    """Bit for bit against the interior bilinear sum at positions from Python's math module (the
    platform's libm): the loops sit at fixed angles, and a sine or cosine that the compiler took
    itself could differ in the last bit (loop 11's sine would)."""
    nr, nz, r_min, r_max, z_min, z_max = GRID.values()
    psi = np.random.default_rng(7).standard_normal((nz, nr))
    p = psi.tolist()
    dr = (r_max - r_min) / (nr - 1)
    dz = (z_max - z_min) / (nz - 1)
    want = []
    for r, z in loop_positions():
        ir, iz = int((r - r_min) / dr), int((z - z_min) / dz)
        tr = (r - (ir * dr + r_min)) / dr
        tz = (z - (iz * dz + z_min)) / dz
        want.append(((((1.0 - tr) * (1.0 - tz)) * p[iz][ir] + (tr * (1.0 - tz)) * p[iz][ir + 1])
                     + ((1.0 - tr) * tz) * p[iz + 1][ir]) + (tr * tz) * p[iz + 1][ir + 1])
    assert list(rz.measure_magnetics(psi, **GRID)) == want


def test_last_node_at_loop_zero_reads_the_edge_column(rz):
    """Last R node exactly at 9.5 m: loops 0 and 19 take the edge case, each at its own row."""
    nr, nz = 9, 15
    psi = np.arange(nz * nr, dtype=np.float64).reshape(nz, nr)
    readings = rz.measure_magnetics(psi, nr, nz, 1.5, 9.5, -7.0, 7.0)
    assert readings[0] == psi[7, 8]   # Z = 0 is the node of row 7
    assert readings[19] == psi[6, 8]  # Z just below 0 truncates to row 6


def test_single_column_and_points_outside(rz):
    nz = 15
    psi = np.arange(nz, dtype=np.float64).reshape(nz, 1) * 10.0
    readings = rz.measure_magnetics(psi, 1, nz, 6.0, 6.0, -7.0, 7.0)
    rows = [min(max(int((z + 7.0) / 1.0), 0), nz - 1) for _, z in loop_positions()]
    assert list(readings) == [psi[row, 0] for row in rows]
    # A grid far from the loops: every reading is a clamped corner node, no interpolation.
    far = np.arange(12.0).reshape(3, 4)
    readings = rz.measure_magnetics(far, 4, 3, 20.0, 23.0, 10.0, 12.0)
    assert list(readings) == [far[0, 0]] * 20


def test_strided_views_read_like_copies(rz):
    psi = linear_map(**GRID) + np.sin(np.arange(135).reshape(15, 9))
    want = rz.measure_magnetics(np.ascontiguousarray(psi), **GRID)
    np.testing.assert_array_equal(rz.measure_magnetics(np.asfortranarray(psi), **GRID), want)
    wide = np.zeros((15, 18))
    wide[:, ::2] = psi
    np.testing.assert_array_equal(rz.measure_magnetics(wide[:, ::2], **GRID), want)


@pytest.mark.parametrize("shape, nr, nz, message", [
    ((15, 9), 0, 15, "measure_magnetics requires nr >= 1 and nz >= 1, got nr=0, nz=15"),
    ((15, 9), 9, 0, "measure_magnetics requires nr >= 1 and nz >= 1, got nr=9, nz=0"),
    ((0, 0), 0, 0, "measure_magnetics requires nr >= 1 and nz >= 1, got nr=0, nz=0"),
    ((14, 9), 9, 15, "measure_magnetics psi shape mismatch: expected (15, 9), got (14, 9)"),
    ((15, 8), 9, 15, "measure_magnetics psi shape mismatch: expected (15, 9), got (15, 8)"),
    ((9, 15), 9, 15, "measure_magnetics psi shape mismatch: expected (15, 9), got (9, 15)"),
])
def test_counts_must_fit_in_psi(rz, shape, nr, nz, message):
    with pytest.raises(ValueError) as info:
        rz.measure_magnetics(np.zeros(shape), nr, nz, 2.0, 10.0, -7.0, 7.0)
    assert str(info.value) == message


@pytest.mark.parametrize("extra_rows, extra_cols", [(0, 1), (5, 0), (3, 7)])
def test_a_larger_map_is_read_in_its_first_rows_and_columns(rz, extra_rows, extra_cols):
    psi = linear_map(**GRID) + np.sin(np.arange(135).reshape(15, 9))
    larger = np.full((15 + extra_rows, 9 + extra_cols), np.nan)
    larger[:15, :9] = psi
    np.testing.assert_array_equal(rz.measure_magnetics(larger, **GRID),
                                  rz.measure_magnetics(psi, **GRID))


def test_non_finite_values_propagate(rz):
    psi = np.full((15, 9), np.nan)
    assert np.isnan(rz.measure_magnetics(psi, **GRID)).all()
    # A NaN extent gives NaN spacings and offsets: the truncated index is 0, the reading NaN.
    readings = rz.measure_magnetics(np.ones((15, 9)), 9, 15, 2.0, 10.0, np.nan, 7.0)
    assert np.isnan(readings).all()
