"""Runs the three benchmarks (equilibrium, inverse reconstruction, particles and transport) one after another,
each in its own interpreter, and lists every goal at the end. Run: python bench/run_all.py [--quick]"""

from __future__ import annotations

import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
BENCHMARKS = ("bench_equilibrium.py", "bench_inverse.py", "bench_particles.py")


def main() -> int:
    extra = sys.argv[1:]
    start = time.perf_counter()
    goals: list[str] = []
    failed: list[str] = []
    for name in BENCHMARKS:
        print(f"\n===== {name} =====", flush=True)
        completed = subprocess.run(
            [sys.executable, os.path.join(HERE, name), *extra], stdout=subprocess.PIPE, text=True, check=False
        )
        sys.stdout.write(completed.stdout)
        sys.stdout.flush()
        lines = (line.strip() for line in completed.stdout.splitlines())
        goals += [line for line in lines if line.startswith(("[MET]", "[NOT MET]", "[ERROR]"))]
        if completed.returncode != 0:
            failed.append(f"{name} (exit status {completed.returncode})")
    print("\n===== all goals =====")
    for line in goals or ["no goal could be checked (the entries are not built yet)"]:
        print(f"  {line}")
    for name in failed:
        print(f"  FAILED: {name}")
    print(f"  (total wall time {time.perf_counter() - start:.1f} s)")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
