"""Benchmark of the Boris push and of the radial transport step against their NumPy references.
Run: python bench/bench_particles.py [--quick] [--repeats N]"""

from __future__ import annotations

import subprocess

import numpy as np

import harness
import numpy_particles as ref
from harness import goal, heading

E_FIELD = (1.0e3, -5.0e2, 2.0e3)
B_FIELD = (0.2, -0.1, 5.3)
DT_S = 1.0e-9
BORIS_STEPS = 100
BORIS_GOAL = 10.0
CONVERSION_SHARE_GOAL = 1.0 / 3.0

# The transport run: 500 steps at 35 MW (above the 30 MW H-mode threshold) from a fresh solver. The explicit
# update is stable and monotone while dt times the sum of its two neighbour coefficients stays at or below 1;
# the diffusivity settles near 800 next to the axis (the implicit solve pins the axis row to 0.1 keV), where
# dt = 2e-7 keeps that number below 0.3. The solver's stored step of 0.01 would put it near 4000.
TRANSPORT_STEPS = 500
TRANSPORT_P_AUX_MW = 35.0
TRANSPORT_DT = 2e-7
TRANSPORT_GOAL = 5.0
PROFILE_TOLERANCE = 1e-12  # max |dT| over max |T| between the NumPy reference and the native profile


def part_boris(native, n_particles: int, repeats: int) -> None:
    heading(f"py_advance_boris: {n_particles} particles x {BORIS_STEPS} steps")
    print("  native: the whole call, particle list in and out; NumPy: numpy_particles.advance_boris on a (9, n)")
    print("  array, in place on preallocated arrays (a user holding particles holds them as arrays)")
    particles = native.py_seed_alpha_particles(n_particles, 6.2, 0.1, 3.5, 0.3, 1.0e12)
    state = ref.particles_to_array(particles)
    pair = harness.time_pair(
        lambda: native.py_advance_boris(particles, E_FIELD, B_FIELD, DT_S, BORIS_STEPS),
        lambda: ref.advance_boris(state, E_FIELD, B_FIELD, DT_S, BORIS_STEPS),
        repeats,
    )
    native_state = ref.particles_to_array(pair.native_result)
    same_bits = np.all(native_state.view(np.int64) == pair.numpy_result.view(np.int64), axis=0)
    identical = int(np.count_nonzero(same_bits))
    diff = float(np.max(np.abs(native_state - pair.numpy_result)))
    harness.report_pair(
        "Boris push",
        pair,
        BORIS_GOAL,
        identical == n_particles,
        f"{identical}/{n_particles} particles bit-identical, max |difference| {diff:.1e}",
    )

    # The list conversion's share of the call: a one-step call is conversion plus one step.
    one_step, _ = harness.time_native(
        lambda: native.py_advance_boris(particles, E_FIELD, B_FIELD, DT_S, 1), repeats
    )
    per_step = max(pair.native.min - one_step.min, 0.0) / (BORIS_STEPS - 1)
    conversion = max(one_step.min - per_step, 0.0)
    share = conversion / pair.native.min
    print(
        f"    native push {per_step / n_particles * 1e9:.2f} ns per particle-step, list conversion both ways "
        f"{harness.duration(conversion).strip()} ({share * 100:.0f}% of the call)"
    )
    goal(
        f"Boris push: list conversion <= 1/3 of the call (measured {share * 100:.0f}%)",
        share <= CONVERSION_SHARE_GOAL,
    )


def native_profile(program: str) -> np.ndarray:
    """Electron temperature of a fresh native solver after the benchmark's transport steps."""
    args = [program, str(TRANSPORT_STEPS), repr(TRANSPORT_P_AUX_MW), repr(TRANSPORT_DT)]
    completed = subprocess.run(args, capture_output=True, text=True, check=True)
    return np.array([float(line.split()[2]) for line in completed.stdout.splitlines()])


def explicit_update_number(solver: ref.TransportState, dt: float) -> float:
    """Largest dt times the sum of the explicit update's two neighbour coefficients over the interior: the
    update is stable and keeps the profile monotone while this stays at or below 1."""
    chi, rho = solver.chi, solver.rho
    delta = 1.0 / (solver.n - 1)
    r = rho[1:-1]
    outward = (chi[2:] + chi[1:-1]) * 0.5 * (r + 0.5 * delta)
    inward = (chi[:-2] + chi[1:-1]) * 0.5 * (r - 0.5 * delta)
    return float(np.max(dt * (outward + inward) / (delta * delta * r)))


def part_transport(native, repeats: int) -> None:
    heading(
        f"PyTransportSolver.transport_step: a fresh solver and {TRANSPORT_STEPS} steps "
        f"(p_aux={TRANSPORT_P_AUX_MW} MW, dt={TRANSPORT_DT})"
    )
    print("  NumPy: numpy_particles.TransportSolver (array expressions, tridiagonal system by LAPACK dgtsv)")

    def run_native():
        solver = native.PyTransportSolver()
        for _ in range(TRANSPORT_STEPS):
            solver.transport_step(TRANSPORT_P_AUX_MW, TRANSPORT_DT)

    def run_numpy():
        solver = ref.TransportSolver()
        for _ in range(TRANSPORT_STEPS):
            solver.transport_step(TRANSPORT_P_AUX_MW, TRANSPORT_DT)
        return solver.t_e

    pair = harness.time_pair(run_native, run_numpy, repeats)

    # The loop-order oracle, untimed: bit-exact against the native step, and it tracks the explicit update.
    oracle = ref.TransportSolverInOrder()
    largest = 0.0
    for _ in range(TRANSPORT_STEPS):
        oracle.transport_step(TRANSPORT_P_AUX_MW, TRANSPORT_DT)
        largest = max(largest, explicit_update_number(oracle, TRANSPORT_DT))
    rel_oracle = harness.relative_difference(pair.numpy_result, oracle.t_e)

    program = harness.native_program(native, "bench/native/transport_profile", "ROZUDE_TRANSPORT_PROFILE")
    if program is None:
        agree, text = None, (
            "the native profile is not readable from Python and the program bench/native/transport_profile is not "
            f"built; NumPy reference against the loop-order step {rel_oracle:.1e} of max T"
        )
    else:
        profile = native_profile(program)
        rel = harness.relative_difference(pair.numpy_result, profile)
        exact = bool(np.array_equal(oracle.t_e, profile))
        agree = rel <= PROFILE_TOLERANCE and exact
        text = (
            f"T_e after {TRANSPORT_STEPS} steps (native profile from transport_profile): NumPy reference within "
            f"{rel:.1e} of max T (tolerance {PROFILE_TOLERANCE:g}), loop-order step bit-identical {exact}"
        )
    harness.report_pair("transport step", pair, TRANSPORT_GOAL, agree, text)
    print(f"    explicit update: largest dt x (sum of neighbour coefficients) over the run {largest:.2f} (stable <= 1)")
    if largest > 1.0:
        harness.fail("transport step: the benchmark's dt no longer keeps the explicit update stable")


def run_parts(native, args) -> None:
    harness.run_part("Boris push", part_boris, native, 10_000 if args.quick else 100_000, args.repeats)
    harness.run_part("transport step", part_transport, native, args.repeats)


if __name__ == "__main__":
    harness.main("Particle and transport benchmark", __doc__, run_parts)
