"""Ctrl-C stops the long runs of these models: each call runs in a child process that receives
SIGINT about half a second in, raises KeyboardInterrupt, and leaves its object usable."""
import textwrap

import pytest

from child_process import INTERRUPTED_AND_USABLE, run_child

CASES = {
    "PyReducedMHD.run": """
        model = rz.PyReducedMHD()
        ready()
        try:
            model.run(10**8)
        except KeyboardInterrupt:
            print("KeyboardInterrupt", flush=True)
        taken = len(model.amplitude_history())
        assert taken > 0
        assert len(model.run(2)) == 2 and len(model.amplitude_history()) == taken + 2
    """,
    "PyFokkerPlanckSolver.run": """
        solver = rz.PyFokkerPlanckSolver(1000)
        ready()
        try:
            solver.run(10**8, 1e-12, 1.0, 1e20, 1000.0, 1.0)
        except KeyboardInterrupt:
            print("KeyboardInterrupt", flush=True)
        before = solver.time
        assert before > 0
        assert len(solver.run(2, 1e-12, 1.0, 1e20, 1000.0, 1.0)) == 2 and solver.time > before
    """,
    "simulate_tearing_mode": """
        ready()
        try:
            # No drive: the island stays at the floor and the shot never disrupts.
            rz.simulate_tearing_mode(3 * 10**8, 1, 0.0)
        except KeyboardInterrupt:
            print("KeyboardInterrupt", flush=True)
        assert rz.simulate_tearing_mode(0, 1) == ([], 0, -1)
    """,
}

PRELUDE = """
import vorn_rozude_native as rz
def ready():
    print("ready", flush=True)
"""


@pytest.mark.parametrize("case", CASES)
def test_sigint_interrupts_and_leaves_the_object_usable(case):
    script = PRELUDE + textwrap.dedent(CASES[case]) + '\nprint("after ok", flush=True)\n'
    assert run_child(script, interrupt_after=0.5) == INTERRUPTED_AND_USABLE
