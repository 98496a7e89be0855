"""Benchmark of one gyrokinetic RK4 step against its NumPy reference, with the peak memory of each.
Run: python bench/bench_gyrokinetics.py [--quick] [--repeats N]"""

from __future__ import annotations

import numpy as np

import harness
import numpy_gyrokinetics as ref
from harness import goal, heading

DT = 0.05
SPEEDUP_GOAL = 5.0
STEP_GOAL_S = 0.25
STEP_STRETCH_S = 0.12
MEMORY_GOAL_BYTES = 1.5e9
TOLERANCE = 1e-9  # max |change difference| over max |change| of f in one step
# With adiabatic electrons only the ions evolve: 16 x 16 x 64 x 16 x 8 elements, four stages a step.
EVOLVED = 16 * 16 * 64 * 16 * 8
STAGES = 4

# The peak resident memory that one step adds, measured in a fresh process (Linux): the kernel's
# high-water mark is reset once the state exists (clear_refs 5), and the step's peak is that mark
# after the step less the resident size before it, result arrays included.
PEAK_SCRIPT = """
import sys
import numpy as np
import numpy_gyrokinetics as ref
import vorn_rozude_native as rz

def status(key):
    with open("/proc/self/status") as handle:
        line = next(line for line in handle if line.startswith(key))
    return int(line.split()[1]) * 1024

f, phi = ref.seeded_state(rz)
solver, config = rz.PyNonlinearGKSolver(), ref.Config()
with open("/proc/self/clear_refs", "w") as handle:
    handle.write("5")
before = status("VmRSS:")
if sys.argv[1] == "native":
    out = solver.step(f, phi, 0.0, {dt!r})
else:
    out = ref.rk4_step(config, f, phi, {dt!r})
print(status("VmHWM:") - before)
"""


def peak_bytes(side: str) -> float | None:
    done = harness.run_python(PEAK_SCRIPT.format(dt=DT), side)
    if done.returncode != 0:
        print(f"    peak memory of the {side} side could not be measured: {done.stderr.strip()[-200:]}")
        return None
    return float(done.stdout.split()[-1])


def part_step(native, repeats: int) -> None:
    heading("PyNonlinearGKSolver.step: one RK4 step of the built-in (2, 16, 16, 64, 16, 8) state")
    print("  native: the whole call (arrays in and out); NumPy: numpy_gyrokinetics.rk4_step, np.fft over")
    print("  the (kx, ky) axes; the seeded state's potential comes from a dt = 0 step")
    solver = native.PyNonlinearGKSolver()
    f, phi = ref.seeded_state(native)
    config = ref.Config()
    pair = harness.time_pair(lambda: solver.step(f, phi, 0.0, DT), lambda: ref.rk4_step(config, f, phi, DT),
                             repeats)
    change = pair.numpy_result[0] - f
    difference = float(np.abs((pair.native_result[0] - f) - change).max() / np.abs(change).max())
    phi_difference = float(np.abs(pair.native_result[1] - pair.numpy_result[1]).max()
                           / np.abs(pair.numpy_result[1]).max())
    harness.report_pair(
        "gyrokinetic step", pair, SPEEDUP_GOAL, difference <= TOLERANCE and phi_difference <= TOLERANCE,
        f"change of f within {difference:.1e}, phi within {phi_difference:.1e} (tolerance {TOLERANCE:g})",
    )
    per_element = pair.native.min / (EVOLVED * STAGES) * 1e9
    print(f"    native {per_element:.1f} ns per evolved element and stage "
          f"({EVOLVED} evolved elements, {STAGES} stages)")
    goal(f"gyrokinetic step under {STEP_GOAL_S} s on one core (measured {pair.native.min:.3f} s)",
         pair.native.min < STEP_GOAL_S)
    goal(f"gyrokinetic step under {STEP_STRETCH_S} s, the stretch (measured {pair.native.min:.3f} s)",
         pair.native.min < STEP_STRETCH_S)

    native_peak, numpy_peak = peak_bytes("native"), peak_bytes("numpy")
    if native_peak is not None:
        numpy_text = "" if numpy_peak is None else f", NumPy {numpy_peak / 2**20:.0f} MiB"
        print(f"    peak memory added by one step: native {native_peak / 2**20:.0f} MiB{numpy_text}")
        goal(f"gyrokinetic step peak memory below 1.5 GB (measured {native_peak / 1e9:.2f} GB)",
             native_peak < MEMORY_GOAL_BYTES)


def run_parts(native, args) -> None:
    harness.run_part("gyrokinetic step", part_step, native, args.repeats)


if __name__ == "__main__":
    harness.main("Gyrokinetics benchmark", __doc__, run_parts)
