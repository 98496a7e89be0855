"""Benchmark of the free-boundary equilibrium: native solve against the NumPy reference, multigrid cycle cost
and the cost of one SOR node update. Run: python bench/bench_equilibrium.py [--config FILE] [--quick]"""

from __future__ import annotations

import os

# The native code runs on one thread; keep NumPy's BLAS on one thread too so the ratios compare like with like.
for _name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_name, "1")

import argparse  # noqa: E402
import copy  # noqa: E402
import json  # noqa: E402
import math  # noqa: E402
import sys  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402
import numpy_equilibrium as ref  # noqa: E402
from harness import Skipped, best_time, call, goal, heading, skip  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_CONFIG = os.path.join(HERE, os.pardir, "examples", "compact_high_field.json")

# Used when the example file is not at hand: the same compact machine.
FALLBACK_CONFIG = {
    "reactor_name": "Compact high-field tokamak",
    "grid_resolution": [65, 65],
    "dimensions": {"R_min": 1.0, "R_max": 2.7, "Z_min": -1.3, "Z_max": 1.3},
    "physics": {"plasma_current_target": 8700000.0, "vacuum_permeability": 1.2566370614359173e-06},
    "coils": [
        {"name": "CS_upper", "r": 0.6, "z": 0.9, "current": 3000000.0},
        {"name": "CS_lower", "r": 0.6, "z": -0.9, "current": 3000000.0},
        {"name": "PF_upper", "r": 2.9, "z": 1.6, "current": -1500000.0},
        {"name": "PF_lower", "r": 2.9, "z": -1.6, "current": -1500000.0},
        {"name": "DIV_upper", "r": 1.5, "z": 1.7, "current": 1200000.0},
        {"name": "DIV_lower", "r": 1.5, "z": -1.7, "current": 1200000.0},
    ],
    "solver": {"max_iterations": 150, "convergence_threshold": 0.0001, "relaxation_factor": 0.15},
}

SIZES = (65, 129, 257)
SPEEDUP_GOALS = {65: 10.0, 129: 10.0, 257: 3.0}


def load_base_config(path: str | None) -> tuple[dict, str]:
    candidate = path or DEFAULT_CONFIG
    if os.path.exists(candidate):
        return ref.load_config(candidate), os.path.relpath(candidate)
    if path:
        raise SystemExit(f"configuration file not found: {path}")
    return copy.deepcopy(FALLBACK_CONFIG), "built-in compact configuration"


def sized_config(base: dict, n: int, **solver_overrides) -> dict:
    config = copy.deepcopy(base)
    config["grid_resolution"] = [n, n]
    config["solver"].update(solver_overrides)
    return config


def write_config(directory: str, name: str, config: dict) -> str:
    path = os.path.join(directory, name)
    with open(path, "w", encoding="utf-8") as handle:
        json.dump(config, handle)
    return path


def native_solve(native, path: str, method: str, repeats: int):
    kernel = call(native.PyRozudeKernel, path)
    call(kernel.set_solver_method, method)
    # At least `repeats` runs, more while they take less than half a second in all: the short
    # native solves are the ones that a busy machine disturbs most.
    seconds, result = best_time(lambda: call(kernel.solve_equilibrium), repeats, min_total_s=0.5)
    return seconds, result, kernel


def part_solves(native, base: dict, directory: str, quick: bool) -> None:
    heading("(a)+(b) solve_equilibrium against the NumPy reference (Picard iteration, one kernel SOR sweep each)")
    solver = base["solver"]
    print(
        f"  solver settings: max_iterations={solver['max_iterations']}, "
        f"threshold={solver['convergence_threshold']}, relaxation={solver['relaxation_factor']}, "
        f"sor_omega={solver.get('sor_omega', 1.6)}"
    )
    print(
        f"  {'grid':>9} {'native sor':>12} {'native mg':>12} {'NumPy sor':>12} {'iters nat/np':>13} "
        f"{'x(sor)':>7} {'x(mg)':>7} {'max|dpsi|':>10} {'rel':>9}"
    )
    print("  x(sor), x(mg): NumPy SOR solve time over the native SOR / multigrid solve time; dpsi: native SOR - NumPy")
    sizes = SIZES[:2] if quick else SIZES
    for n in sizes:
        config = sized_config(base, n)
        path = write_config(directory, f"bench_{n}x{n}.json", config)
        repeats = 3 if n <= 129 else 2
        try:
            t_sor, res_sor, kernel = native_solve(native, path, "sor", repeats)
            psi_native = call(kernel.get_psi)
        except Skipped as exc:
            skip(f"native solve at {n}x{n}", str(exc))
            continue
        except RuntimeError as exc:
            print(f"  {n}x{n}: native SOR solve failed: {exc}")
            continue
        try:
            t_mg, res_mg, _ = native_solve(native, path, "multigrid", repeats)
            mg_text = harness.ms(t_mg)
        except (Skipped, RuntimeError) as exc:
            t_mg, res_mg, mg_text = None, None, "     failed"
            print(f"  {n}x{n}: native multigrid solve unavailable: {exc}")
        t_np, res_np = best_time(lambda c=config: ref.solve_equilibrium(c), 1 if n > 129 else 2)

        diff = float(np.max(np.abs(psi_native - res_np.psi)))
        rel = diff / max(float(np.max(np.abs(res_np.psi))), 1e-300)
        speed_sor = t_np / t_sor
        speed_mg = (t_np / t_mg) if t_mg else float("nan")
        print(
            f"  {n:>4}x{n:<4} {harness.ms(t_sor)} {mg_text} {harness.ms(t_np)} "
            f"{res_sor.iterations:>6}/{res_np.iterations:<6} {speed_sor:7.1f} {speed_mg:7.1f} {diff:10.2e} {rel:9.1e}"
        )
        if res_mg is not None:
            print(
                f"  {'':>9} multigrid: iterations={res_mg.iterations} converged={res_mg.converged} "
                f"residual={res_mg.residual:.3e} (per iteration {t_mg / res_mg.iterations * 1e3:.3f} ms)"
            )
        if res_sor.iterations != res_np.iterations or rel > 1e-9:
            print(
                f"  {'':>9} MISMATCH: native iterations={res_sor.iterations} residual={res_sor.residual!r} "
                f"axis=({res_sor.axis_r}, {res_sor.axis_z}); NumPy iterations={res_np.iterations} "
                f"residual={res_np.residual!r} axis=({res_np.axis_r}, {res_np.axis_z})"
            )
        target = SPEEDUP_GOALS[n]
        goal(f"SOR solve {n}x{n} >= {target:g}x NumPy (measured {speed_sor:.1f}x)", speed_sor >= target)
        goal(f"SOR solve {n}x{n} reaches the NumPy flux to rounding (rel {rel:.1e})", rel <= 1e-9)


def manufactured(n: int) -> tuple[np.ndarray, np.ndarray, tuple[float, float, float, float]]:
    """psi = R^2 sin Z + R on R in [1, 3], Z in [-1, 1]: source is its toroidal operator, the border its values."""
    r = np.linspace(1.0, 3.0, n)
    z = np.linspace(-1.0, 1.0, n)
    rr, zz = np.meshgrid(r, z)
    exact = rr**2 * np.sin(zz) + rr
    source = -1.0 / rr - rr**2 * np.sin(zz)
    psi_bc = exact.copy()
    psi_bc[1:-1, 1:-1] = 0.0
    return source, psi_bc, (1.0, 3.0, -1.0, 1.0)


def part_multigrid(native, quick: bool) -> None:
    heading("(c) multigrid_vcycle: time per V-cycle against node count (tol=0, fixed cycle count)")
    sizes = (65, 129, 257) if quick else (65, 129, 257, 513)
    # Enough cycles that each timing is tens of milliseconds, best of five: per-cycle costs are
    # small and the machine may be shared.
    cycles = {65: 200, 129: 60, 257: 15, 513: 4}
    rows = []
    print(f"  {'grid':>9} {'nodes':>8} {'cycles':>6} {'per cycle':>12} {'ns/node':>8} {'residual':>10}")
    for n in sizes:
        source, psi_bc, (r0, r1, z0, z1) = manufactured(n)
        try:
            t0, _ = best_time(lambda: call(native.multigrid_vcycle, source, psi_bc, r0, r1, z0, z1, n, n, 0.0, 0), 5)
            tc, out = best_time(
                lambda: call(native.multigrid_vcycle, source, psi_bc, r0, r1, z0, z1, n, n, 0.0, cycles[n]), 5
            )
        except Skipped as exc:
            skip("multigrid_vcycle", str(exc))
            return
        per_cycle = max(tc - t0, 0.0) / cycles[n]
        nodes = n * n
        rows.append((n, nodes, per_cycle))
        print(
            f"  {n:>4}x{n:<4} {nodes:>8} {cycles[n]:>6} {per_cycle * 1e3:9.3f} ms {per_cycle / nodes * 1e9:8.2f} "
            f"{out[1]:10.2e}"
        )
    for (n_a, nodes_a, t_a), (n_b, nodes_b, t_b) in zip(rows, rows[1:]):
        growth = t_b / t_a if t_a > 0 else float("inf")
        goal(
            f"multigrid {n_a}->{n_b}: {nodes_b / nodes_a:.2f}x nodes costs {growth:.2f}x time per cycle (<= 5x)",
            growth <= 5.0,
        )


def part_sor_node_update(native, base: dict, directory: str, quick: bool) -> None:
    heading("(d) one SOR sweep: nanoseconds per node update")
    # A grid with five rows is never coarsened: each V-cycle is 50 red-black sweeps of the SOR smoother.
    nz, nr = 5, 4001 if quick else 8001
    r = np.linspace(1.0, 3.0, nr)
    z = np.linspace(-0.01, 0.01, nz)
    rr, zz = np.meshgrid(r, z)
    source = -1.0 / rr - rr**2 * np.sin(zz)
    psi_bc = rr**2 * np.sin(zz) + rr
    cycles = 10
    interior = (nz - 2) * (nr - 2)
    try:
        extents = (1.0, 3.0, -0.01, 0.01)
        t0, _ = best_time(lambda: call(native.multigrid_vcycle, source, psi_bc, *extents, nr, nz, 0.0, 0), 3)
        tc, _ = best_time(lambda: call(native.multigrid_vcycle, source, psi_bc, *extents, nr, nz, 0.0, cycles), 3)
        native_ns = max(tc - t0, 0.0) / (cycles * 50 * interior) * 1e9
        print(f"  native red-black SOR smoother ({nz}x{nr}, {cycles}x50 sweeps): {native_ns:6.2f} ns per node update")
    except Skipped as exc:
        skip("SOR smoother timing (multigrid_vcycle)", str(exc))
        native_ns = None

    n = 257
    grid = ref.grid_from_config(sized_config(base, n))
    sor = ref.KernelSor(grid)
    rng = np.random.default_rng(5)
    psi = rng.standard_normal((n, n))
    rhs = rng.standard_normal((n, n))
    sweeps = 50
    t_np, _ = best_time(lambda: [sor.sweep(psi, rhs, 1.6) for _ in range(sweeps)], 3)
    numpy_ns = t_np / (sweeps * (n - 2) ** 2) * 1e9
    print(f"  NumPy kernel SOR sweep ({n}x{n}, {sweeps} sweeps):                {numpy_ns:6.2f} ns per node update")
    if native_ns:
        print(
            f"  ratio NumPy/native per node update: {numpy_ns / native_ns:.1f}x (the same five-point stencil; the "
            "native figure is the multigrid smoother, the sweep that the module exposes through multigrid_vcycle)"
        )

    # The solve's own sweep, inside a whole Picard iteration: two solves that differ only in the iteration count.
    n_short, n_long = 10, 60
    configs = {
        k: sized_config(base, n, max_iterations=k, convergence_threshold=1e-300) for k in (n_short, n_long)
    }
    try:
        times = {}
        for k, config in configs.items():
            path = write_config(directory, f"bench_iter{k}.json", config)
            kernel = call(native.PyRozudeKernel, path)
            times[k], _ = best_time(lambda kern=kernel: call(kern.solve_equilibrium), 2)
        per_iteration = (times[n_long] - times[n_short]) / (n_long - n_short)
    except Skipped as exc:
        skip("per-iteration cost of solve_equilibrium", str(exc))
        return
    except RuntimeError as exc:
        print(f"  per-iteration cost of solve_equilibrium unavailable: {exc}")
        return
    np_times = {k: best_time(lambda c=config: ref.solve_equilibrium(c), 1)[0] for k, config in configs.items()}
    np_per_iteration = (np_times[n_long] - np_times[n_short]) / (n_long - n_short)
    print(
        f"  whole Picard iteration at {n}x{n} (axis, x-point, source, kernel SOR sweep, relaxation): native "
        f"{per_iteration * 1e6:8.1f} us ({per_iteration / (n * n) * 1e9:.1f} ns/node), NumPy "
        f"{np_per_iteration * 1e6:8.1f} us ({np_per_iteration / (n * n) * 1e9:.1f} ns/node), "
        f"ratio {np_per_iteration / per_iteration:.1f}x"
    )


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--config", help="base configuration (default: examples/compact_high_field.json)")
    parser.add_argument("--quick", action="store_true", help="smaller sizes, for a fast check")
    args = parser.parse_args(argv)
    native = harness.load_native()
    base, source = load_base_config(args.config)
    print(f"Equilibrium benchmark: vorn_rozude_native {getattr(native, '__version__', '?')}, NumPy {np.__version__}")
    print(f"  base configuration: {source} (grid resolution replaced by each size)")
    start = time.perf_counter()
    with tempfile.TemporaryDirectory(prefix="rozude-bench-") as directory:
        harness.run_part("equilibrium solves", part_solves, native, base, directory, args.quick)
        harness.run_part("multigrid cycle cost", part_multigrid, native, args.quick)
        harness.run_part("SOR node update", part_sor_node_update, native, base, directory, args.quick)
    harness.summary("Equilibrium benchmark")
    print(f"  (benchmark wall time {time.perf_counter() - start:.1f} s)")
    return harness.exit_status()


if __name__ == "__main__":
    sys.exit(main())
