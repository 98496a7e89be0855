"""Benchmark of the FRC equilibrium solve (all 77 result entries) on a 10^5-point radial grid, without
and with rotation, against a NumPy implementation of the same numerics.
Run: python bench/bench_frc.py [--quick] [--repeats N]"""

from __future__ import annotations

import numpy as np

import harness
from harness import heading

MU0 = 1.2566370614359173e-6
M_I = 3.344325680132399e-27
E = 1.602176634e-19
GOAL = 5.0
# Profiles agree to this fraction of their largest magnitude, residual profiles to this fraction of
# their scale, dimensionless error and residual figures to this absolute difference, the other
# figures to this relative difference (the reference groups sums and stencils in NumPy's order).
PROFILE_TOLERANCE = 1e-12
RESIDUAL_TOLERANCE = 1e-9
ERROR_FIGURE_TOLERANCE = 1e-9
FIGURE_TOLERANCE = 1e-9

# A 50 cm separatrix with a 2 cm current sheet in a 1 T field, the grid out to a 1 m wall; the
# rotating case turns at 2e5 rad/s: a Mach number of about 0.7 at the separatrix and a drive ratio
# m_i omega^2 r^2 / (2 (T_i + T_e)) of about 0.93 at the wall (well within the closure's cap of 300).
CASE = dict(n0=1e20, t_i_ev=300.0, t_e_ev=150.0, r_s=0.5, b_ext=1.0, delta=0.02)
ROTATION = 2e5


def numpy_frc(rho, n0, t_i_ev, t_e_ev, theta_dot, r_s, b_ext, delta, tolerance=1e-10):
    """The FRC equilibrium and its diagnostics with NumPy: the tanh sheet, its flux by the
    overflow-free log-cosh, the rigid-rotor weighting, derivatives by np.gradient, integrals by
    np.trapezoid, the inner profiles by np.searchsorted and np.interp."""
    temperature_j = (t_i_ev + t_e_ev) * E
    p_ext = b_ext * b_ext / (2 * MU0)
    y = (rho * rho - r_s * r_s) / (2 * r_s * delta)
    t = np.tanh(y)
    b_z = -b_ext * t
    sech2 = 1.0 - t * t
    j_theta = rho * sech2 * b_ext / (MU0 * r_s * delta)
    dbz_analytic = -rho * sech2 * b_ext / (r_s * delta)
    ay = np.abs(y)
    log_cosh = ay + np.log1p(np.exp(-2.0 * ay))
    psi = -b_ext * r_s * delta * (log_cosh - log_cosh[0])
    p = np.maximum(p_ext - b_z * b_z / (2 * MU0), 0.0)
    rotating = abs(theta_dot) > tolerance
    if rotating:
        drive = 0.5 * M_I * theta_dot * theta_dot / temperature_j
        if drive * rho[-1] ** 2 > 300:
            raise ValueError("rotation drive exceeds the rotating-closure validity cap")
        p *= np.exp(drive * rho * rho)
    residual = float(np.max(np.abs(t * b_ext + b_z)))

    n = rho.size
    out = {}
    scales = {}  # each residual profile's scale

    def norms(name, res, *terms):
        scale = max(tolerance, *terms)
        scales[name] = scale
        out[name] = res
        out[name + "_linf"] = float(np.max(np.abs(res))) / scale
        out[name + "_l2"] = float(np.sqrt(np.mean((res / scale) ** 2)))
        return scale

    def rel(a, x):
        return abs(a - x) / max(abs(x), tolerance)

    # Inner profiles: the points up to r_s and the interpolated point at r_s.
    m = int(np.searchsorted(rho, r_s, side="right"))
    closed = r_s > rho[m - 1]
    r_in = np.append(rho[:m], r_s) if closed else rho[:m]

    def inner(profile):
        return np.append(profile[:m], np.interp(r_s, rho, profile)) if closed else profile[:m]

    def inner_cylinder(profile):
        return float(np.trapezoid(2 * np.pi * r_in * inner(profile), r_in))

    g = np.gradient(b_z, rho, edge_order=2)
    dpsi = np.gradient(psi, rho, edge_order=2)
    dp = np.gradient(p, rho, edge_order=2)
    peak_j = float(np.max(np.abs(j_theta)))
    ampere = j_theta * MU0 + g
    psi_sep = float(np.interp(r_s, rho, psi))
    span = psi_sep - psi[0]
    if tolerance >= abs(span):
        raise ValueError("psi separatrix span must be non-zero")
    psi_n = (psi - psi[0]) / span
    psi_n_in = inner(psi_n)
    density = p / temperature_j
    beta = p / max(p_ext, tolerance)
    sign_change = np.nonzero(np.signbit(b_z[:-1]) != np.signbit(b_z[1:]))[0]
    if sign_change.size:
        k = sign_change[0]
        r_null = rho[k] - b_z[k] * (rho[k + 1] - rho[k]) / (b_z[k + 1] - b_z[k])
    else:
        r_null = rho[np.argmin(np.abs(b_z))]
    inside, outside = rho < r_s, rho > r_s
    b_in, b_out = b_z[inside][-1], b_z[outside][0]
    analytic_gradient = b_z * dbz_analytic / -MU0
    j_bz = j_theta * b_z
    centrifugal = density * M_I * theta_dot * theta_dot * rho
    w = 0.5 * density * M_I * (theta_dot * rho) ** 2 + b_z * b_z / (2 * MU0) + 1.5 * p
    e_p = inner_cylinder(p)
    e_d = inner_cylinder(p_ext - b_z * b_z / (2 * MU0))
    b_in_abs = np.abs(inner(b_z))
    s_param = float(np.trapezoid(r_in * E * b_in_abs, r_in)) / np.sqrt(2 * M_I * t_i_ev * E) / r_s
    peak_p = float(np.max(p))
    density_peak = float(np.max(density))

    out.update(rho=rho.copy(), psi=psi, psi_normalized=psi_n, B_z=b_z, B_theta=np.zeros(n), J_theta=j_theta,
               p=p, density_m3=density, beta=beta, R_null=r_null, target_separatrix_radius_m=r_s,
               separatrix_radius_error_m=abs(r_null - r_s),
               separatrix_index=int(np.argmin(np.abs(rho - r_null))),
               field_reversal_passed=bool(b_in * b_out < 0), s_parameter=s_param,
               energy_J=float(np.trapezoid(2 * np.pi * rho * w, rho)), converged=True, residual=residual,
               delta=delta, psi_axis_Wb=psi[0], psi_separatrix_Wb=psi_sep,
               psi_normalized_axis_error=abs(psi_n[0]),
               psi_normalized_separatrix=float(np.interp(r_s, rho, psi_n)))
    out["psi_normalized_separatrix_error"] = abs(out["psi_normalized_separatrix"] - 1.0)
    out["psi_normalized_residual_linf"] = float(np.max(np.abs(psi_n - (psi - psi[0]) / span)))
    out["psi_normalized_monotonic_passed"] = bool(np.all(np.diff(psi_n_in) >= -tolerance))
    out["psi_normalized_bounds_passed"] = bool(np.all((psi_n_in >= -tolerance) & (psi_n_in <= 1 + tolerance)))
    out["pressure_balance_ratio"] = float(np.trapezoid(2 * np.pi * rho * p, rho)) / max(
        p_ext * np.pi * r_s * r_s, tolerance)
    scale_pb = norms("pressure_balance_residual", b_z * b_z / (2 * MU0) + p - p_ext, peak_p, p_ext)
    out["pressure_gradient_analytic_Pa_m"] = analytic_gradient
    norms("pressure_gradient_residual", dp - analytic_gradient, np.max(np.abs(dp)),
          np.max(np.abs(analytic_gradient)))
    out.update(peak_pressure_pa=peak_p, density_peak_m3=density_peak, input_density_m3=n0,
               central_density_residual_m3=density_peak - n0,
               central_density_relative_error=abs(density_peak - n0) / max(density_peak, n0, tolerance),
               beta_peak=float(np.max(beta)),
               beta_separatrix_average=inner_cylinder(beta) / (np.pi * r_s * r_s),
               particle_line_density_m1=inner_cylinder(density), separatrix_pressure_energy_J_m=e_p,
               separatrix_magnetic_deficit_energy_J_m=e_d,
               separatrix_energy_closure_relative_error=abs(e_p - e_d) / max(abs(e_p), abs(e_d), tolerance),
               input_thermal_pressure_pa=temperature_j * n0)
    out["thermal_pressure_ratio"] = out["input_thermal_pressure_pa"] / scale_pb
    norms("flux_derivative_residual", dpsi - rho * b_z, np.max(np.abs(rho * b_z)), np.max(np.abs(dpsi)))
    norms("ampere_residual", ampere, np.max(np.abs(g)), peak_j * MU0)
    sep_grad = float(np.interp(r_s, rho, g))
    sep_j = float(np.interp(r_s, rho, j_theta))
    sheet = float(np.trapezoid(j_theta, rho))
    expected_sheet = (b_z[0] - b_z[-1]) / MU0
    out.update(peak_j_theta_A_m2=peak_j, separatrix_bz_gradient_T_m=sep_grad,
               separatrix_expected_bz_gradient_T_m=-b_ext / delta,
               separatrix_gradient_relative_error=rel(sep_grad, -b_ext / delta),
               separatrix_current_density_A_m2=sep_j,
               separatrix_expected_current_density_A_m2=b_ext / (MU0 * delta),
               separatrix_current_density_relative_error=rel(sep_j, b_ext / (MU0 * delta)),
               sheet_current_integral_A_m=sheet, expected_sheet_current_integral_A_m=expected_sheet,
               sheet_current_integral_relative_error=rel(sheet, expected_sheet))
    force = dp - j_bz
    max_dp, max_jbz = np.max(np.abs(dp)), np.max(np.abs(j_bz))
    norms("force_balance_residual", force, max_dp, max_jbz)
    out["model"] = ("rostoker_qerushi_2002_rotating_rigid_rotor" if theta_dot != 0
                    else "steinhauer_2011_no_rotation_analytical")
    out["theta_dot"] = theta_dot
    out["rotation_reference"] = "" if theta_dot == 0 else "(the closure reference)"
    out["centrifugal_source_Pa_m"] = centrifugal
    norms("rotation_force_balance_residual", force - centrifugal, max_dp, max_jbz,
          np.max(np.abs(centrifugal)))
    out["rotation_mach_number"] = abs(theta_dot) * r_s / max(np.sqrt(temperature_j / M_I), tolerance)
    out["rotation_pressure_peak_radius_m"] = rho[np.argmax(p)]
    out["pressure_clipped_fraction"] = 0.0
    return out, scales


def agreement(native, reference, scales) -> tuple[bool, str]:
    """Compares every entry: profiles against their largest magnitude (residual profiles against
    their scale), error and residual figures absolutely, the other figures relatively; texts, flags
    and the index exactly."""
    kinds = {"profile": PROFILE_TOLERANCE, "residual profile": RESIDUAL_TOLERANCE,
             "error figure": ERROR_FIGURE_TOLERANCE, "figure": FIGURE_TOLERANCE}
    worst = dict.fromkeys(kinds, (0.0, ""))
    mismatched = []
    for key, value in native.items():
        want = reference[key]
        if isinstance(value, np.ndarray):
            largest = scales.get(key, float(np.max(np.abs(want))))
            kind = "residual profile" if key in scales else "profile"
            diff = float(np.max(np.abs(value - want))) / max(largest, 1e-300)
        elif isinstance(value, float):
            if key == "residual" or key.endswith(("_linf", "_l2", "_error", "_error_m")):
                kind, diff = "error figure", abs(value - want)
            else:
                kind, diff = "figure", abs(value - want) / max(abs(want), 1e-300)
        else:
            if key != "rotation_reference" and value != want:
                mismatched.append(key)
            continue
        if diff > worst[kind][0]:
            worst[kind] = (diff, key)
    ok = not mismatched and all(worst[k][0] <= kinds[k] for k in kinds)
    text = "; ".join(f"{k}s within {worst[k][0]:.1e} ({worst[k][1] or '-'}, tolerance {kinds[k]:g})"
                     for k in kinds)
    if mismatched:
        text += f"; differing: {', '.join(mismatched)}"
    return ok, text


def part_solve(native, n_points: int, theta_dot: float, repeats: int) -> None:
    label = "rotating" if theta_dot else "without rotation"
    heading(f"py_solve_frc_equilibrium {label}: {n_points} radial points (theta_dot = {theta_dot:g})")
    rho = np.linspace(0.0, 1.0, n_points)
    args = dict(CASE, theta_dot=theta_dot)
    pair = harness.time_pair(
        lambda: native.py_solve_frc_equilibrium(rho, **args),
        lambda: numpy_frc(rho, **args),
        repeats,
    )
    ok, text = agreement(pair.native_result, *pair.numpy_result)
    harness.report_pair(f"FRC solve {label}", pair, GOAL, ok, text)
    print(f"    native {pair.native.min / n_points * 1e9:.1f} ns per grid point (all 77 entries)")


def run_parts(native, args) -> None:
    n_points = 10_000 if args.quick else 100_000
    harness.run_part("FRC solve without rotation", part_solve, native, n_points, 0.0, args.repeats)
    harness.run_part("FRC solve rotating", part_solve, native, n_points, ROTATION, args.repeats)


if __name__ == "__main__":
    harness.main("FRC equilibrium benchmark", __doc__, run_parts)
