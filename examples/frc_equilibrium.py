"""A field-reversed configuration with and without rigid rotation.

Solves the same current sheet twice, at rest and rotating, prints the main figures of both, and
writes a picture of the radial profiles: the axial field B_z, which reverses at the separatrix and
is the same in both cases, beside the pressure, the density and the centrifugal force density,
where the rotation shows (it pushes plasma outward, toward the separatrix).

The model fixes the field and derives the rest: B_z is the analytic tanh sheet, the pressure
follows from transverse pressure balance, p = (B_ext^2 - B_z^2) / (2 mu0), times the rigid-rotor
factor exp(m_i omega^2 r^2 / (2 (T_i + T_e))) when rotating, and the density from p = n (T_i + T_e).
The given n0 therefore does not set the density: it enters only the figures that compare with it
(input_density_m3, input_thermal_pressure_pa, thermal_pressure_ratio and the central-density
residuals), and the density peak lies far above it.

    .venv/bin/python examples/frc_equilibrium.py [--theta-dot W] [--out frc_profiles.png]
"""

import argparse
import pathlib

import numpy as np

import vorn_rozude_native as native

# A 40 cm separatrix inside a 60 cm wall, a 3 cm current sheet in a 0.8 T external field.
CASE = dict(n0=5e19, t_i_ev=500.0, t_e_ev=150.0, r_s=0.4, b_ext=0.8, delta=0.03)
FIGURES = ("model", "R_null", "field_reversal_passed", "s_parameter", "energy_J", "peak_pressure_pa",
           "density_peak_m3", "input_density_m3", "central_density_residual_m3",
           "beta_separatrix_average", "particle_line_density_m1",
           "rotation_mach_number", "rotation_pressure_peak_radius_m",
           "rotation_force_balance_residual_linf")


def solve(theta_dot: float) -> dict:
    rho = np.linspace(0.0, 0.6, 1201)
    if theta_dot == 0.0:
        return native.py_solve_frc_equilibrium(rho, theta_dot=0.0, **CASE)
    return native.solve_rotating_frc_equilibrium_native(rho_grid=rho, theta_dot=theta_dot, **CASE)


def plot(still: dict, turning: dict, theta_dot: float, out: pathlib.Path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    r = still["rho"]
    mu0 = 1.2566370614359173e-06  # the vacuum permeability of the model
    p_ext = CASE["b_ext"] ** 2 / (2.0 * mu0)
    n0 = CASE["n0"] / 1e19
    fig = plt.figure(figsize=(10.5, 8.6), layout="constrained")
    panels_fig, note_fig = fig.subfigures(2, 1, height_ratios=(1.0, 0.13))
    axes = panels_fig.subplots(2, 2, sharex=True)
    panels = [
        (axes[0, 0], "B_z", 1.0, r"axial field $B_z$ (T)"),
        (axes[0, 1], "p", 1e-3, "pressure p (kPa)"),
        (axes[1, 0], "density_m3", 1e-19, r"density n ($10^{19}$ m$^{-3}$)"),
        (axes[1, 1], "centrifugal_source_Pa_m", 1e-3, "centrifugal force density (kPa/m)"),
    ]
    for ax, key, scale, label in panels:
        ax.plot(r, still[key] * scale, color="0.2", lw=1.6, label="at rest")
        ax.plot(r, turning[key] * scale, color="tab:orange", lw=1.4, ls="--",
                label=rf"rotating, $\omega$ = {theta_dot:.3g} rad/s")
        ax.axvline(still["R_null"], color="crimson", lw=0.8, ls=":", label="field null (separatrix)")
        ax.set_ylabel(label)
        ax.grid(alpha=0.3)
    axes[0, 0].axhline(0.0, color="0.6", lw=0.6)
    axes[0, 1].axhline(p_ext * 1e-3, color="tab:blue", lw=1.0, ls="-.",
                       label=r"$B_{ext}^2 / 2\mu_0$ (pressure balance)")
    axes[1, 0].axhline(n0, color="tab:blue", lw=1.2, ls="-.",
                       label=rf"given $n_0$ = {n0:g} $\times 10^{{19}}$ m$^{{-3}}$")
    axes[1, 0].text(0.97, 0.55, "n follows from\npressure balance;\nthe given $n_0$ enters\nonly the "
                    "residual\nfigures", transform=axes[1, 0].transAxes, ha="right", va="center", fontsize=9,
                    color="tab:blue")
    for ax, where in zip(axes.flat, ("lower left", "upper left", "upper left", "upper left")):
        ax.legend(fontsize=8, loc=where)
    for ax in axes[1]:
        ax.set_xlabel("r (m)")
    panels_fig.suptitle(
        "Field-reversed configuration: the tanh current sheet at rest and as a rigid rotor\n"
        rf"$r_s$ = {CASE['r_s']:g} m, $\delta$ = {CASE['delta']:g} m, $B_{{ext}}$ = {CASE['b_ext']:g} T, "
        rf"$T_i$ = {CASE['t_i_ev']:g} eV, $T_e$ = {CASE['t_e_ev']:g} eV, "
        rf"$n_0$ = {n0:g} $\times 10^{{19}}$ m$^{{-3}}$", fontsize=11)
    note = (r"What the model fixes: $B_z$ is the analytic tanh sheet; the pressure follows from pressure "
            r"balance, p = ($B_{ext}^2 - B_z^2$) / 2$\mu_0$" "\n"
            r"(times the rigid-rotor factor exp($m_i \omega^2 r^2 / 2(T_i + T_e)$) when rotating), "
            r"and the density from p = n ($T_i + T_e$)." "\n"
            r"The given $n_0$ does not set the density: it enters only the figures that compare with it," "\n"
            "input_density_m3, input_thermal_pressure_pa, thermal_pressure_ratio, "
            "central_density_residual_m3 and central_density_relative_error.")
    note_fig.text(0.01, 0.5, note, fontsize=9, va="center", ha="left")
    fig.savefig(out, dpi=120)
    plt.close(fig)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--theta-dot", type=float, default=3e5, help="rotation rate [rad/s], not 0")
    parser.add_argument("--out", default="frc_profiles.png", help="picture of the radial profiles")
    args = parser.parse_args()

    still, turning = solve(0.0), solve(args.theta_dot)
    print(f"vorn_rozude_native {native.__version__}: FRC equilibrium, {len(still['rho'])} radial points")
    width = max(len(name) for name in FIGURES)
    print(f"  {'':>{width}}   {'at rest':>42}   {'rotating':>42}")
    for name in FIGURES:
        text = [f"{v:>42.6g}" if isinstance(v, float) else f"{v!s:>42}" for v in (still[name], turning[name])]
        print(f"  {name:>{width}}   {text[0]}   {text[1]}")
    print(f"  B_z identical in both cases: {np.array_equal(still['B_z'], turning['B_z'])}")

    out = pathlib.Path(args.out)
    plot(still, turning, args.theta_dot, out)
    print(f"radial profiles written to {out.resolve()}")


if __name__ == "__main__":
    main()
