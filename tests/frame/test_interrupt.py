"""Ctrl-C stops long native work: each case runs in a child process that receives SIGINT about half a
second into the call, must raise KeyboardInterrupt, and must leave its object usable."""
import json
import os
import textwrap

import pytest

from child_process import INTERRUPTED_AND_USABLE, interrupt_child

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLE = os.path.join(HERE, "..", "..", "examples", "compact_high_field.json")


def config_text(resolution):
    """The bundled example on a resolution x resolution grid, iterating as good as forever."""
    with open(EXAMPLE, encoding="utf-8") as handle:
        config = json.load(handle)
    config["grid_resolution"] = [resolution, resolution]
    config["solver"]["max_iterations"] = 10**9
    config["solver"]["convergence_threshold"] = 1e-300
    return json.dumps(config)


# Each case: set-up, the call that SIGINT interrupts, and what must hold afterwards.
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


def solve(method):
    return (f"k = rz.PyRozudeKernel(CONFIG)\nk.set_solver_method({method!r})",
            "k.solve_equilibrium()", AFTER_SOLVE)


CASES = {
    "solve sor": solve("sor"),
    "solve multigrid": solve("multigrid"),
    "multigrid_vcycle": (
        """
        n = 257
        source = np.zeros((n, n))
        bc = np.zeros((n, n))
        """,
        "rz.multigrid_vcycle(source, bc, 1.0, 2.0, -1.0, 1.0, n, n, 0.0, 2**64 - 1)",
        """
        psi, residual, cycles, converged = rz.multigrid_vcycle(source, bc, 1.0, 2.0, -1.0, 1.0, n, n,
                                                               0.0, 2)
        assert cycles == 2 and not converged
        """,
    ),
    "py_advance_boris": (
        """
        particles = rz.py_seed_alpha_particles(1000, 6.2, 0.0, 3.5, 0.3, 1.0)
        before = [(p.x_m, p.vx_m_s) for p in particles]
        """,
        "rz.py_advance_boris(particles, [0.0, 0.0, 0.0], [0.0, 0.0, 5.0], 1e-9, 2**64 - 1)",
        """
        assert [(p.x_m, p.vx_m_s) for p in particles] == before
        assert len(rz.py_advance_boris(particles, [0.0, 0.0, 0.0], [0.0, 0.0, 5.0], 1e-9, 3)) == 1000
        """,
    ),
    "PyTomography.reconstruct": (
        """
        # Fifty thousand chords: several seconds of work per thousand iterations, uninterrupted.
        n = 50_000
        chords = [((1.0, -1.0 + 2.0 * i / n), (2.0, 1.0 - 2.0 * i / n)) for i in range(n)]
        tomo = rz.PyTomography(chords, (1.0, 2.0), (-1.0, 1.0), 1024)
        """,
        "tomo.reconstruct([1.0] * n)",
        """
        try:
            tomo.reconstruct([1.0])
        except ValueError as exc:
            assert str(exc) == "Signal length 1 != chord count 50000"
        else:
            raise AssertionError("a signal of the wrong length")
        """,
    ),
    "PyHallMHD.run": (
        "hall = rz.PyHallMHD(n=128, seed=3)",
        "hall.run(10**6)",
        """
        # The steps done before the stop are kept, one history entry each.
        done = len(hall.energy_history)
        assert 0 < done < 10**6 and len(hall.zonal_history) == done
        hall.step()
        assert len(hall.energy_history) == done + 1
        """,
    ),
    "configuration from an idle FIFO": (
        "",
        "rz.PyRozudeKernel(FIFO)",
        "assert rz.PyRozudeKernel(EXAMPLE).grid_shape() == (65, 65)",
    ),
}

ARGUMENTS = "import sys\nCONFIG, FIFO, EXAMPLE = sys.argv[1], sys.argv[2], sys.argv[3]\n"


@pytest.mark.parametrize("case", CASES)
def test_sigint_interrupts_and_leaves_the_object_usable(case, tmp_path):
    setup, call, after = CASES[case]
    config = tmp_path / "config.json"
    config.write_text(config_text(257), encoding="utf-8")
    fifo = tmp_path / "idle.fifo"
    os.mkfifo(fifo)
    # The FIFO's writer: opened read-write so that the open does not wait for a reader, and
    # never written to.
    writer = os.open(fifo, os.O_RDWR | os.O_NONBLOCK)
    try:
        words = interrupt_child(ARGUMENTS + textwrap.dedent(setup), call, after, config, fifo,
                                os.path.abspath(EXAMPLE))
    finally:
        os.close(writer)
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
