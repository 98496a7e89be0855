"""Ctrl-C stops long native work: each case runs in a child process that receives SIGINT about half a
second into the call, must raise KeyboardInterrupt, and must leave its object usable."""
import json
import os
import textwrap

import pytest

from child_process import INTERRUPTED_AND_USABLE, run_child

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


# Each case: set-up, the call that SIGINT interrupts, and what must hold afterwards. The child
# prints "ready" just before the call and "after ok" once the checks after it have passed.
SOLVE = """
    k = rz.PyRozudeKernel(CONFIG)
    k.set_solver_method(METHOD)
    ready()
    try:
        k.solve_equilibrium()
    except KeyboardInterrupt:
        print("KeyboardInterrupt", flush=True)
    # The kernel is as after a failed solve: its arrays readable, its thermodynamics refused.
    assert k.get_psi().shape == (257, 257)
    try:
        k.calculate_thermodynamics(10.0)
    except ValueError as exc:
        assert "requires a successful solve_equilibrium" in str(exc)
    else:
        raise AssertionError("thermodynamics after an interrupted solve")
"""

CASES = {
    "solve sor": SOLVE.replace("METHOD", "'sor'"),
    "solve multigrid": SOLVE.replace("METHOD", "'multigrid'"),
    "multigrid_vcycle": """
        n = 257
        source = np.zeros((n, n))
        bc = np.zeros((n, n))
        ready()
        try:
            rz.multigrid_vcycle(source, bc, 1.0, 2.0, -1.0, 1.0, n, n, 0.0, 2**64 - 1)
        except KeyboardInterrupt:
            print("KeyboardInterrupt", flush=True)
        psi, residual, cycles, converged = rz.multigrid_vcycle(source, bc, 1.0, 2.0, -1.0, 1.0, n, n,
                                                               0.0, 2)
        assert cycles == 2 and not converged
    """,
    "py_advance_boris": """
        particles = rz.py_seed_alpha_particles(1000, 6.2, 0.0, 3.5, 0.3, 1.0)
        before = [(p.x_m, p.vx_m_s) for p in particles]
        ready()
        try:
            rz.py_advance_boris(particles, [0.0, 0.0, 0.0], [0.0, 0.0, 5.0], 1e-9, 2**64 - 1)
        except KeyboardInterrupt:
            print("KeyboardInterrupt", flush=True)
        assert [(p.x_m, p.vx_m_s) for p in particles] == before
        assert len(rz.py_advance_boris(particles, [0.0, 0.0, 0.0], [0.0, 0.0, 5.0], 1e-9, 3)) == 1000
    """,
    "PyTomography.reconstruct": """
        # Fifty thousand chords: several seconds of work per thousand iterations, uninterrupted.
        n = 50_000
        chords = [((1.0, -1.0 + 2.0 * i / n), (2.0, 1.0 - 2.0 * i / n)) for i in range(n)]
        tomo = rz.PyTomography(chords, (1.0, 2.0), (-1.0, 1.0), 1024)
        ready()
        try:
            tomo.reconstruct([1.0] * n)
        except KeyboardInterrupt:
            print("KeyboardInterrupt", flush=True)
        try:
            tomo.reconstruct([1.0])
        except ValueError as exc:
            assert str(exc) == "Signal length 1 != chord count 50000"
    """,
    "PyHallMHD.run": """
        hall = rz.PyHallMHD(n=128, seed=3)
        ready()
        try:
            hall.run(10**6)
        except KeyboardInterrupt:
            print("KeyboardInterrupt", flush=True)
        # The steps done before the stop are kept, one history entry each.
        done = len(hall.energy_history)
        assert 0 < done < 10**6 and len(hall.zonal_history) == done
        hall.step()
        assert len(hall.energy_history) == done + 1
    """,
    "configuration from an idle FIFO": """
        ready()
        try:
            rz.PyRozudeKernel(FIFO)
        except KeyboardInterrupt:
            print("KeyboardInterrupt", flush=True)
        assert rz.PyRozudeKernel(EXAMPLE).grid_shape() == (65, 65)
    """,
}

PRELUDE = """
import sys
import numpy as np
import vorn_rozude_native as rz
CONFIG, FIFO, EXAMPLE = sys.argv[1], sys.argv[2], sys.argv[3]
def ready():
    print("ready", flush=True)
"""


@pytest.mark.parametrize("case", CASES)
def test_sigint_interrupts_and_leaves_the_object_usable(case, tmp_path):
    config = tmp_path / "config.json"
    config.write_text(config_text(257), encoding="utf-8")
    fifo = tmp_path / "idle.fifo"
    os.mkfifo(fifo)
    # The FIFO's writer: opened read-write so that the open does not wait for a reader, and
    # never written to.
    writer = os.open(fifo, os.O_RDWR | os.O_NONBLOCK)
    script = PRELUDE + textwrap.dedent(CASES[case]) + '\nprint("after ok", flush=True)\n'
    try:
        words = run_child(script, config, fifo, os.path.abspath(EXAMPLE), interrupt_after=0.5)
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
