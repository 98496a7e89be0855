"""Benchmark of the phase dynamics against NumPy: the PILT step (py_pilt_tick), the sine and cosine
kernel on its own, and runs of 100 steps (py_kuramoto_run, py_pilt_run).
Run: python bench/bench_phase.py [--quick] [--repeats N]"""

from __future__ import annotations

import os
import subprocess
import textwrap

import numpy as np

import harness
from harness import goal, heading

LAYERS = 8
DT = 0.01
PSI_GLOBAL = 0.4
GAIN = 1.2
PAC_GAMMA = 0.3
TICK_GOAL = 10.0  # at 10^6 oscillators, with the pool
SINCOS_BANDWIDTH_FACTOR = 3.0  # sincos_into at most this many times a pass with the same memory traffic
TOLERANCE = 1e-11  # the NumPy side sums in another order and folds with np.mod
RUN_STEPS = 100
RUN_GOAL = 10.0  # at N >= 10^5
RUN_TOLERANCE = 1e-9  # rounding differences of the sums grow over the run's steps
KURAMOTO = dict(dt=0.01, k=1.5, alpha=0.3, zeta=0.4, psi=0.2)


def pilt_population(n: int, seed: int = 1) -> dict:
    rng = np.random.default_rng(seed)
    bounds = np.linspace(0, n, LAYERS + 1).round().astype(np.int64)
    return dict(
        theta=rng.uniform(-np.pi, np.pi, n),
        omega=rng.normal(0.0, 0.5, n),
        offsets=[int(b) for b in bounds],
        k=rng.normal(0.0, 1.0, (LAYERS, LAYERS)) / LAYERS,
        alpha=rng.normal(0.0, 0.2, (LAYERS, LAYERS)),
        zeta=np.abs(rng.normal(0.0, 0.5, LAYERS)),
    )


class NumpyPilt:
    """The PILT step as a NumPy user writes it: the layer of every oscillator computed once, layer sums
    by np.bincount, the L x L coupling as matrix expressions, the update as array expressions."""

    def __init__(self, offsets):
        bounds = np.asarray(offsets, dtype=np.int64)
        self.counts = np.diff(bounds).astype(np.float64)
        self.layer = np.repeat(np.arange(len(bounds) - 1), np.diff(bounds))
        self.layers = len(bounds) - 1

    def layer_means(self, values):
        sums = np.bincount(self.layer, weights=values, minlength=self.layers)
        return np.divide(sums, self.counts, out=np.zeros(self.layers), where=self.counts > 0)

    def tick(self, theta, omega, k, alpha, zeta, dt, psi, gain, gamma, wrap=True):
        c, s = np.cos(theta), np.sin(theta)
        cm, sm = self.layer_means(c), self.layer_means(s)
        r_layer, psi_layer = np.hypot(cm, sm), np.arctan2(sm, cm)
        cg, sg = c.mean(), s.mean()
        # Weight of source j on target i: boosted cross terms, plain self terms.
        weight = ((1.0 - r_layer)[:, None] * gamma + 1.0) * gain * k * r_layer[:, None]
        np.fill_diagonal(weight, np.diag(k) * gain * r_layer)
        angle = psi_layer[:, None] - alpha
        drive_sin = (np.sin(angle) * weight).sum(axis=0) + zeta * np.sin(psi)
        drive_cos = (np.cos(angle) * weight).sum(axis=0) + zeta * np.cos(psi)
        dtheta = c * drive_sin[self.layer] + omega - s * drive_cos[self.layer]
        theta1 = theta + dt * dtheta
        if wrap:
            theta1 = np.mod(theta1 + np.pi, 2.0 * np.pi) - np.pi
        misalignment = 1.0 - np.cos(theta1 - psi)
        return {
            "theta1": theta1, "dtheta": dtheta, "R_layer": r_layer, "Psi_layer": psi_layer,
            "R_global": float(np.hypot(cg, sg)), "Psi_r_global": float(np.arctan2(sg, cg)),
            "V_layer": self.layer_means(misalignment), "V_global": float(misalignment.mean()),
        }


def numpy_kuramoto_run(theta, omega, n_steps, dt, k, alpha, zeta, psi, wrap=True):
    """The Kuramoto run as a NumPy user writes it: preallocated buffers, in-place array expressions."""
    theta = theta.copy()
    c, s, d = np.empty_like(theta), np.empty_like(theta), np.empty_like(theta)
    r_hist, psi_hist = np.empty(n_steps), np.empty(n_steps)
    s_p, c_p = np.sin(psi), np.cos(psi)
    for step in range(n_steps):
        np.cos(theta, out=c)
        np.sin(theta, out=s)
        x, y = c.mean(), s.mean()
        r, psi_r = np.hypot(x, y), np.arctan2(y, x)
        r_hist[step], psi_hist[step] = r, psi_r
        s_a, c_a = np.sin(psi_r - alpha), np.cos(psi_r - alpha)
        # d = k R sin(Psi_r - alpha - theta) + zeta sin(psi - theta) + omega, expanded
        np.multiply(c, s_a * k * r + zeta * s_p, out=d)
        d -= s * (c_a * k * r + zeta * c_p)
        d += omega
        d *= dt
        theta += d
        if wrap:
            theta += np.pi
            np.mod(theta, 2.0 * np.pi, out=theta)
            theta -= np.pi
    return {"theta_final": theta, "R_hist": r_hist, "Psi_r_hist": psi_hist}


def numpy_pilt_run(ref: NumpyPilt, theta, omega, k, alpha, zeta, n_steps, dt, psi, gain, gamma):
    layers = ref.layers
    hist = {"R_layer_hist": np.empty((n_steps, layers)), "R_global_hist": np.empty(n_steps),
            "V_layer_hist": np.empty((n_steps, layers)), "V_global_hist": np.empty(n_steps)}
    for step in range(n_steps):
        out = ref.tick(theta, omega, k, alpha, zeta, dt, psi, gain, gamma)
        hist["R_layer_hist"][step], hist["R_global_hist"][step] = out["R_layer"], out["R_global"]
        hist["V_layer_hist"][step], hist["V_global_hist"][step] = out["V_layer"], out["V_global"]
        theta = out["theta1"]
    return {"theta_final": theta, **hist}


def run_agreement(native: dict, reference: dict, phase_keys: tuple[str, ...]) -> tuple[bool, str]:
    worst = 0.0
    for key, value in reference.items():
        if key in phase_keys:
            worst = max(worst, phase_difference(native[key], value))
        else:
            worst = max(worst, harness.relative_difference(native[key], value))
    return worst <= RUN_TOLERANCE, (f"largest relative (phases: absolute mod 2 pi) difference {worst:.1e}, "
                                    f"tolerance {RUN_TOLERANCE:g}")


def report_run(name: str, n: int, pair, agree: bool, text: str) -> None:
    if n >= 10**5:
        harness.report_pair(name, pair, RUN_GOAL, agree, text)
    else:
        print(f"  native  min {harness.duration(pair.native.min)}   median {harness.duration(pair.native.median)}")
        print(f"  NumPy   min {harness.duration(pair.numpy.min)}   median {harness.duration(pair.numpy.median)}")
        print(f"  speed-up {pair.speedup:.1f}x (medians {pair.speedup_median:.1f}x), no goal at this size")
        harness.check(name, agree, text)
    print(f"    native {pair.native.min / (n * RUN_STEPS) * 1e9:.2f} ns per oscillator-step")


def part_kuramoto_run(native, sizes: list[int], repeats: int) -> None:
    for n in sizes:
        heading(f"py_kuramoto_run: {n} oscillators x {RUN_STEPS} steps "
                f"({'threaded' if n >= 2048 and pool_threads() >= 2 else 'serial'})")
        rng = np.random.default_rng(n)
        theta, omega = rng.uniform(-np.pi, np.pi, n), rng.normal(0.0, 0.5, n)
        p = KURAMOTO
        pair = harness.time_pair(
            lambda: native.py_kuramoto_run(theta, omega, RUN_STEPS, p["dt"], p["k"], p["alpha"], p["zeta"],
                         p["psi"]),
            lambda: numpy_kuramoto_run(theta, omega, RUN_STEPS, **p),
            repeats,
        )
        agree, text = run_agreement(pair.native_result, pair.numpy_result, ("theta_final", "Psi_r_hist"))
        report_run(f"Kuramoto run N={n}", n, pair, agree, text)


def part_pilt_run(native, sizes: list[int], repeats: int) -> None:
    for n in sizes:
        heading(f"py_pilt_run: {n} oscillators in {LAYERS} layers x {RUN_STEPS} steps "
                f"({'threaded' if n >= 4096 and pool_threads() >= 2 else 'serial'})")
        pop = pilt_population(n)
        ref = NumpyPilt(pop["offsets"])
        pair = harness.time_pair(
            lambda: native.py_pilt_run(pop["theta"], pop["omega"], pop["offsets"], pop["k"], pop["alpha"],
                         pop["zeta"], RUN_STEPS, DT, PSI_GLOBAL, GAIN, PAC_GAMMA),
            lambda: numpy_pilt_run(ref, pop["theta"], pop["omega"], pop["k"], pop["alpha"], pop["zeta"], RUN_STEPS,
                                   DT, PSI_GLOBAL, GAIN, PAC_GAMMA),
            repeats,
        )
        agree, text = run_agreement(pair.native_result, pair.numpy_result, ("theta_final",))
        report_run(f"PILT run N={n}", n, pair, agree, text)


def pool_threads() -> int:
    """The worker pool's thread count as the module sizes it: ROZUDE_NUM_THREADS or the processor count."""
    text = os.environ.get("ROZUDE_NUM_THREADS", "")
    return int(text) if text.isdigit() and int(text) >= 1 else (os.cpu_count() or 1)


def phase_difference(a, b) -> float:
    """Largest difference of two phase arrays modulo 2 pi (a fold may give -pi on one side, +pi on the other)."""
    d = np.mod(np.asarray(a) - np.asarray(b) + np.pi, 2.0 * np.pi) - np.pi
    return float(np.max(np.abs(d))) if d.size else 0.0


def tick_agreement(native: dict, reference: dict) -> tuple[bool, str]:
    worst = phase_difference(native["theta1"], reference["theta1"])
    for key in ("dtheta", "R_layer", "V_layer"):
        worst = max(worst, harness.relative_difference(native[key], reference[key]))
    for key in ("R_global", "V_global"):
        worst = max(worst, abs(native[key] - reference[key]) / max(abs(reference[key]), 1e-300))
    worst = max(worst, phase_difference(native["Psi_layer"], reference["Psi_layer"]))
    return worst <= TOLERANCE, (f"largest relative (phases: absolute mod 2 pi) difference {worst:.1e}, "
                                f"tolerance {TOLERANCE:g}")


def part_tick(native, sizes: list[int], repeats: int) -> None:
    for n in sizes:
        heading(f"py_pilt_tick: {n} oscillators in {LAYERS} layers")
        pop = pilt_population(n)
        ref = NumpyPilt(pop["offsets"])
        args = (pop["theta"], pop["omega"], pop["offsets"], pop["k"], pop["alpha"], pop["zeta"], DT, PSI_GLOBAL,
                GAIN, PAC_GAMMA)
        pair = harness.time_pair(
            lambda: native.py_pilt_tick(*args),
            lambda: ref.tick(pop["theta"], pop["omega"], pop["k"], pop["alpha"], pop["zeta"], DT, PSI_GLOBAL, GAIN,
                             PAC_GAMMA),
            repeats,
        )
        agree, text = tick_agreement(pair.native_result, pair.numpy_result)
        if n >= 10**6:
            harness.report_pair(f"PILT tick N={n}", pair, TICK_GOAL, agree, text)
        else:
            print(f"  native  min {harness.duration(pair.native.min)}   median {harness.duration(pair.native.median)}")
            print(f"  NumPy   min {harness.duration(pair.numpy.min)}   median {harness.duration(pair.numpy.median)}")
            print(f"  speed-up {pair.speedup:.1f}x (medians {pair.speedup_median:.1f}x), no goal at this size")
            harness.check(f"PILT tick N={n}", agree, text)
        print(f"    whole tick: {pair.native.min / n * 1e9:.2f} ns per oscillator")


SINGLE_THREAD = textwrap.dedent("""
    import harness, numpy as np
    import vorn_rozude_native as native
    from bench_phase import pilt_population
    pop = pilt_population({n})
    args = (pop["theta"], pop["omega"], pop["offsets"], pop["k"], pop["alpha"], pop["zeta"], 0.01, 0.4, 1.2, 0.3)
    timing, _ = harness.time_native(lambda: native.py_pilt_tick(*args), {repeats})
    print(timing.min, timing.median)
""")


def part_single_thread(native, n: int, repeats: int) -> None:
    heading(f"py_pilt_tick on one thread (ROZUDE_NUM_THREADS=1): {n} oscillators")
    done = harness.run_python(SINGLE_THREAD.format(n=n, repeats=repeats), env=dict(os.environ, ROZUDE_NUM_THREADS="1"))
    done.check_returncode()
    best, median = (float(v) for v in done.stdout.split())
    print(f"  native  min {harness.duration(best)}   median {harness.duration(median)}")
    print(f"  throughput {n / best / 1e6:.1f} M oscillators per second ({best / n * 1e9:.2f} ns per oscillator)")


def part_sincos(native) -> None:
    heading("sincos_into on its own (native, one thread; ns per element)")
    # The native sine/cosine test program in its --time mode.
    program = harness.native_program(native, "tests/native/test_sincos", "ROZUDE_SINCOS_TEST")
    if program is None:
        harness.skip("sincos_into", "the native program tests/native/test_sincos is not built")
        return
    completed = subprocess.run([program, "--time"], capture_output=True, text=True, check=True)
    rates: dict[tuple[int, str], float] = {}
    for line in completed.stdout.splitlines():
        _, size, figure = line.split()
        name, value = figure.split("=")
        rates[(int(size.split("=")[1]), name)] = float(value)
    for (size, name), value in sorted(rates.items()):
        print(f"  n={size:>8}  {name:<10} {value:7.3f}")
    largest = max(size for size, _ in rates)
    build = "vector_ns" if (largest, "vector_ns") in rates else "scalar_ns"
    kernel, bound = rates[(largest, build)], rates[(largest, "copy_ns")]
    print(f"    the {build.split('_')[0]} build at n={largest} takes {kernel / bound:.2f}x a pass with the same "
          "memory traffic")
    goal(f"sincos_into: within {SINCOS_BANDWIDTH_FACTOR:g}x of the memory-bandwidth bound at n={largest} "
         f"(measured {kernel / bound:.2f}x)", kernel <= SINCOS_BANDWIDTH_FACTOR * bound)


def run_parts(native, args) -> None:
    print(f"  worker pool of {pool_threads()} threads (ROZUDE_NUM_THREADS="
          f"{os.environ.get('ROZUDE_NUM_THREADS', 'unset')}, {os.cpu_count()} processors)")
    sizes = [10**3, 10**5] if args.quick else [10**3, 10**5, 10**6]
    harness.run_part("PILT tick", part_tick, native, sizes, args.repeats)
    harness.run_part("PILT tick, one thread", part_single_thread, native, sizes[-1], args.repeats)
    harness.run_part("sincos_into", part_sincos, native)
    run_sizes = [10**3, 10**4, 10**5] if args.quick else [10**3, 10**4, 10**5, 10**6]
    harness.run_part("Kuramoto run", part_kuramoto_run, native, run_sizes, args.repeats)
    harness.run_part("PILT run", part_pilt_run, native, run_sizes, args.repeats)


if __name__ == "__main__":
    harness.main("Phase-dynamics benchmark", __doc__, run_parts)
