"""The main job: a free-boundary Grad-Shafranov equilibrium from a bundled reactor configuration.

Solves the configuration with both inner solvers (red-black SOR and multigrid), prints the
equilibrium and thermodynamics results, and writes a picture of the flux surfaces with the
magnetic axis and the x-point marked.

    .venv/bin/python examples/main_job.py [config.json] [--aux-mw P] [--out flux_surfaces.png]
"""

import argparse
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


def plot(kernel, result, title: str, out: pathlib.Path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    r, z, psi = kernel.get_r(), kernel.get_z(), kernel.get_psi()
    # Normalised flux: 0 on the magnetic axis, 1 on the boundary flux surface.
    psi_n = (psi - result.psi_axis) / (result.psi_boundary - result.psi_axis)

    fig, ax = plt.subplots(figsize=(5.5, 7.5), constrained_layout=True)
    ax.contour(r, z, psi, levels=40, colors="0.75", linewidths=0.6)
    inside = ax.contour(r, z, psi_n, levels=np.linspace(0.1, 0.9, 9), cmap="viridis", linewidths=1.0)
    ax.contour(r, z, psi_n, levels=[1.0], colors="crimson", linewidths=1.8)
    ax.plot(result.axis_r, result.axis_z, "k+", markersize=14, mew=2, label="magnetic axis")
    ax.plot(result.x_point_r, result.x_point_z, "rx", markersize=11, mew=2, label="x-point")
    fig.colorbar(inside, ax=ax, shrink=0.6, label="normalised flux")
    ax.set_xlabel("R (m)")
    ax.set_ylabel("Z (m)")
    ax.set_aspect("equal")
    ax.set_title(title)
    ax.legend(loc="upper right", fontsize=8)
    fig.savefig(out, dpi=130)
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
    out = pathlib.Path(args.out)
    plot(kernel, result, f"{config.stem}: flux surfaces (multigrid)", out)
    print(f"flux surfaces written to {out.resolve()}")


if __name__ == "__main__":
    main()
