"""Native calls that would not end by themselves, which Ctrl-C must stop: the interruption benchmark times how
soon each one stops, and the Ctrl-C tests check what each leaves behind.

A call is Python source, its set-up and the call itself, for a child process that has NumPy as `np`, the module
as `rz`, and CONFIG and FIFO from `inputs()`."""

from __future__ import annotations

import contextlib
import json
import os
import tempfile
from collections.abc import Iterator

EXAMPLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "examples", "compact_high_field.json")

CALLS = {
    "solve_equilibrium, SOR, 257x257": (
        "k = rz.PyRozudeKernel(CONFIG)\nk.set_solver_method('sor')",
        "k.solve_equilibrium()",
    ),
    "solve_equilibrium, multigrid, 257x257": (
        "k = rz.PyRozudeKernel(CONFIG)\nk.set_solver_method('multigrid')",
        "k.solve_equilibrium()",
    ),
    "multigrid_vcycle, 257x257, 2**64-1 cycles": (
        "n = 257\nsource = np.zeros((n, n))\nbc = np.zeros((n, n))",
        "rz.multigrid_vcycle(source, bc, 1.0, 2.0, -1.0, 1.0, n, n, 0.0, 2**64 - 1)",
    ),
    "py_advance_boris, 1000 particles, 2**64-1 steps": (
        # `before`: the particles as they were, which the call must leave unchanged when stopped.
        "particles = rz.py_seed_alpha_particles(1000, 6.2, 0.0, 3.5, 0.3, 1.0)\n"
        "before = [(p.x_m, p.vx_m_s) for p in particles]",
        "rz.py_advance_boris(particles, [0.0, 0.0, 0.0], [0.0, 0.0, 5.0], 1e-9, 2**64 - 1)",
    ),
    "PyTomography.reconstruct, 50000 chords, res 1024": (
        # Several seconds of work per thousand iterations.
        "n = 50_000\n"
        "chords = [((1.0, -1.0 + 2.0 * i / n), (2.0, 1.0 - 2.0 * i / n)) for i in range(n)]\n"
        "tomo = rz.PyTomography(chords, (1.0, 2.0), (-1.0, 1.0), 1024)",
        "tomo.reconstruct([1.0] * n)",
    ),
    "PyRozudeKernel from a FIFO whose writer is idle": ("", "rz.PyRozudeKernel(FIFO)"),
}


def solve_config(resolution: int) -> str:
    """The bundled example on a resolution x resolution grid, iterating as good as forever."""
    with open(EXAMPLE, encoding="utf-8") as handle:
        config = json.load(handle)
    config["grid_resolution"] = [resolution, resolution]
    config["solver"]["max_iterations"] = 10**9
    config["solver"]["convergence_threshold"] = 1e-300
    return json.dumps(config)


@contextlib.contextmanager
def inputs() -> Iterator[tuple[str, str]]:
    """CONFIG and FIFO of the calls, removed afterwards: a file holding solve_config(257), and a named pipe
    whose writer is open (read-write, so that the open does not wait for a reader) and never writes."""
    with tempfile.TemporaryDirectory(prefix="rozude-endless-") as folder:
        config = os.path.join(folder, "config.json")
        with open(config, "w", encoding="utf-8") as handle:
            handle.write(solve_config(257))
        fifo = os.path.join(folder, "idle.fifo")
        os.mkfifo(fifo)
        writer = os.open(fifo, os.O_RDWR | os.O_NONBLOCK)
        try:
            yield config, fifo
        finally:
            os.close(writer)
