"""A field-reversed configuration with and without rigid rotation.

Solves the same current sheet twice, at rest and rotating, prints the main figures of both, and
writes a picture of the radial profiles: the axial field B_z, which reverses at the separatrix and
is the same in both cases, beside the pressure, the density and the centrifugal force density,
where the rotation shows (it pushes plasma outward, toward the separatrix).

    .venv/bin/python examples/frc_equilibrium.py [--theta-dot W] [--out frc_profiles.png]
"""

import argparse
import pathlib

import numpy as np

import vorn_rozude_native as native

# A 40 cm separatrix inside a 60 cm wall, a 3 cm current sheet in a 0.8 T external field.
CASE = dict(n0=5e19, t_i_ev=500.0, t_e_ev=150.0, r_s=0.4, b_ext=0.8, delta=0.03)
FIGURES = ("model", "R_null", "field_reversal_passed", "s_parameter", "energy_J", "peak_pressure_pa",
           "density_peak_m3", "beta_separatrix_average", "particle_line_density_m1",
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
    fig, axes = plt.subplots(2, 2, figsize=(10, 7), sharex=True, constrained_layout=True)
    panels = [
        (axes[0, 0], "B_z", 1.0, "B_z (T)"),
        (axes[0, 1], "p", 1e-3, "pressure (kPa)"),
        (axes[1, 0], "density_m3", 1e-19, "density (10^19 m^-3)"),
        (axes[1, 1], "centrifugal_source_Pa_m", 1e-3, "centrifugal force density (kPa/m)"),
    ]
    for ax, key, scale, label in panels:
        ax.plot(r, still[key] * scale, color="0.2", lw=1.6, label="at rest")
        ax.plot(r, turning[key] * scale, color="tab:orange", lw=1.4, ls="--",
                label=f"rotating, {theta_dot:.3g} rad/s")
        ax.axvline(still["R_null"], color="crimson", lw=0.8, ls=":")
        ax.set_ylabel(label)
        ax.grid(alpha=0.3)
    axes[0, 0].axhline(0.0, color="0.6", lw=0.6)
    axes[0, 0].annotate("field null (separatrix)", (still["R_null"], 0.0), xytext=(8, 12),
                        textcoords="offset points", color="crimson", fontsize=8)
    axes[0, 0].legend(fontsize=8, loc="lower left")
    for ax in axes[1]:
        ax.set_xlabel("r (m)")
    fig.suptitle("Field-reversed configuration: the tanh current sheet at rest and as a rigid rotor")
    fig.savefig(out, dpi=130)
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
