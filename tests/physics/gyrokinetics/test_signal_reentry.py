"""A signal handler that steps the solver while a step of the same solver is in progress on the same
thread (Python runs handlers where the step polls for Ctrl-C): both steps complete, each with the
bits of the same step run alone."""
from child_process import run_child

# The handler steps only from inside a step: it then finds f also held by the call in progress.
# Run between two steps instead (the signal came after a step's last poll), it asks the kernel for
# an alarm a moment later, which a poll of the next step hears. (`os.kill` to itself would run the
# handler again at once, still between the steps; a thread would wait for the interpreter's lock
# until the step ended.) The loop stops after the step that the handler's step entered.
SCRIPT = """
import signal
import sys

import numpy as np
import vorn_rozude_native as rz

solver = rz.PyNonlinearGKSolver()
rng = np.random.default_rng(20)
shape = (2, 16, 16, 64, 16, 8)
f = (rng.standard_normal(shape) + 1j * rng.standard_normal(shape)) * 1e-2
_, phi = solver.step(f, np.zeros((16, 16, 64), complex), 0.0, 0.0)
between_steps = sys.getrefcount(f)
inner = []


def handler(signum, frame):
    if sys.getrefcount(f) > between_steps:
        inner.append(solver.step(f, phi, 0.0, 0.02))
    else:
        signal.setitimer(signal.ITIMER_REAL, 0.02)


signal.signal(signal.SIGINT, handler)
signal.signal(signal.SIGALRM, handler)
print("ready", flush=True)
for _ in range(100):
    outer = solver.step(f, phi, 0.0, 0.01)
    if inner:
        break
signal.setitimer(signal.ITIMER_REAL, 0)
signal.signal(signal.SIGINT, signal.SIG_DFL)


def same_bits(got, want):
    return all(np.array_equal(a.view(np.float64), b.view(np.float64)) for a, b in zip(got, want))


assert len(inner) == 1
assert same_bits(outer, solver.step(f, phi, 0.0, 0.01))
assert same_bits(inner[0], solver.step(f, phi, 0.0, 0.02))
print("both steps whole", flush=True)
"""


def test_handler_steps_the_solver_during_a_step():
    assert run_child(SCRIPT, interrupt_after=0.3) == ["both", "steps", "whole"]
