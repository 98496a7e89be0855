"""Ctrl-C stops the long runs of these models: each call runs in a child process that receives
SIGINT about half a second in, raises KeyboardInterrupt, and leaves its object usable."""
import pytest

from child_process import INTERRUPTED_AND_USABLE, interrupt_child

# (set-up, the call that SIGINT interrupts, what must hold afterwards)
CASES = {
    "PyReducedMHD.run": (
        "model = rz.PyReducedMHD()",
        "model.run(10**8)",
        """
        taken = len(model.amplitude_history())
        assert taken > 0
        assert len(model.run(2)) == 2 and len(model.amplitude_history()) == taken + 2
        """,
    ),
    "PyFokkerPlanckSolver.run": (
        "solver = rz.PyFokkerPlanckSolver(1000)",
        "solver.run(10**8, 1e-12, 1.0, 1e20, 1000.0, 1.0)",
        """
        before = solver.time
        assert before > 0
        assert len(solver.run(2, 1e-12, 1.0, 1e20, 1000.0, 1.0)) == 2 and solver.time > before
        """,
    ),
    "simulate_tearing_mode": (
        "",
        """
        # No drive: the island stays at the floor and the shot never disrupts.
        rz.simulate_tearing_mode(3 * 10**8, 1, 0.0)
        """,
        "assert rz.simulate_tearing_mode(0, 1) == ([], 0, -1)",
    ),
}


@pytest.mark.parametrize("case", CASES)
def test_sigint_interrupts_and_leaves_the_object_usable(case):
    assert interrupt_child(*CASES[case]) == INTERRUPTED_AND_USABLE
