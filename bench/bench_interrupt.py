"""Benchmark of interruption: what the checks that let Ctrl-C stop long native calls cost, and how soon a
call stops after SIGINT. Run: python bench/bench_interrupt.py [--quick] [--repeats N]"""

from __future__ import annotations

import json
import os
import signal
import subprocess
import sys
import tempfile
import textwrap
import time

import harness
from harness import goal, heading

EXAMPLE = os.path.join(harness.REPO, "examples", "compact_high_field.json")
COST_GOAL = 0.01  # the checks cost under 1 % of the call
SIGNAL_AFTER_S = 0.5


def part_cost(native, resolution: int, samples: int) -> None:
    heading(f"Cost of the interruption checks (native, {resolution}x{resolution} solve, Boris 1e5 x 100)")
    program = harness.native_program(native, "bench/native/interrupt_cost")
    if program is None:
        harness.fail("the program bench/native/interrupt_cost is not built (it is built with the native tests)")
        return
    print(
        "  each kernel run with an Interrupt that never asks and with one whose check runs every 2^20 node\n"
        "  updates or particle steps. Cost: the polls and check calls of one run times their unit costs\n"
        "  (timed in loops), over the run's time; beside it the median measured difference of the two runs\n"
        f"  over {samples} rounds, which the load of other processes blurs by a percent or two"
    )
    completed = subprocess.run(
        [program, EXAMPLE, str(resolution), str(samples)], capture_output=True, text=True, check=True
    )
    for line in completed.stdout.splitlines():
        name, without, with_checks, estimate, measured, polls, checks = line.split()
        cost = float(estimate)
        print(
            f"  {name:16s} {harness.duration(float(without))} best without checks,"
            f" {harness.duration(float(with_checks))} with: {polls} polls, {checks} check calls,"
            f" cost {cost * 100:.4f}% (measured difference {float(measured) * 100:+.2f}%)"
        )
        goal(f"interruption checks cost < 1% of {name} (cost {cost * 100:.4f}%)", cost < COST_GOAL)


def config_text(resolution: int) -> str:
    with open(EXAMPLE, encoding="utf-8") as handle:
        config = json.load(handle)
    config["grid_resolution"] = [resolution, resolution]
    config["solver"]["max_iterations"] = 10**9
    config["solver"]["convergence_threshold"] = 1e-300
    return json.dumps(config)


PRELUDE = """
import sys, time
import numpy as np
import vorn_rozude_native as rz
CONFIG, FIFO = sys.argv[1], sys.argv[2]
"""

# Calls that run as good as forever; the child prints "ready" just before and the monotonic clock when
# KeyboardInterrupt reaches Python.
CALLS = {
    "solve_equilibrium, SOR, 257x257": "k = rz.PyRozudeKernel(CONFIG); CALL = k.solve_equilibrium",
    "solve_equilibrium, multigrid, 257x257": (
        "k = rz.PyRozudeKernel(CONFIG); k.set_solver_method('multigrid'); CALL = k.solve_equilibrium"
    ),
    "multigrid_vcycle, 257x257, 2**64-1 cycles": (
        "z = np.zeros((257, 257)); "
        "CALL = lambda: rz.multigrid_vcycle(z, z, 1.0, 2.0, -1.0, 1.0, 257, 257, 0.0, 2**64 - 1)"
    ),
    "py_advance_boris, 1000 particles, 2**64-1 steps": (
        "p = rz.py_seed_alpha_particles(1000, 6.2, 0.0, 3.5, 0.3, 1.0); "
        "CALL = lambda: rz.py_advance_boris(p, [0.0, 0.0, 0.0], [0.0, 0.0, 5.0], 1e-9, 2**64 - 1)"
    ),
    "PyTomography.reconstruct, 50000 chords, res 1024": (
        "n = 50000; c = [((1.0, -1.0 + 2.0 * i / n), (2.0, 1.0 - 2.0 * i / n)) for i in range(n)]; "
        "t = rz.PyTomography(c, (1.0, 2.0), (-1.0, 1.0), 1024); CALL = lambda: t.reconstruct([1.0] * n)"
    ),
    "PyRozudeKernel from a FIFO whose writer is idle": "CALL = lambda: rz.PyRozudeKernel(FIFO)",
}

CHILD = """
{setup}
print("ready", flush=True)
try:
    CALL()
except KeyboardInterrupt:
    print("interrupted", repr(time.monotonic()), flush=True)
"""


def response(setup: str, config: str, fifo: str) -> float | None:
    """Seconds from SIGINT to KeyboardInterrupt in a child running the call, or None if it did not stop."""
    script = PRELUDE + textwrap.dedent(CHILD.format(setup=setup))
    child = subprocess.Popen(
        [sys.executable, "-c", script, config, fifo], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
    )
    try:
        if child.stdout.readline().strip() != "ready":
            return None
        time.sleep(SIGNAL_AFTER_S)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        return None
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    words = out.split()
    if len(words) != 2 or words[0] != "interrupted":
        return None
    return float(words[1]) - sent


def part_response() -> None:
    heading(f"Response to Ctrl-C: SIGINT {SIGNAL_AFTER_S} s into a call that would not end by itself")
    with tempfile.TemporaryDirectory() as scratch:
        config = os.path.join(scratch, "config.json")
        with open(config, "w", encoding="utf-8") as handle:
            handle.write(config_text(257))
        fifo = os.path.join(scratch, "idle.fifo")
        os.mkfifo(fifo)
        writer = os.open(fifo, os.O_RDWR | os.O_NONBLOCK)  # the writer that never writes
        try:
            for name, setup in CALLS.items():
                seconds = response(setup, config, fifo)
                if seconds is None:
                    harness.fail(f"{name}: did not stop on SIGINT")
                else:
                    print(f"  {name:50s} KeyboardInterrupt {seconds * 1e3:7.1f} ms after SIGINT")
        finally:
            os.close(writer)


def run_parts(native, args) -> None:
    harness.run_part("interruption cost", part_cost, native, 65 if args.quick else 129, 5 * args.repeats)
    harness.run_part("interruption response", part_response)


if __name__ == "__main__":
    harness.main("Interruption benchmark", __doc__, run_parts)
