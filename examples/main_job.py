"""The main job: a free-boundary Grad-Shafranov equilibrium from a bundled reactor configuration.

Solves the configuration with both inner solvers (red-black SOR and multigrid), prints the
equilibrium and thermodynamics results, and writes a picture of the multigrid solution: the closed
flux surfaces, the separatrix through the x-point, the magnetic axis, the open flux outside, the edge
of the grid and the coils around it.

The bundled configurations place the grid's top and bottom edges through the x-points, so the whole
plasma lies inside the grid: the flux on the edge is nowhere above the separatrix's (the least
normalised flux on the edge, printed at the end, is 1), and no current flows on the edge, where the
coils' vacuum flux is imposed.

    .venv/bin/python examples/main_job.py [config.json] [--aux-mw P] [--out flux_surfaces.png]
"""

import argparse
import json
import pathlib

import numpy as np

import vorn_rozude_native as native

HERE = pathlib.Path(__file__).resolve().parent
DEFAULT_CONFIG = HERE / "compact_high_field.json"


EQUILIBRIUM_FIELDS = ("converged", "iterations", "residual", "axis_r", "axis_z", "x_point_r",
                      "x_point_z", "psi_axis", "psi_boundary", "solve_time_ms")
THERMODYNAMICS_FIELDS = ("p_rozude_mw", "p_alpha_mw", "p_loss_mw", "p_aux_mw", "net_mw", "q_factor",
                         "t_peak_kev", "w_thermal_mj")


def fields(record, names) -> str:
    return "\n".join(f"    {name:>14} = {getattr(record, name)!r}" for name in names)


def solve(config: pathlib.Path, method: str, p_aux_mw: float):
    kernel = native.PyRozudeKernel(str(config))
    kernel.set_solver_method(method)
    result = kernel.solve_equilibrium()
    thermo = kernel.calculate_thermodynamics(p_aux_mw)
    return kernel, result, thermo


def edge_flux_min(psi_n: np.ndarray) -> float:
    """Least normalised flux on the grid edge: at least 1 when the whole plasma lies inside the grid."""
    return float(min(psi_n[0].min(), psi_n[-1].min(), psi_n[:, 0].min(), psi_n[:, -1].min()))


def normalised_flux(kernel, result) -> np.ndarray:
    # 0 on the magnetic axis, 1 on the boundary flux surface (the one through the x-point): the same
    # normalisation the solve uses to place the current, which flows only where it is below 1.
    return (kernel.get_psi() - result.psi_axis) / (result.psi_boundary - result.psi_axis)


def plot(kernel, result, setup: dict, title: str, out: pathlib.Path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.lines import Line2D
    from matplotlib.patches import Rectangle

    r, z = kernel.get_r(), kernel.get_z()
    psi_n = normalised_flux(kernel, result)
    coils = setup["coils"]
    # The view takes in the coils, which lie outside the grid: the flux is computed on the grid only.
    pad = 0.08 * (r[-1] - r[0])
    r_lo = min(r[0], *(c["r"] for c in coils)) - pad
    r_hi = max(r[-1], *(c["r"] for c in coils)) + 2.5 * pad
    z_lo = min(z[0], *(c["z"] for c in coils)) - pad
    z_hi = max(z[-1], *(c["z"] for c in coils)) + pad

    fig = plt.figure(figsize=(9.0, 7.6), layout="constrained")
    plane, side = fig.subfigures(1, 2, width_ratios=(1.9, 1.0))
    ax = plane.subplots()
    ax.add_patch(Rectangle((r[0], z[0]), r[-1] - r[0], z[-1] - z[0], fill=False, ec="0.3", lw=1.0))
    outside = np.arange(1.1, min(float(psi_n.max()), 4.0), 0.1)
    if outside.size:
        ax.contour(r, z, psi_n, levels=outside, colors="0.7", linewidths=0.6)
    inside = ax.contour(r, z, psi_n, levels=np.linspace(0.1, 0.9, 9), cmap="viridis", linewidths=1.1)
    ax.contour(r, z, psi_n, levels=[1.0], colors="crimson", linewidths=2.0)
    ax.plot(result.axis_r, result.axis_z, "k+", ms=14, mew=2)
    ax.plot(result.x_point_r, result.x_point_z, "x", color="crimson", ms=11, mew=2.5)
    for coil in coils:
        colour = "tab:red" if coil["current"] > 0 else "tab:blue"
        ax.plot(coil["r"], coil["z"], "o", ms=9, mfc=colour, mec="k")
        family = coil["name"].split("_")[0] or "coil"
        ax.annotate(f"{family} {coil['current'] / 1e6:+.3g} MA", (coil["r"], coil["z"]), xytext=(8, -3),
                    textcoords="offset points", fontsize=8)

    handles = [
        Line2D([], [], color="crimson", lw=2.0, label=r"separatrix, $\psi_N$ = 1"),
        Line2D([], [], color=plt.get_cmap("viridis")(0.5), lw=1.1,
               label=r"closed flux surfaces, $\psi_N$ = 0.1 ... 0.9"),
        Line2D([], [], color="0.7", lw=0.6, label=r"open flux, $\psi_N$ = 1.1, 1.2, ..."),
        Line2D([], [], color="k", marker="+", ls="", ms=12, mew=2, label="magnetic axis"),
        Line2D([], [], color="crimson", marker="x", ls="", ms=10, mew=2.5, label="x-point"),
        Line2D([], [], color="0.3", lw=1.0, label="edge of the grid"),
        Line2D([], [], marker="o", ls="", ms=8, mfc="tab:red", mec="k", label="coil, current > 0"),
        Line2D([], [], marker="o", ls="", ms=8, mfc="tab:blue", mec="k", label="coil, current < 0"),
    ]
    key, scale = side.subplots(2, 1, height_ratios=(1.0, 1.2))
    key.axis("off")
    key.legend(handles=handles, loc="upper left", fontsize=9, frameon=False)
    on_edge = ",\n    on the grid edge" if result.x_point_z in (z[0], z[-1]) else ""
    figures = (f"magnetic axis: R = {result.axis_r:.2f} m, Z = {result.axis_z:.2f} m\n"
               f"x-point: R = {result.x_point_r:.2f} m, Z = {result.x_point_z:.2f} m{on_edge}\n"
               f"least $\\psi_N$ on the grid edge: {edge_flux_min(psi_n):.4f}")
    key.text(0.02, 0.0, figures, transform=key.transAxes, fontsize=9, va="bottom")
    scale.set_box_aspect(14.0)
    side.colorbar(inside, cax=scale,
                  label=r"normalised flux $\psi_N = (\psi - \psi_{axis}) / (\psi_x - \psi_{axis})$")
    ax.set_xlim(r_lo, r_hi)
    ax.set_ylim(z_lo, z_hi)
    ax.set_xlabel("R (m)")
    ax.set_ylabel("Z (m)")
    ax.set_aspect("equal")
    ax.set_title(title, fontsize=10)
    fig.savefig(out, dpi=120)
    plt.close(fig)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("config", nargs="?", default=str(DEFAULT_CONFIG), help="reactor configuration (JSON)")
    parser.add_argument("--aux-mw", type=float, default=50.0, help="auxiliary heating power [MW]")
    parser.add_argument("--out", default="flux_surfaces.png", help="picture of the flux surfaces")
    args = parser.parse_args()
    config = pathlib.Path(args.config)

    print(f"vorn_rozude_native {native.__version__}: equilibrium of {config.name}")
    runs = {}
    for method in ("sor", "multigrid"):
        kernel, result, thermo = solve(config, method, args.aux_mw)
        runs[method] = (kernel, result)
        nr, nz = kernel.grid_shape()
        print(f"\n[{kernel.solver_method()}] grid nr={nr} nz={nz}")
        print(f"  {result!r}")
        print(fields(result, EQUILIBRIUM_FIELDS))
        print(f"  {thermo!r}")
        print(fields(thermo, THERMODYNAMICS_FIELDS))

    psi_sor, psi_mg = runs["sor"][0].get_psi(), runs["multigrid"][0].get_psi()
    scale = np.max(np.abs(psi_sor))
    print(f"\nmax |psi_sor - psi_multigrid| / max |psi| = {np.max(np.abs(psi_sor - psi_mg)) / scale:.2e}")

    kernel, result = runs["multigrid"]
    least = edge_flux_min(normalised_flux(kernel, result))
    print(f"least normalised flux on the grid edge (multigrid): {least:.4f}")
    setup = json.loads(config.read_text(encoding="utf-8"))
    nr, nz = kernel.grid_shape()
    title = (f"{setup['reactor_name']} ({config.name})\n"
             f"flux surfaces, multigrid solve on {nr} (R) x {nz} (Z) nodes, "
             rf"$I_p$ = {setup['physics']['plasma_current_target'] / 1e6:.3g} MA")
    out = pathlib.Path(args.out)
    plot(kernel, result, setup, title, out)
    print(f"flux surfaces written to {out.resolve()}")


if __name__ == "__main__":
    main()
