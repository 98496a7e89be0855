"""Fixtures of the FRC tests: the result keys with their Python types, and solves by keyword."""
import numpy as np
import pytest

A, F, B, I, S = np.ndarray, float, bool, int, str
# The result dict: every key in its order, with the Python type of its value.
KEYS = [
    ("rho", A), ("psi", A), ("psi_normalized", A), ("B_z", A), ("B_theta", A), ("J_theta", A),
    ("p", A), ("density_m3", A), ("beta", A), ("R_null", F), ("target_separatrix_radius_m", F),
    ("separatrix_radius_error_m", F), ("separatrix_index", I), ("field_reversal_passed", B),
    ("s_parameter", F), ("energy_J", F), ("converged", B), ("residual", F), ("delta", F),
    ("psi_axis_Wb", F), ("psi_separatrix_Wb", F), ("psi_normalized_axis_error", F),
    ("psi_normalized_separatrix", F), ("psi_normalized_separatrix_error", F),
    ("psi_normalized_residual_linf", F), ("psi_normalized_monotonic_passed", B),
    ("psi_normalized_bounds_passed", B), ("pressure_balance_ratio", F),
    ("pressure_balance_residual", A), ("pressure_balance_residual_linf", F),
    ("pressure_balance_residual_l2", F), ("pressure_gradient_analytic_Pa_m", A),
    ("pressure_gradient_residual", A), ("pressure_gradient_residual_linf", F),
    ("pressure_gradient_residual_l2", F), ("peak_pressure_pa", F), ("density_peak_m3", F),
    ("input_density_m3", F), ("central_density_residual_m3", F),
    ("central_density_relative_error", F), ("beta_peak", F), ("beta_separatrix_average", F),
    ("particle_line_density_m1", F), ("separatrix_pressure_energy_J_m", F),
    ("separatrix_magnetic_deficit_energy_J_m", F), ("separatrix_energy_closure_relative_error", F),
    ("input_thermal_pressure_pa", F), ("thermal_pressure_ratio", F),
    ("flux_derivative_residual", A), ("flux_derivative_residual_linf", F),
    ("flux_derivative_residual_l2", F), ("ampere_residual", A), ("ampere_residual_linf", F),
    ("ampere_residual_l2", F), ("peak_j_theta_A_m2", F), ("separatrix_bz_gradient_T_m", F),
    ("separatrix_expected_bz_gradient_T_m", F), ("separatrix_gradient_relative_error", F),
    ("separatrix_current_density_A_m2", F), ("separatrix_expected_current_density_A_m2", F),
    ("separatrix_current_density_relative_error", F), ("sheet_current_integral_A_m", F),
    ("expected_sheet_current_integral_A_m", F), ("sheet_current_integral_relative_error", F),
    ("force_balance_residual", A), ("force_balance_residual_linf", F),
    ("force_balance_residual_l2", F), ("model", S), ("theta_dot", F), ("rotation_reference", S),
    ("centrifugal_source_Pa_m", A), ("rotation_force_balance_residual", A),
    ("rotation_force_balance_residual_linf", F), ("rotation_force_balance_residual_l2", F),
    ("rotation_mach_number", F), ("rotation_pressure_peak_radius_m", F),
    ("pressure_clipped_fraction", F),
]

# A well-resolved sheet: R_s = 0.5 m, delta = 5 cm on 0..1 m.
BASE = dict(n0=1e19, t_i_ev=100.0, t_e_ev=50.0, theta_dot=0.0, r_s=0.5, b_ext=1.0, delta=0.05)


@pytest.fixture
def solve(rz):
    """py_solve_frc_equilibrium by keyword, BASE overridden by the given values."""

    def run(rho, **overrides):
        return rz.py_solve_frc_equilibrium(rho=rho, **{**BASE, **overrides})

    return run


def bits(value):
    """A value as comparable bits: hexadecimal floats (so -0.0 differs from 0.0 and NaN is equal
    to NaN), arrays element by element."""
    if isinstance(value, np.ndarray):
        return [float(v).hex() for v in value]
    if isinstance(value, float):
        return value.hex()
    return value
