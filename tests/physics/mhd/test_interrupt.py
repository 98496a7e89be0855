"""Ctrl-C stops the long runs of these models: each call runs in a child process that receives
SIGINT about half a second in, raises KeyboardInterrupt, and leaves its object usable. A run's whole
memory (its results and the list made of them) is checked before its first step, so each count is
one that fits the memory bound and still runs for seconds."""
import pytest

from child_process import INTERRUPTED_AND_USABLE, interrupt_child
from machine import MEMORY_BOUND

# About 150 bytes a step for the runs' results with their tuples, 50 for a shot's widths.
RUN_STEPS = MEMORY_BOUND // 300
SHOT_STEPS = MEMORY_BOUND // 100

# (set-up, the call that SIGINT interrupts, what must hold afterwards)
CASES = {
    "PyReducedMHD.run": (
        "model = rz.PyReducedMHD()",
        f"model.run({RUN_STEPS})",
        """
        taken = len(model.amplitude_history())
        assert taken > 0
        assert len(model.run(2)) == 2 and len(model.amplitude_history()) == taken + 2
        """,
    ),
    "PyFokkerPlanckSolver.run": (
        "solver = rz.PyFokkerPlanckSolver(1000)",
        f"solver.run({RUN_STEPS}, 1e-12, 1.0, 1e20, 1000.0, 1.0)",
        """
        before = solver.time
        assert before > 0
        assert len(solver.run(2, 1e-12, 1.0, 1e20, 1000.0, 1.0)) == 2 and solver.time > before
        """,
    ),
    "simulate_tearing_mode": (
        "",
        f"""
        # No drive: the island stays at the floor and the shot never disrupts.
        rz.simulate_tearing_mode({SHOT_STEPS}, 1, 0.0)
        """,
        "assert rz.simulate_tearing_mode(0, 1) == ([], 0, -1)",
    ),
}


@pytest.mark.parametrize("case", CASES)
def test_sigint_interrupts_and_leaves_the_object_usable(case):
    assert interrupt_child(*CASES[case]) == INTERRUPTED_AND_USABLE
