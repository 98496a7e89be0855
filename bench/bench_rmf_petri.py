"""Benchmark of the Petri-net kernels against their NumPy references, and of the RMF controller's
unpaced tick. Run: python bench/bench_rmf_petri.py [--quick] [--repeats N]"""

from __future__ import annotations

import numpy as np

import harness
from harness import heading

FIRING_GOAL = 1.0  # at least NumPy's speed
DENSE_GOAL = 1.0 / 1.5  # within 1.5x of NumPy's @
TICK_GOAL_NS = 1000.0
DENSE_TOLERANCE = 1e-12  # max difference over max |value|: the products sum in another order


def part_firing(native, transitions: int, passes: int, repeats: int) -> None:
    heading(f"vorn_sample_firing: {transitions} transitions x {passes} passes")
    print("  NumPy: (rng.random((passes, n)) < p).mean(0) with a PCG64 generator")
    rng = np.random.default_rng(5)
    p = rng.uniform(0.0, 1.0, transitions)
    pair = harness.time_pair(
        lambda: native.vorn_sample_firing(p, passes, 17, False),
        lambda: (np.random.default_rng(17).random((passes, transitions)) < p).mean(0),
        repeats,
    )
    # Different generators: both estimates must lie within 5 standard deviations of p.
    sigma = np.sqrt(p * (1.0 - p) / passes) + 1e-300
    worst = max(float(np.max(np.abs(r - p) / sigma)) for r in (pair.native_result, pair.numpy_result))
    harness.report_pair("firing estimate", pair, FIRING_GOAL, worst <= 5.0,
                        f"both means within {worst:.2f} sigma of p (limit 5)")


def layouts(a: np.ndarray) -> dict[str, np.ndarray]:
    strided = np.empty((a.shape[0], 2 * a.shape[1]))[:, ::2]
    strided[...] = a
    return {"C": np.ascontiguousarray(a), "Fortran": np.asfortranarray(a), "strided": strided}


def part_dense(native, n: int, repeats: int) -> None:
    rng = np.random.default_rng(7)
    marking, firing = rng.uniform(0.0, 1.0, n), rng.uniform(0.0, 1.0, n)
    w_in_values = rng.uniform(0.0, 1.0 / n, (n, n))
    w_out_values = rng.uniform(0.0, 1.0 / n, (n, n))
    for name, w_in in layouts(w_in_values).items():
        w_out = layouts(w_out_values)[name]
        heading(f"vorn_marking_update {n} x {n}, {name} layout")
        print("  NumPy: np.clip(m - w_in.T @ f + w_out @ f, 0, 1)")
        pair = harness.time_pair(
            lambda: native.vorn_marking_update(marking, w_in, w_out, firing),
            lambda: np.clip(marking - w_in.T @ firing + w_out @ firing, 0, 1),
            repeats,
        )
        rel = harness.relative_difference(pair.native_result, pair.numpy_result)
        harness.report_pair(f"marking update ({name})", pair, DENSE_GOAL, rel <= DENSE_TOLERANCE,
                            f"max difference {rel:.1e} of max |m| (tolerance {DENSE_TOLERANCE:g})")
        heading(f"vorn_dense_activations {n} x {n}, {name} layout")
        print("  NumPy: w @ v")
        pair = harness.time_pair(
            lambda: native.vorn_dense_activations(w_in, firing),
            lambda: w_in @ firing,
            repeats,
        )
        rel = harness.relative_difference(pair.native_result, pair.numpy_result)
        harness.report_pair(f"activations ({name})", pair, DENSE_GOAL, rel <= DENSE_TOLERANCE,
                            f"max difference {rel:.1e} of max |a| (tolerance {DENSE_TOLERANCE:g})")


def part_tick(native, samples: int, repeats: int) -> None:
    heading(f"PyRmfController.step_horizon: {samples} unpaced ticks, 128 neurons per pool")
    rng = np.random.default_rng(3)
    trajectory = np.fmod(np.cumsum(0.6 + rng.normal(0.0, 0.05, samples)), 2 * np.pi)

    def run():
        return native.PyRmfController(native.PyRmfConfig()).step_horizon(trajectory)

    timing, result = harness.time_native(run, repeats)
    ns = timing.min / samples * 1e9
    print(f"  min {harness.duration(timing.min)}   median {harness.duration(timing.median)}"
          f"   -> {ns:.0f} ns per tick (median {timing.median / samples * 1e9:.0f})")
    # No NumPy side: the horizon must equal one step() per sample on a fresh controller.
    single = native.PyRmfController(native.PyRmfConfig())
    head = min(samples, 20_000)
    same = result[:head].tobytes() == np.array([single.step(float(x)) for x in trajectory[:head]]).tobytes()
    harness.check("step_horizon", same, f"first {head} ticks bit-identical to single steps")
    harness.goal(f"unpaced tick under {TICK_GOAL_NS:g} ns (measured {ns:.0f} ns)", ns < TICK_GOAL_NS)


def run_parts(native, args) -> None:
    harness.run_part("firing", part_firing, native, 1000, 1000 if args.quick else 10_000, args.repeats)
    harness.run_part("dense kernels", part_dense, native, 500 if args.quick else 2000, args.repeats)
    harness.run_part("RMF tick", part_tick, native, 100_000 if args.quick else 1_000_000, args.repeats)


if __name__ == "__main__":
    harness.main("Petri-net and RMF benchmark", __doc__, run_parts)
