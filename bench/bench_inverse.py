"""Benchmark of the inverse reconstruction and the chord tomography against their NumPy references.
Run: python bench/bench_inverse.py [--quick]"""

from __future__ import annotations

import os

# The native code runs on one thread; keep NumPy's BLAS on one thread too so the ratios compare like with like.
for _name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_name, "1")

import argparse  # noqa: E402
import math  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402
import numpy_inverse as ref  # noqa: E402
from harness import Skipped, best_time, call, goal, heading, skip  # noqa: E402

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


def synthetic_probes() -> tuple[list[float], list[float]]:
    probes = np.linspace(0.0, 1.0, N_PROBES)
    theta = np.array(TRUE_P + TRUE_FF)
    return probes.tolist(), ref.forward(probes, theta).tolist()


def part_reconstruct(native) -> None:
    heading(f"PyInverseSolver.reconstruct: {N_PROBES} synthetic probe measurements against the NumPy fit")
    probes, measurements = synthetic_probes()
    try:
        solver = call(native.PyInverseSolver)
        call(solver.reconstruct, probes[:4], measurements[:4])
    except Skipped as exc:
        skip("inverse reconstruction", str(exc))
        return
    print(f"  true params_p {TRUE_P}, params_ff {TRUE_FF}; start {INITIAL_P}, {INITIAL_FF}")
    for mode in ("analytical", "finite_difference"):
        t_native, res = best_time(
            lambda m=mode: solver.reconstruct(probes, measurements, m, INITIAL_P, INITIAL_FF), 5, min_total_s=0.2
        )
        t_np, res_np = best_time(lambda m=mode: ref.fit(probes, measurements, INITIAL_P, INITIAL_FF, m), 3)
        dp = max(abs(a - b) for a, b in zip(res.params_p + res.params_ff, res_np["params_p"] + res_np["params_ff"]))
        ratio = t_np / t_native
        print(
            f"  {mode:>17}: native {harness.ms(t_native)} ({res.iterations} iters, residual {res.residual:.3e}, "
            f"converged {res.converged}); NumPy {harness.ms(t_np)} ({res_np['iterations']} iters, residual "
            f"{res_np['residual']:.3e}); ratio {ratio:.1f}x; max |dparam| {dp:.2e}"
        )
        if res.iterations != res_np["iterations"] or res.converged != res_np["converged"] or dp > 1e-6:
            print(
                f"  {'':>17}  MISMATCH: native {res.params_p} {res.params_ff}; "
                f"NumPy {res_np['params_p']} {res_np['params_ff']}"
            )
        goal(f"reconstruct ({mode}) >= 5x NumPy (measured {ratio:.1f}x)", ratio >= 5.0)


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


def emission_signals(chords, res: int) -> list[float]:
    geometry = ref.Tomography(chords, R_RANGE, Z_RANGE, res)
    r = np.linspace(*R_RANGE, res)
    z = np.linspace(*Z_RANGE, res)
    rr, zz = np.meshgrid(r, z)
    emission = np.exp(-(((rr - 6.3) / 1.2) ** 2 + (zz / 2.0) ** 2))
    return (geometry.a @ emission.ravel()).tolist()


def part_tomography(native, quick: bool) -> None:
    heading(f"PyTomography.reconstruct: {N_CHORDS} chords, 1000 iterations, against NumPy")
    chords = chord_fan()
    try:
        probe = call(native.PyTomography, chords, R_RANGE, Z_RANGE, 8)
        call(probe.reconstruct, [0.0] * N_CHORDS)
    except Skipped as exc:
        skip("tomography", str(exc))
        return
    for res in (32,) if quick else (32, 64):
        signals = emission_signals(chords, res)
        t_build, tomo = best_time(lambda r=res: native.PyTomography(chords, R_RANGE, Z_RANGE, r), 3)
        t_build_np, tomo_np = best_time(lambda r=res: ref.Tomography(chords, R_RANGE, Z_RANGE, r), 3)
        t_native, image = best_time(lambda t=tomo: t.reconstruct(signals), 3 if res <= 32 else 2)
        t_np, image_np = best_time(lambda: tomo_np.reconstruct(signals, factored=True), 2)
        diff = float(np.max(np.abs(image - image_np)))
        rel = diff / max(float(np.max(np.abs(image_np))), 1e-300)
        ratio = t_np / t_native
        print(
            f"  res {res:>3} (N={res * res:>5}): native {harness.ms(t_native)}, NumPy A^T(A y) {harness.ms(t_np)}, "
            f"ratio {ratio:.1f}x; max |dx| {diff:.2e} (rel {rel:.1e})"
        )
        if res <= 32:
            t_dense, image_dense = best_time(lambda: tomo_np.reconstruct(signals, factored=False), 1)
            print(
                f"  {'':>16} NumPy with the dense G = A^T A: {harness.ms(t_dense)}, ratio {t_dense / t_native:.1f}x; "
                f"max |dx| against native {float(np.max(np.abs(image - image_dense))):.2e}"
            )
        print(f"  {'':>16} constructor: native {harness.ms(t_build)}, NumPy {harness.ms(t_build_np)}")
        if rel > 1e-6:
            print(f"  {'':>16} MISMATCH: the images differ by more than rounding")
        goal(f"tomography res {res} >= 5x NumPy A^T(A y) (measured {ratio:.1f}x)", ratio >= 5.0)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--quick", action="store_true", help="tomography at res 32 only")
    args = parser.parse_args(argv)
    native = harness.load_native()
    version = getattr(native, "__version__", "?")
    print(f"Inverse benchmark: vorn_rozude_native {version}, NumPy {np.__version__} (BLAS on one thread)")
    start = time.perf_counter()
    harness.run_part("inverse reconstruction", part_reconstruct, native)
    harness.run_part("tomography", part_tomography, native, args.quick)
    harness.summary("Inverse benchmark")
    print(f"  (benchmark wall time {time.perf_counter() - start:.1f} s)")
    return harness.exit_status()


if __name__ == "__main__":
    sys.exit(main())
