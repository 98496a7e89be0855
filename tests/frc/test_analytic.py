"""FRC profiles and integrals against closed forms and NumPy on a fine grid: the tanh sheet
B_z = -B tanh y, y = (r^2 - R_s^2) / (2 R_s delta), for both signs of B and with and without
rotation. With r dr = R_s delta dy every integral over the grid has a closed form in y."""
import math

import numpy as np
import pytest

MU0 = 1.2566370614359173e-6
M_I = 3.344325680132399e-27
E = 1.602176634e-19
R_S, DELTA, T_I, T_E, N0 = 0.5, 0.05, 100.0, 50.0, 1e19
RHO = np.linspace(0.0, 1.0, 2001)
Y = (RHO**2 - R_S**2) / (2 * R_S * DELTA)


def trapezoid_inside(result, profile):
    """np.trapezoid of the cylindrical integrand 2 pi r f over 0..R_s (the grid holds R_s)."""
    inside = RHO <= R_S
    return np.trapezoid(2 * np.pi * RHO[inside] * result[profile][inside], RHO[inside])


@pytest.fixture(params=[1.0, -2.0], ids=["B>0", "B<0"])
def b_ext(request):
    return request.param


@pytest.fixture(params=[0.0, 1e5], ids=["still", "rotating"])
def theta_dot(request):
    return request.param


@pytest.fixture
def result(rz, b_ext, theta_dot):
    return rz.py_solve_frc_equilibrium(RHO, N0, T_I, T_E, theta_dot, R_S, b_ext, delta=DELTA)


def test_sheet_profiles(result, b_ext, theta_dot):
    p_ext = b_ext**2 / (2 * MU0)
    np.testing.assert_allclose(result["B_z"], -b_ext * np.tanh(Y), rtol=1e-15, atol=1e-15)
    # The field reverses across R_s and vanishes there.
    assert result["field_reversal_passed"] is True
    assert abs(result["R_null"] - R_S) < 1e-12
    p_still = p_ext - result["B_z"] ** 2 / (2 * MU0)
    if theta_dot == 0.0:
        # Transverse pressure balance, never clipped.
        np.testing.assert_allclose(result["p"] + result["B_z"] ** 2 / (2 * MU0), p_ext, rtol=1e-15)
        assert result["pressure_balance_residual_linf"] < 1e-15
    else:
        boltzmann = np.exp(M_I * theta_dot**2 * RHO**2 / (2 * (T_I + T_E) * E))
        np.testing.assert_allclose(result["p"], p_still * boltzmann, rtol=1e-13, atol=1e-9)
        np.testing.assert_allclose(result["centrifugal_source_Pa_m"],
                                   result["density_m3"] * M_I * theta_dot**2 * RHO, rtol=1e-14)
    np.testing.assert_allclose(result["density_m3"], result["p"] / ((T_I + T_E) * E), rtol=1e-15)
    # Ampere's law and the flux function against NumPy's derivative of the returned profiles.
    dbz = np.gradient(result["B_z"], RHO, edge_order=2)
    np.testing.assert_allclose(result["J_theta"], -dbz / MU0, rtol=0,
                               atol=2e-3 * np.max(np.abs(result["J_theta"])))
    dpsi = np.gradient(result["psi"], RHO, edge_order=2)
    np.testing.assert_allclose(result["flux_derivative_residual"], dpsi - RHO * result["B_z"],
                               rtol=0, atol=1e-12)
    # psi is the closed-form integral of r B_z: -B R_s delta (log cosh y - log cosh y_0).
    np.testing.assert_allclose(
        result["psi"], -b_ext * R_S * DELTA * (np.log(np.cosh(Y)) - np.log(np.cosh(Y[0]))),
        rtol=1e-12, atol=1e-15)
    assert result["psi_normalized"][0] == 0.0
    assert abs(result["psi_normalized_separatrix"] - 1.0) < 1e-15
    assert result["psi_normalized_monotonic_passed"] and result["psi_normalized_bounds_passed"]


def test_integrals(result, b_ext, theta_dot):
    p_ext = b_ext**2 / (2 * MU0)
    y0, ys, yn = Y[0], 0.0, Y[-1]
    scale = 2 * np.pi * R_S * DELTA * p_ext
    # s = e |B| delta ln cosh(R_s / (2 delta)) / sqrt(2 m_i T_i e)
    s_closed = E * abs(b_ext) * DELTA * math.log(math.cosh(R_S / (2 * DELTA))) / math.sqrt(
        2 * M_I * T_I * E)
    assert result["s_parameter"] == pytest.approx(s_closed, rel=1e-5)
    # Sheet current: (B_z(0) - B_z(end)) / mu0.
    assert result["sheet_current_integral_relative_error"] < 1e-9
    # Energy inside the separatrix: the pressure and the magnetic deficit close exactly without
    # rotation; both equal 2 pi R_s delta p_ext (tanh 0 - tanh y0).
    deficit = scale * (math.tanh(ys) - math.tanh(y0))
    assert result["separatrix_magnetic_deficit_energy_J_m"] == pytest.approx(deficit, rel=1e-6)
    if theta_dot == 0.0:
        assert result["separatrix_energy_closure_relative_error"] < 1e-15
        # Magnetic plus thermal energy over the grid: 2 pi R_s delta p_ext
        # [(y - tanh y) + 1.5 tanh y] from y0 to yN.
        energy = scale * ((yn - math.tanh(yn)) - (y0 - math.tanh(y0))
                          + 1.5 * (math.tanh(yn) - math.tanh(y0)))
        assert result["energy_J"] == pytest.approx(energy, rel=1e-6)
        assert result["rotation_mach_number"] == 0.0
    else:
        sound = math.sqrt((T_I + T_E) * E / M_I)
        assert result["rotation_mach_number"] == pytest.approx(theta_dot * R_S / sound, rel=1e-15)
    # NumPy's trapezoid rule on the returned profiles gives every integral figure.
    rtol = 1e-13
    assert result["separatrix_pressure_energy_J_m"] == pytest.approx(
        trapezoid_inside(result, "p"), rel=rtol)
    assert result["particle_line_density_m1"] == pytest.approx(
        trapezoid_inside(result, "density_m3"), rel=rtol)
    assert result["beta_separatrix_average"] == pytest.approx(
        trapezoid_inside(result, "beta") / (np.pi * R_S**2), rel=rtol)
    assert result["pressure_balance_ratio"] == pytest.approx(
        np.trapezoid(2 * np.pi * RHO * result["p"], RHO) / (p_ext * np.pi * R_S**2), rel=rtol)
    w = (0.5 * result["density_m3"] * M_I * (theta_dot * RHO) ** 2
         + result["B_z"] ** 2 / (2 * MU0) + 1.5 * result["p"])
    assert result["energy_J"] == pytest.approx(np.trapezoid(2 * np.pi * RHO * w, RHO), rel=rtol)
    assert result["sheet_current_integral_A_m"] == pytest.approx(
        np.trapezoid(result["J_theta"], RHO), rel=rtol)


def test_mirror_in_b_ext(rz, theta_dot):
    plus = rz.py_solve_frc_equilibrium(RHO, N0, T_I, T_E, theta_dot, R_S, 1.5, delta=DELTA)
    minus = rz.py_solve_frc_equilibrium(RHO, N0, T_I, T_E, theta_dot, R_S, -1.5, delta=DELTA)
    for key in ("B_z", "J_theta", "psi"):
        np.testing.assert_array_equal(plus[key], -minus[key])
    np.testing.assert_array_equal(plus["p"], minus["p"])
