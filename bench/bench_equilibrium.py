"""Benchmark of the free-boundary equilibrium: the SOR solve against its NumPy reference, the cost of the
multigrid solve per node and Picard iteration, and the multigrid cycle's cost against node count.
Run: python bench/bench_equilibrium.py [--quick] [--repeats N] [--config FILE]"""

from __future__ import annotations

import copy
import itertools
import json
import os
import tempfile

import numpy as np

import harness
import numpy_equilibrium as ref
from harness import goal, heading

DEFAULT_CONFIG = os.path.join(harness.REPO, "examples", "compact_high_field.json")

SIZES = (65, 129, 257)
SOR_SPEEDUP_GOALS = {65: 10.0, 129: 10.0, 257: 8.0}
SOR_NS_GOAL = 1.8  # ns per node per Picard iteration, native SOR solve
MULTIGRID_NS_GOAL = 12.0  # ns per node per Picard iteration, native multigrid solve, at 129x129 and 257x257
MULTIGRID_NS_SIZES = (129, 257)
CYCLE_GROWTH_GOAL = 5.0  # time per V-cycle for 4x the nodes
FLUX_TOLERANCE = 1e-9  # max |dpsi| over max |psi|


def sized_config(base: dict, n: int) -> dict:
    config = copy.deepcopy(base)
    config["grid_resolution"] = [n, n]
    return config


def write_config(directory: str, config: dict) -> str:
    n = config["grid_resolution"][0]
    path = os.path.join(directory, f"bench_{n}x{n}.json")
    with open(path, "w", encoding="utf-8") as handle:
        json.dump(config, handle)
    return path


class NativeSolve:
    """A kernel with one inner solver; calling it solves and keeps the solve time the result reports."""

    def __init__(self, native, path: str, method: str):
        self.kernel = native.PyRozudeKernel(path)
        self.kernel.set_solver_method(method)
        self.solve_times_ms: list[float] = []

    def __call__(self):
        result = self.kernel.solve_equilibrium()
        self.solve_times_ms.append(result.solve_time_ms)
        return result

    def ns_per_node_iteration(self, n: int, iterations: int) -> float:
        return min(self.solve_times_ms) * 1e6 / (n * n * iterations)


def part_sor(native, base: dict, directory: str, sizes, repeats: int, times: dict) -> None:
    heading("SOR solve: solve_equilibrium (SOR inner solver) against the NumPy Picard iteration")
    solver = base["solver"]
    print(
        f"  settings: max_iterations={solver['max_iterations']}, threshold={solver['convergence_threshold']}, "
        f"relaxation={solver['relaxation_factor']}, sor_omega={solver.get('sor_omega', 1.6)}"
    )
    print("  NumPy: numpy_equilibrium.EquilibriumSolver (whole-array SOR colours, np.sum, np.gradient on the")
    print("  x-point rows, buffers reused in place)")
    for n in sizes:
        config = sized_config(base, n)
        native_solve = NativeSolve(native, write_config(directory, config), "sor")
        numpy_solver = ref.EquilibriumSolver(config)
        pair = harness.time_pair(native_solve, numpy_solver.solve, repeats)
        res, res_np = pair.native_result, pair.numpy_result
        rel = harness.relative_difference(native_solve.kernel.get_psi(), res_np.psi)
        same_points = (res.axis_r, res.axis_z, res.x_point_r, res.x_point_z) == (*res_np.axis, *res_np.x_point)
        agree = (
            res.iterations == res_np.iterations
            and res.converged == res_np.converged
            and same_points
            and rel <= FLUX_TOLERANCE
        )
        name = f"SOR solve {n}x{n}"
        harness.report_pair(
            name,
            pair,
            SOR_SPEEDUP_GOALS[n],
            agree,
            f"iterations {res.iterations} native / {res_np.iterations} NumPy, converged {res.converged} / "
            f"{res_np.converged}, same axis and x-point {same_points}, max|dpsi| / max|psi| {rel:.1e} "
            f"(tolerance {FLUX_TOLERANCE:g})",
        )
        ns = native_solve.ns_per_node_iteration(n, res.iterations)
        goal(
            f"{name}: native <= {SOR_NS_GOAL:g} ns per node per Picard iteration (measured {ns:.2f})",
            ns <= SOR_NS_GOAL,
        )
        times[("sor", n)] = (pair.native.min, pair.numpy.min, native_solve.kernel.get_psi())


def part_multigrid_solve(native, base: dict, directory: str, sizes, repeats: int, times: dict) -> None:
    heading("Multigrid solve: solve_equilibrium (multigrid inner solver), cost per node and Picard iteration")
    print("  native only: the cost is judged absolutely (solve time reported by the result / nodes / iterations)")
    for n in sizes:
        native_solve = NativeSolve(native, write_config(directory, sized_config(base, n)), "multigrid")
        timing, res = harness.time_native(native_solve, repeats)
        ns = native_solve.ns_per_node_iteration(n, res.iterations)
        print(
            f"  {n:>4}x{n:<4} min {harness.duration(timing.min)}  median {harness.duration(timing.median)}  "
            f"iterations {res.iterations}, converged {res.converged}: {ns:.2f} ns per node per iteration"
        )
        if n in MULTIGRID_NS_SIZES:
            goal(
                f"multigrid solve {n}x{n}: <= {MULTIGRID_NS_GOAL:g} ns per node per Picard iteration "
                f"(measured {ns:.2f})",
                ns <= MULTIGRID_NS_GOAL,
            )
        times[("multigrid", n)] = (timing.min, native_solve.kernel.get_psi())


def manufactured(n: int) -> tuple[np.ndarray, np.ndarray]:
    """psi = R^2 sin Z + R on R in [1, 3], Z in [-1, 1]: source is its toroidal operator, the border its values."""
    r = np.linspace(1.0, 3.0, n)
    z = np.linspace(-1.0, 1.0, n)
    rr, zz = np.meshgrid(r, z)
    source = -1.0 / rr - rr**2 * np.sin(zz)
    psi_bc = rr**2 * np.sin(zz) + rr
    psi_bc[1:-1, 1:-1] = 0.0
    return source, psi_bc


def part_vcycle(native, quick: bool, repeats: int) -> None:
    heading("multigrid_vcycle: time per V-cycle against node count (tol=0, a fixed number of cycles)")
    sizes = (65, 129, 257) if quick else (65, 129, 257, 513)
    cycles = {65: 200, 129: 60, 257: 15, 513: 4}  # enough that the cycles dominate each timed call
    print(f"  {'grid':>9} {'nodes':>8} {'cycles':>6}   per cycle: {'min':>11} {'median':>11} {'ns/node':>8}")
    rows = []
    for n in sizes:
        source, psi_bc = manufactured(n)
        extents = (1.0, 3.0, -1.0, 1.0, n, n, 0.0)
        bare, _ = harness.time_native(lambda: native.multigrid_vcycle(source, psi_bc, *extents, 0), repeats)
        timed, _ = harness.time_native(
            lambda: native.multigrid_vcycle(source, psi_bc, *extents, cycles[n]), repeats
        )
        per_min = max(timed.min - bare.min, 0.0) / cycles[n]
        per_median = max(timed.median - bare.median, 0.0) / cycles[n]
        rows.append((n, n * n, per_min))
        print(
            f"  {n:>4}x{n:<4} {n * n:>8} {cycles[n]:>6}              {harness.duration(per_min)} "
            f"{harness.duration(per_median)} {per_min / (n * n) * 1e9:8.2f}"
        )
    for (n_a, nodes_a, t_a), (n_b, nodes_b, t_b) in itertools.pairwise(rows):
        growth = t_b / t_a if t_a > 0 else float("inf")
        goal(
            f"multigrid V-cycle {n_a}->{n_b}: {nodes_b / nodes_a:.2f}x the nodes costs {growth:.2f}x the time "
            f"per cycle (<= {CYCLE_GROWTH_GOAL:g}x)",
            growth <= CYCLE_GROWTH_GOAL,
        )


def part_other_algorithms(sizes, times: dict) -> None:
    heading("Different algorithms, for orientation only (no goal): multigrid solve against SOR solve")
    for n in sizes:
        if ("sor", n) not in times or ("multigrid", n) not in times:
            continue
        t_sor, t_numpy_sor, psi_sor = times[("sor", n)]
        t_mg, psi_mg = times[("multigrid", n)]
        rel = harness.relative_difference(psi_mg, psi_sor)
        harness.other_algorithms(
            f"{n:>4}x{n:<4} native multigrid solve {harness.duration(t_mg)}: {t_sor / t_mg:.1f}x faster than the "
            f"native SOR solve, {t_numpy_sor / t_mg:.1f}x faster than the NumPy SOR solve; fluxes differ by "
            f"{rel:.1e} of max|psi| (each stops on its own residual)"
        )


def run_parts(native, args) -> None:
    base = ref.load_config(args.config or DEFAULT_CONFIG)
    print(f"  base configuration: {os.path.relpath(args.config or DEFAULT_CONFIG)} (grid resolution set per size)")
    sizes = SIZES[:2] if args.quick else SIZES
    times: dict = {}
    with tempfile.TemporaryDirectory(prefix="rozude-bench-") as directory:
        harness.run_part("SOR solve", part_sor, native, base, directory, sizes, args.repeats, times)
        harness.run_part("multigrid solve", part_multigrid_solve, native, base, directory, sizes, args.repeats, times)
    harness.run_part("multigrid V-cycle", part_vcycle, native, args.quick, args.repeats)
    part_other_algorithms(sizes, times)


if __name__ == "__main__":
    harness.main(
        "Equilibrium benchmark",
        __doc__,
        run_parts,
        lambda p: p.add_argument("--config", help="base configuration (default: examples/compact_high_field.json)"),
    )
