"""Benchmark of interruption: what the checks that let Ctrl-C stop long native calls cost, and how soon a
call stops after SIGINT. Run: python bench/bench_interrupt.py [--quick] [--repeats N]"""

from __future__ import annotations

import signal
import subprocess
import sys
import textwrap
import time

import endless_calls
import harness
from harness import goal, heading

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
        [program, endless_calls.EXAMPLE, str(resolution), str(samples)], capture_output=True, text=True, check=True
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


# The child prints "ready" just before the call and the monotonic clock when KeyboardInterrupt reaches Python.
# Its second line gives it SIGINT as a shell's foreground would, whatever this process inherited: a background job
# of a script (`nohup cmd &` too) starts with SIGINT ignored (a thread that blocks signals starts its children with
# it blocked), fork and exec pass that on, and Python then installs no handler. The child does it itself: nothing
# run in the parent between fork and exec (`preexec_fn`) is safe with threads.
CHILD = """
import signal, sys, time
signal.signal(signal.SIGINT, signal.default_int_handler); signal.pthread_sigmask(signal.SIG_UNBLOCK, [signal.SIGINT])
import numpy as np
import vorn_rozude_native as rz
CONFIG, FIFO = sys.argv[1], sys.argv[2]
{setup}
print("ready", flush=True)
try:
{call}
except KeyboardInterrupt:
    print("interrupted", repr(time.monotonic()), flush=True)
"""


def response(setup: str, call: str, config: str, fifo: str) -> float | None:
    """Seconds from SIGINT to KeyboardInterrupt in a child running the call, or None if it did not stop."""
    script = CHILD.format(setup=setup, call=textwrap.indent(call, "    "))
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
    with endless_calls.inputs() as (config, fifo):
        for name, (setup, call) in endless_calls.CALLS.items():
            seconds = response(setup, call, config, fifo)
            if seconds is None:
                harness.fail(f"{name}: did not stop on SIGINT")
            else:
                print(f"  {name:50s} KeyboardInterrupt {seconds * 1e3:7.1f} ms after SIGINT")


def run_parts(native, args) -> None:
    harness.run_part("interruption cost", part_cost, native, 65 if args.quick else 129, 5 * args.repeats)
    harness.run_part("interruption response", part_response)


if __name__ == "__main__":
    harness.main("Interruption benchmark", __doc__, run_parts)
