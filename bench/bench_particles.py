"""Benchmark of the Boris push and of the radial transport evolution against their NumPy references.
Run: python bench/bench_particles.py [--quick]"""

from __future__ import annotations

import os

# The native code runs on one thread; keep NumPy's BLAS on one thread too so the ratios compare like with like.
for _name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_name, "1")

import argparse  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402
import numpy_particles as ref  # noqa: E402
from harness import Skipped, best_time, call, goal, heading, skip  # noqa: E402

E_FIELD = (1.0e3, -5.0e2, 2.0e3)
B_FIELD = (0.2, -0.1, 5.3)
DT_S = 1.0e-9


def part_boris(native, n_particles: int, steps: int) -> None:
    heading(f"py_advance_boris: {n_particles} particles x {steps} steps against the NumPy push")
    try:
        particles = call(native.py_seed_alpha_particles, n_particles, 6.2, 0.1, 3.5, 0.3, 1.0e12)
        call(native.py_advance_boris, particles[:2], E_FIELD, B_FIELD, DT_S, 1)
    except Skipped as exc:
        skip("Boris push", str(exc))
        return
    state = ref.particles_to_array(particles)

    t_full, advanced = best_time(lambda: native.py_advance_boris(particles, E_FIELD, B_FIELD, DT_S, steps), 3)
    t_one, _ = best_time(lambda: native.py_advance_boris(particles, E_FIELD, B_FIELD, DT_S, 1), 5)
    per_step = max(t_full - t_one, 0.0) / (steps - 1)
    conversion = max(t_one - per_step, 0.0)
    share = conversion / t_full
    ns_per_particle_step = t_full / (n_particles * steps) * 1e9
    push_ns = per_step / n_particles * 1e9

    t_np, state_np = best_time(lambda: ref.advance_boris(state, E_FIELD, B_FIELD, DT_S, steps), 2)
    t_np_conv, _ = best_time(
        lambda: ref.advance_boris(ref.particles_to_array(particles), E_FIELD, B_FIELD, DT_S, steps), 1
    )

    native_state = ref.particles_to_array(advanced)
    identical = int(np.sum(np.all(native_state.view(np.int64) == state_np.view(np.int64), axis=0)))
    diff = float(np.max(np.abs(native_state - state_np)))

    per = "ns per particle-step"
    print(f"  native, whole call (list in, push, list out): {harness.ms(t_full)}  ({ns_per_particle_step:.2f} {per})")
    print(f"  native, push alone:                           {harness.ms(per_step * steps)}  ({push_ns:.2f} {per})")
    print(f"  native, list conversion both ways:            {harness.ms(conversion)}  ({share * 100:.1f}% of the call)")
    np_ns = t_np / (n_particles * steps) * 1e9
    print(f"  NumPy push on arrays:                         {harness.ms(t_np)}  ({np_ns:.2f} {per})")
    print(f"  NumPy push incl. reading the particle list:   {harness.ms(t_np_conv)}")
    print(f"  ratio NumPy(arrays) / native(whole call):     {t_np / t_full:.1f}x")
    print(f"  ratio NumPy(with list) / native(whole call):  {t_np_conv / t_full:.1f}x")
    print(f"  agreement: {identical}/{n_particles} particles bit-identical, max |difference| {diff:.3e}")
    if identical != n_particles:
        worst = int(np.argmax(np.max(np.abs(native_state - state_np), axis=0)))
        print(f"  MISMATCH at particle {worst}: native {native_state[:, worst]!r} NumPy {state_np[:, worst]!r}")
    goal(f"Boris push incl. conversion >= 5x NumPy on arrays (measured {t_np / t_full:.1f}x)", t_np / t_full >= 5.0)
    goal(f"list conversion <= 1/3 of the call (measured {share * 100:.1f}%)", share <= 1.0 / 3.0)
    goal("Boris push bit-identical to the NumPy reference", identical == n_particles)


def part_transport(native, steps: int, p_aux_mw: float, dt: float) -> None:
    heading(f"PyTransportSolver: {steps} transport_step calls (p_aux={p_aux_mw} MW, dt={dt}) against NumPy")
    try:
        call(call(native.PyTransportSolver).transport_step, p_aux_mw, dt)
    except Skipped as exc:
        skip("transport evolution", str(exc))
        return

    def run_native():
        solver = native.PyTransportSolver()
        for _ in range(steps):
            solver.transport_step(p_aux_mw, dt)

    def run_numpy():
        solver = ref.TransportSolver()
        for _ in range(steps):
            solver.transport_step(p_aux_mw, dt)
        return solver

    t_native, _ = best_time(run_native, 5, min_total_s=0.05)
    t_np, solver = best_time(run_numpy, 3)
    print(f"  native: {harness.ms(t_native)} ({t_native / steps * 1e6:.2f} us per step)")
    print(f"  NumPy:  {harness.ms(t_np)} ({t_np / steps * 1e6:.2f} us per step; Thomas solve as a loop on floats)")
    print(f"  ratio NumPy / native: {t_np / t_native:.1f}x")
    print(
        f"  NumPy profile after the run: T(0)={solver.t_e[0]:.4f}, T(rho=0.5)={solver.t_e[24]:.4f}, "
        f"T(edge)={solver.t_e[-1]:.4f} keV (the native state is not readable from Python)"
    )
    goal(f"transport evolution >= 5x NumPy (measured {t_np / t_native:.1f}x)", t_np / t_native >= 5.0)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--quick", action="store_true", help="10^4 particles, for a fast check")
    args = parser.parse_args(argv)
    native = harness.load_native()
    version = getattr(native, "__version__", "?")
    print(f"Particle and transport benchmark: vorn_rozude_native {version}, NumPy {np.__version__}")
    start = time.perf_counter()
    harness.run_part("Boris push", part_boris, native, 10_000 if args.quick else 100_000, 100)
    harness.run_part("transport evolution", part_transport, native, 50, 35.0, 0.01)
    harness.summary("Particle and transport benchmark")
    print(f"  (benchmark wall time {time.perf_counter() - start:.1f} s)")
    return harness.exit_status()


if __name__ == "__main__":
    sys.exit(main())
