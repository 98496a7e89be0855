"""PyNonlinearGKSolver.step: the RK4 step against the NumPy reference and analytic limits, argument
checks, and what the step must not depend on."""
import numpy as np
import pytest

from .conftest import PHI_SHAPE, SHAPE

ZONAL_DAMPING = 0.26683887481740337


def field_solve_loop_order(f):
    """The adiabatic field solve with the native order of every operation (bit for bit)."""
    two_pi = 6.283185307179586
    m = np.arange(16)
    kx = (np.where(m <= 8, m, m - 16) * two_pi) / 80.0
    ky = (np.where(m <= 8, m, m - 16) * two_pi) / 62.83
    kperp2 = ky[None, :] * ky[None, :] + kx[:, None] * kx[:, None]
    v_par = np.arange(16) * ((3.0 + 3.0) / 15) - 3.0
    mu = np.arange(8) * (9.0 / 7)
    dv, dmu = v_par[1] - v_par[0], mu[1] - mu[0]
    n_re = np.zeros(PHI_SHAPE)
    n_im = np.zeros(PHI_SHAPE)
    for iv in range(16):
        for im in range(8):
            n_re = n_re + (f[0, :, :, :, iv, im].real * dv) * dmu
            n_im = n_im + (f[0, :, :, :, iv, im].imag * dv) * dmu
    rho = 1.4142135623730951
    g = 1.0 / (((kperp2 * 0.5) * (rho * rho)) + 1.0)
    d = np.fmax((1.0 - g) + (np.abs(ky) > 1e-10)[None, :], 1e-10)
    phi = ((g[..., None] * n_re) / d[..., None]) + 1j * ((g[..., None] * n_im) / d[..., None])
    phi[0, 0, :] = 0
    return phi


def test_zero_step_returns_f_and_its_potential(solver, state):
    f, _ = state
    f_new, phi_new = solver.step(f, np.full(PHI_SHAPE, 3.0 + 1j), 0.0, 0.0)
    assert f_new.shape == SHAPE and phi_new.shape == PHI_SHAPE
    assert f_new.dtype == phi_new.dtype == np.complex128
    assert np.array_equal(f_new, f)
    assert np.array_equal(phi_new.view(np.float64), field_solve_loop_order(f).view(np.float64))


def test_adiabatic_electrons_follow_the_zonal_decay(solver, state):
    f, phi = state
    dt = 0.05
    f_new, _ = solver.step(f, phi, 0.0, dt)
    assert np.array_equal(f_new[1, :, 1:], f[1, :, 1:])
    hz = dt * ZONAL_DAMPING
    factor = 1 - hz + hz**2 / 2 - hz**3 / 6 + hz**4 / 24
    np.testing.assert_allclose(f_new[1, :, 0], f[1, :, 0] * factor, rtol=1e-14, atol=0)


def test_step_matches_numpy_reference(solver, state, reference):
    f, phi = state
    dt = 0.05
    f_new, phi_new = solver.step(f, phi, 0.0, dt)
    f_ref, phi_ref = reference.rk4_step(reference.Config(), f, phi, dt)
    change = f_ref - f
    assert np.abs((f_new - f) - change).max() <= 1e-9 * np.abs(change).max()
    assert np.abs(phi_new - phi_ref).max() <= 1e-9 * np.abs(phi_ref).max()


def test_halving_dt_cuts_the_error_sixteenfold(solver):
    """A smooth low-wavenumber start, run over t = 0.2 in 1, 2 and 4 steps: the differences of
    successive runs fall by 2^4."""
    theta = np.linspace(-np.pi, np.pi, 64, endpoint=False)
    v = np.linspace(-3, 3, 16)
    mu = np.linspace(0, 9, 8)
    f = np.zeros(SHAPE, complex)
    shape = np.cos(theta)[:, None, None] * np.exp(-v**2 / 2)[None, :, None] * np.exp(-mu)[None, None, :]
    f[0, 1, 1] = 1e-3 * shape
    f[0, 0, 1] = 2e-3j * shape
    f[0, 2, 0] = 1e-3 * shape
    _, phi0 = solver.step(f, np.zeros(PHI_SHAPE, complex), 0.0, 0.0)

    def run(steps):
        g, phi = f, phi0
        for _ in range(steps):
            g, phi = solver.step(g, phi, 0.0, 0.2 / steps)
        return g

    one, two, four = run(1), run(2), run(4)
    ratio = np.abs(one - two).max() / np.abs(two - four).max()
    assert 13 < ratio < 19


def test_time_and_object_do_not_matter(rz, solver, state):
    f, phi = state
    first = solver.step(f, phi, 0.0, 0.01)
    second = rz.PyNonlinearGKSolver().step(f, phi, time=1e9, dt=0.01)
    for a, b in zip(first, second):
        assert np.array_equal(a.view(np.float64), b.view(np.float64))


def test_strided_and_permuted_inputs_read_in_logical_order(solver, state):
    f, phi = state
    want = solver.step(f, phi, 0.0, 0.01)
    f_permuted = np.ascontiguousarray(f.transpose(5, 4, 3, 2, 1, 0)).transpose(5, 4, 3, 2, 1, 0)
    phi_strided = np.repeat(phi, 2, axis=2)[:, :, ::2]
    assert not f_permuted.flags.c_contiguous and not phi_strided.flags.c_contiguous
    got = solver.step(f_permuted, phi_strided, 0.0, 0.01)
    for a, b in zip(want, got):
        assert np.array_equal(a.view(np.float64), b.view(np.float64))
    assert f.flags.writeable and np.array_equal(f_permuted, f)  # arguments are never changed


@pytest.mark.parametrize("f_shape, phi_shape, message", [
    (SHAPE[:5], PHI_SHAPE, "incompatible shapes"),
    (SHAPE + (1,), PHI_SHAPE, "incompatible shapes"),
    (SHAPE, PHI_SHAPE[:2], "incompatible shapes"),
    ((2, 16, 16, 64, 16, 4), PHI_SHAPE,
     "f_py must have shape (2, 16, 16, 64, 16, 8), got (2, 16, 16, 64, 16, 4)"),
    ((1, 16, 16, 64, 16, 8), PHI_SHAPE,
     "f_py must have shape (2, 16, 16, 64, 16, 8), got (1, 16, 16, 64, 16, 8)"),
    (SHAPE, (16, 16, 65), "phi_py must have shape (16, 16, 64), got (16, 16, 65)"),
    ((0, 16, 16, 64, 16, 8), (0, 0, 0),
     "f_py must have shape (2, 16, 16, 64, 16, 8), got (0, 16, 16, 64, 16, 8)"),
])
def test_shapes_refused(solver, f_shape, phi_shape, message):
    with pytest.raises(ValueError) as caught:
        solver.step(np.zeros(f_shape, complex), np.zeros(phi_shape, complex), 0.0, 0.01)
    assert str(caught.value) == message


@pytest.mark.parametrize("f_py, phi_py, name", [
    (np.zeros(SHAPE), np.zeros(PHI_SHAPE, complex), "f_py"),
    ([0j] * 4, np.zeros(PHI_SHAPE, complex), "f_py"),
    (np.zeros(SHAPE, complex), np.zeros(PHI_SHAPE, np.complex64), "phi_py"),
])
def test_wrong_types_refused(solver, f_py, phi_py, name):
    with pytest.raises(TypeError) as caught:
        solver.step(f_py, phi_py, 0.0, 0.01)
    assert name in str(caught.value.__notes__ if hasattr(caught.value, "__notes__") else caught.value)


def test_nan_spreads_without_error(solver, state):
    f, phi = state
    g = f.copy()
    g[0, 3, 2, 10, 5, 1] = np.nan
    f_new, phi_new = solver.step(g, phi, 0.0, 0.01)
    assert np.isnan(f_new).any() and np.isnan(phi_new).any()
