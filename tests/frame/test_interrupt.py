"""Ctrl-C stops long native work: each case runs in a child process that receives SIGINT about half a
second into the call, must raise KeyboardInterrupt, and must leave its object usable."""
import os
import textwrap

import pytest

from child_process import INTERRUPTED_AND_USABLE, interrupt_child
from endless_calls import CALLS, EXAMPLE, inputs

# What each call that would not end by itself (the interruption benchmark's calls) must leave
# behind once Ctrl-C has stopped it.
AFTER_SOLVE = """
    # The kernel is as after a failed solve: its arrays readable, its thermodynamics refused.
    assert k.get_psi().shape == (257, 257)
    try:
        k.calculate_thermodynamics(10.0)
    except ValueError as exc:
        assert "requires a successful solve_equilibrium" in str(exc)
    else:
        raise AssertionError("thermodynamics after an interrupted solve")
"""

AFTER = {
    "solve_equilibrium, SOR, 257x257": AFTER_SOLVE,
    "solve_equilibrium, multigrid, 257x257": AFTER_SOLVE,
    "multigrid_vcycle, 257x257, 2**64-1 cycles": """
        psi, residual, cycles, converged = rz.multigrid_vcycle(source, bc, 1.0, 2.0, -1.0, 1.0, n, n,
                                                               0.0, 2)
        assert cycles == 2 and not converged
    """,
    "py_advance_boris, 1000 particles, 2**64-1 steps": """
        assert [(p.x_m, p.vx_m_s) for p in particles] == before
        assert len(rz.py_advance_boris(particles, [0.0, 0.0, 0.0], [0.0, 0.0, 5.0], 1e-9, 3)) == 1000
    """,
    "PyTomography.reconstruct, 50000 chords, res 1024": """
        try:
            tomo.reconstruct([1.0])
        except ValueError as exc:
            assert str(exc) == "Signal length 1 != chord count 50000"
        else:
            raise AssertionError("a signal of the wrong length")
    """,
    "PyRozudeKernel from a FIFO whose writer is idle": """
        assert rz.PyRozudeKernel(EXAMPLE).grid_shape() == (65, 65)
    """,
}

# Each case: set-up, the call that SIGINT interrupts, and what must hold afterwards.
CASES = {name: (setup, call, AFTER[name]) for name, (setup, call) in CALLS.items()}
CASES["PyHallMHD.run"] = (
    "hall = rz.PyHallMHD(n=128, seed=3)",
    "hall.run(10**6)",
    """
    # The steps done before the stop are kept, one history entry each.
    done = len(hall.energy_history)
    assert 0 < done < 10**6 and len(hall.zonal_history) == done
    hall.step()
    assert len(hall.energy_history) == done + 1
    """,
)

ARGUMENTS = "import sys\nCONFIG, FIFO, EXAMPLE = sys.argv[1], sys.argv[2], sys.argv[3]\n"


@pytest.mark.parametrize("case", CASES)
def test_sigint_interrupts_and_leaves_the_object_usable(case):
    setup, call, after = CASES[case]
    with inputs() as (config, fifo):
        words = interrupt_child(ARGUMENTS + textwrap.dedent(setup), call, after, config, fifo,
                                os.path.abspath(EXAMPLE))
    assert words == INTERRUPTED_AND_USABLE


def test_configuration_from_a_pipe_loads(rz):
    """As a shell's process substitution gives it: /dev/fd/N of a pipe."""
    with open(EXAMPLE, "rb") as handle:
        text = handle.read()
    read_end, write_end = os.pipe()
    try:
        os.write(write_end, text)
        os.close(write_end)
        kernel = rz.PyRozudeKernel(f"/dev/fd/{read_end}")
    finally:
        os.close(read_end)
    assert kernel.grid_shape() == (65, 65)
