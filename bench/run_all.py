"""Runs the benchmarks (equilibrium, inverse reconstruction and tomography, particles and transport, the learned
surrogates, turbulence, radial MHD and kinetics, gyrokinetics, the flight simulator and controllers, phase
dynamics, the rotating-field controller and Petri-net kernels, FRC equilibria, reactor design, interruption) one
after another, each in its own interpreter, and lists every goal and agreement check at the end.
Run: python bench/run_all.py [--quick] [--repeats N]"""

from __future__ import annotations

import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
BENCHMARKS = (
    "bench_equilibrium.py",
    "bench_inverse.py",
    "bench_particles.py",
    "bench_neural_transport.py",
    "bench_surrogate_archives.py",
    "bench_turbulence.py",
    "bench_mhd.py",
    "bench_gyrokinetics.py",
    "bench_flight.py",
    "bench_controllers.py",
    "bench_phase.py",
    "bench_rmf_petri.py",
    "bench_frc.py",
    "bench_design.py",
    "bench_interrupt.py",
)
TAGS = ("[MET]", "[NOT MET]", "[AGREE]", "[DIFFER]", "[UNCHECKED]", "[ERROR]")


def main() -> int:
    extra = sys.argv[1:]
    start = time.perf_counter()
    goals: list[str] = []
    checks: list[str] = []
    failed: list[str] = []
    for name in BENCHMARKS:
        print(f"\n===== {name} =====", flush=True)
        completed = subprocess.run(
            [sys.executable, os.path.join(HERE, name), *extra], stdout=subprocess.PIPE, text=True, check=False
        )
        sys.stdout.write(completed.stdout)
        sys.stdout.flush()
        for line in (line.strip() for line in completed.stdout.splitlines()):
            if line.startswith(("[MET]", "[NOT MET]", "[ERROR]")):
                goals.append(line)
            elif line.startswith(TAGS):
                checks.append(line)
        if completed.returncode != 0:
            failed.append(f"{name} (exit status {completed.returncode})")
    print("\n===== all goals (speed-up = NumPy reference min / native min, same input, same number of samples) =====")
    for line in goals or ["no goal was checked"]:
        print(f"  {line}")
    print("\n===== agreement checks (native and NumPy results on the same input) =====")
    for line in checks or ["none ran"]:
        print(f"  {line}")
    for name in failed:
        print(f"  FAILED: {name}")
    met = sum(line.startswith("[MET]") for line in goals)
    print(f"\n  {met} of {len(goals)} goals met (total wall time {time.perf_counter() - start:.1f} s)")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
