"""Stand-alone multigrid solve: a manufactured Grad-Shafranov problem, cycle counting, the
untouched border, and the refusal of counts and shapes that do not match."""
import math

import numpy as np
import pytest

R_MIN, R_MAX, Z_MIN, Z_MAX = 1.0, 3.0, -1.0, 1.0


def axes(nr, nz):
    r = np.arange(nr) * ((R_MAX - R_MIN) / (nr - 1)) + R_MIN
    z = np.arange(nz) * ((Z_MAX - Z_MIN) / (nz - 1)) + Z_MIN
    return r, z


def discrete_operator(psi, r, dr, dz):
    """Five-point d2/dR2 - (1/R) d/dR + d2/dZ2 on the interior (border of the result 0)."""
    out = np.zeros_like(psi)
    rr = r[None, 1:-1]
    k = 1.0 / (2.0 * rr * dr)
    a = 1.0 / dr**2
    b = 1.0 / dz**2
    out[1:-1, 1:-1] = (
        (a + k) * psi[1:-1, :-2]
        + (a - k) * psi[1:-1, 2:]
        + b * (psi[:-2, 1:-1] + psi[2:, 1:-1])
        - (2 * a + 2 * b) * psi[1:-1, 1:-1]
    )
    return out


def manufactured(nr, nz):
    """Known flux R^2 sin Z + R, its discrete source, and the flux on the border only."""
    r, z = axes(nr, nz)
    exact = r[None, :] ** 2 * np.sin(z[:, None]) + r[None, :]
    source = discrete_operator(exact, r, r[1] - r[0], z[1] - z[0])
    psi_bc = exact.copy()
    psi_bc[1:-1, 1:-1] = 0.0
    return exact, source, psi_bc


def run(rz, source, psi_bc, nr, nz, **kw):
    return rz.multigrid_vcycle(source, psi_bc, R_MIN, R_MAX, Z_MIN, Z_MAX, nr, nz, **kw)


def residual_after(rz, n, cycles):
    _exact, source, psi_bc = manufactured(n, n)
    return run(rz, source, psi_bc, n, n, tol=0.0, max_cycles=cycles)[1]


def test_odd_grid_reduces_residual_tenfold_per_cycle_even_grid_less(rz):
    factors = {}
    for n in (33, 32):
        r0 = residual_after(rz, n, 0)
        r3 = residual_after(rz, n, 3)
        factors[n] = (r0 / r3) ** (1 / 3)
    assert factors[33] > 10.0
    assert factors[32] < factors[33] / 2


@pytest.mark.parametrize("nr, nz", [(33, 33), (32, 32), (65, 33), (17, 40)])
def test_converges_to_the_manufactured_flux_with_the_border_untouched(rz, nr, nz):
    exact, source, psi_bc = manufactured(nr, nz)
    psi, residual, n_cycles, converged = run(rz, source, psi_bc, nr, nz, tol=1e-9, max_cycles=300)
    assert converged is True and residual < 1e-9 and 1 <= n_cycles < 300
    assert psi.shape == (nz, nr) and psi.dtype == np.float64
    np.testing.assert_allclose(psi, exact, atol=1e-9, rtol=0)
    border = np.ones_like(psi, dtype=bool)
    border[1:-1, 1:-1] = False
    assert np.array_equal(psi[border], psi_bc[border])


def test_inputs_are_not_written(rz):
    _exact, source, psi_bc = manufactured(17, 17)
    before = (source.copy(), psi_bc.copy())
    run(rz, source, psi_bc, 17, 17, max_cycles=2)
    assert np.array_equal(source, before[0]) and np.array_equal(psi_bc, before[1])


def test_cycle_counting(rz):
    exact, source, psi_bc = manufactured(17, 17)
    psi, r0, n, converged = run(rz, source, psi_bc, 17, 17, max_cycles=0)
    assert n == 0 and converged is False and r0 > 1.0
    assert np.array_equal(psi, psi_bc)
    assert run(rz, source, psi_bc, 17, 17, tol=math.inf, max_cycles=0)[2:] == (0, True)
    # A start that already solves the problem still costs one cycle.
    assert run(rz, source, exact, 17, 17, tol=1.0, max_cycles=9)[2:] == (1, True)
    # Tolerance 0 never converges: every cycle runs.
    assert run(rz, source, psi_bc, 17, 17, tol=0.0, max_cycles=4)[2:] == (4, False)


def test_defaults(rz):
    _exact, source, psi_bc = manufactured(9, 9)
    _psi, residual, n, converged = run(rz, source, psi_bc, 9, 9)
    assert converged and residual < 1e-6 and n < 500


def test_grids_without_interior(rz):
    psi_bc = np.array([[1.0, 2.0], [3.0, 4.0]])
    psi, residual, n, converged = run(rz, np.ones((2, 2)), psi_bc, 2, 2)
    assert (residual, n, converged) == (0.0, 1, True)
    assert np.array_equal(psi, psi_bc)
    psi, residual, n, converged = run(rz, np.ones((1, 5)), np.ones((1, 5)), 5, 1)
    assert (residual, n, converged) == (0.0, 1, True)


def test_non_finite_flux_is_never_reported_converged(rz):
    _exact, source, psi_bc = manufactured(9, 9)
    source[4, 4] = math.nan
    psi, _residual, n, converged = run(rz, source, psi_bc, 9, 9, tol=1e300, max_cycles=3)
    assert not np.isfinite(psi).all()
    assert converged is False and n == 3
    psi_bc[0, 0] = math.inf
    assert run(rz, np.zeros((9, 9)), psi_bc, 9, 9, tol=1e300, max_cycles=0)[3] is False


@pytest.mark.parametrize(
    "source_shape, psi_shape, nr, nz, message",
    [
        ((5, 4), (5, 4), 0, 5, "multigrid_vcycle requires nr >= 1 and nz >= 1, got nr=0, nz=5"),
        ((0, 0), (0, 0), 0, 0, "multigrid_vcycle requires nr >= 1 and nz >= 1, got nr=0, nz=0"),
        ((5, 4), (5, 4), 5, 4,
         "multigrid_vcycle source shape mismatch: expected (4, 5), got (5, 4)"),
        ((4, 5), (4, 6), 5, 4,
         "multigrid_vcycle psi_bc shape mismatch: expected (4, 5), got (4, 6)"),
        ((3, 3), (3, 3), 65, 65,
         "multigrid_vcycle source shape mismatch: expected (65, 65), got (3, 3)"),
        ((4, 5), (3, 5), 5, 4,
         "multigrid_vcycle psi_bc shape mismatch: expected (4, 5), got (3, 5)"),
    ],
)
def test_shape_and_count_refusals(rz, source_shape, psi_shape, nr, nz, message):
    with pytest.raises(ValueError) as info:
        run(rz, np.zeros(source_shape), np.zeros(psi_shape), nr, nz)
    assert str(info.value) == message


def test_huge_counts_are_refused_before_any_allocation(rz):
    with pytest.raises(ValueError, match="source shape mismatch"):
        run(rz, np.zeros((3, 3)), np.zeros((3, 3)), 2**62, 2**62)


def test_strided_input_is_read_as_its_view(rz):
    _exact, source, psi_bc = manufactured(17, 17)
    wide = np.zeros((17, 34))
    wide[:, ::2] = psi_bc
    a = run(rz, source, psi_bc, 17, 17, max_cycles=2)
    b = run(rz, np.asfortranarray(source), wide[:, ::2], 17, 17, max_cycles=2)
    assert np.array_equal(a[0], b[0]) and a[1:] == b[1:]
