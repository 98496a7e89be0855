"""Benchmark of the inverse reconstruction and of the chord tomography against their NumPy/SciPy references.
Run: python bench/bench_inverse.py [--quick] [--repeats N]"""

from __future__ import annotations

import math

import numpy as np

import harness
import numpy_inverse as ref
from harness import heading

TRUE_P = [1.15, 0.93, 0.045, 0.35]  # [ped_height, ped_top, ped_width, core_alpha]
TRUE_FF = [0.85, 0.90, 0.060, 0.25]
# Distinct starting records: from two equal records the two profiles' Jacobian columns coincide, the step
# direction that separates them is set by rounding alone, and two correct implementations can part ways.
INITIAL_P = [1.0, 0.92, 0.05, 0.3]
INITIAL_FF = [0.8, 0.88, 0.07, 0.2]
N_PROBES = 200
N_CHORDS = 50
R_RANGE = (4.0, 8.5)
Z_RANGE = (-4.5, 4.5)
FIT_GOAL = 5.0
TOMOGRAPHY_GOAL = 5.0
PARAM_TOLERANCE = 1e-9  # largest |difference| of a fitted parameter (all are of order one)
IMAGE_TOLERANCE = 1e-10  # max |dx| over max |x|


def part_fit(native, repeats: int) -> None:
    heading(f"PyInverseSolver.reconstruct: {N_PROBES} synthetic probe measurements, both Jacobian modes")
    print("  NumPy: numpy_inverse.fit (vectorised model and Jacobian, each damped step by np.linalg.lstsq)")
    probes = np.linspace(0.0, 1.0, N_PROBES)
    measurements = ref.forward(probes, np.array(TRUE_P + TRUE_FF)).tolist()
    probes = probes.tolist()
    solver = native.PyInverseSolver()
    print(f"  true params_p {TRUE_P}, params_ff {TRUE_FF}; start {INITIAL_P}, {INITIAL_FF}")
    for mode in ("analytical", "finite_difference"):
        pair = harness.time_pair(
            lambda m=mode: solver.reconstruct(probes, measurements, m, INITIAL_P, INITIAL_FF),
            lambda m=mode: ref.fit(probes, measurements, INITIAL_P, INITIAL_FF, m),
            repeats,
        )
        res, res_np = pair.native_result, pair.numpy_result
        dp = max(
            abs(a - b) for a, b in zip(res.params_p + res.params_ff, res_np["params_p"] + res_np["params_ff"])
        )
        same_course = res.iterations == res_np["iterations"] and res.converged == res_np["converged"]
        agree = same_course and dp <= PARAM_TOLERANCE
        harness.report_pair(
            f"inverse fit ({mode})",
            pair,
            FIT_GOAL,
            agree,
            f"iterations {res.iterations} native / {res_np['iterations']} NumPy, converged {res.converged} / "
            f"{res_np['converged']}, residual {res.residual:.3e} / {res_np['residual']:.3e}, max |dparam| "
            f"{dp:.1e} (tolerance {PARAM_TOLERANCE:g})",
        )


def chord_fan() -> list[tuple[tuple[float, float], tuple[float, float]]]:
    """Half the chords fan from an outboard port, half look down from a top port."""
    chords = []
    half = N_CHORDS // 2
    for i in range(half):
        angle = -0.6 + 1.2 * i / (half - 1)
        r0, z0 = 9.0, 0.3
        chords.append(((r0, z0), (r0 - 6.0 * math.cos(angle), z0 + 6.0 * math.sin(angle))))
    for i in range(N_CHORDS - half):
        angle = -0.45 + 0.9 * i / (N_CHORDS - half - 1)
        r0, z0 = 6.0, 5.0
        chords.append(((r0, z0), (r0 + 10.0 * math.sin(angle), z0 - 10.0 * math.cos(angle))))
    return chords


def emission_signals(geometry: ref.Tomography) -> list[float]:
    """Line integrals of a smooth emission peaked at R = 6.3 m on the midplane."""
    r = np.linspace(*R_RANGE, geometry.res)
    z = np.linspace(*Z_RANGE, geometry.res)
    rr, zz = np.meshgrid(r, z)
    emission = np.exp(-(((rr - 6.3) / 1.2) ** 2 + (zz / 2.0) ** 2))
    return (geometry.a @ emission.ravel()).tolist()


def part_tomography(native, quick: bool, repeats: int) -> None:
    heading(f"PyTomography.reconstruct: {N_CHORDS} chords, 1000 iterations")
    print("  NumPy: numpy_inverse.Tomography (scipy.sparse geometry matrix, G y as A^T (A y), updates in place);")
    print("  the geometry is built once on both sides, outside the timing, as the native constructor does")
    chords = chord_fan()
    for res in (32,) if quick else (32, 64):
        tomo = native.PyTomography(chords, R_RANGE, Z_RANGE, res)
        tomo_np = ref.Tomography(chords, R_RANGE, Z_RANGE, res)
        signals = emission_signals(tomo_np)
        pair = harness.time_pair(lambda t=tomo: t.reconstruct(signals), lambda: tomo_np.reconstruct(signals), repeats)
        rel = harness.relative_difference(pair.native_result, pair.numpy_result)
        harness.report_pair(
            f"tomography res {res}",
            pair,
            TOMOGRAPHY_GOAL,
            rel <= IMAGE_TOLERANCE,
            f"{res}x{res} image, {tomo_np.a.nnz} non-zero geometry entries, max |dx| / max |x| {rel:.1e} "
            f"(tolerance {IMAGE_TOLERANCE:g})",
        )


def run_parts(native, args) -> None:
    harness.run_part("inverse fit", part_fit, native, args.repeats)
    harness.run_part("tomography", part_tomography, native, args.quick, args.repeats)


if __name__ == "__main__":
    harness.main("Inverse benchmark", __doc__, run_parts)
