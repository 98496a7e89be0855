"""Grids of the FRC solvers refused inside a 2 GiB memory group before anything is allocated
(tests/memory_group.py): the equilibrium holds 17 profiles of the grid's length, each of which
fitted the bound alone while together they ended the process."""
import numpy as np
import pytest

from memory_group import SizedCase, case_id, limited_group  # noqa: F401 (a fixture)

TEXT = "an FRC equilibrium on a grid of 15000000 points cannot be held in memory"
CASES = [
    SizedCase("equilibrium", "rz.py_solve_frc_equilibrium(np.linspace(0.0, 2.0, {n}), 1e20, 100.0, "
              "100.0, 0.0, 1.0, 1.0)", refused=15_000_000, fits=1000, text=TEXT),
    SizedCase("rotating equilibrium", "rz.solve_rotating_frc_equilibrium_native(1e20, 100.0, 100.0, "
              "1e3, 1.0, 1.0, np.linspace(0.0, 2.0, {n}))", refused=15_000_000, fits=1000, text=TEXT),
]


@pytest.mark.parametrize("case", CASES, ids=case_id)
def test_size_beyond_group_limit_is_refused_and_process_lives(case, limited_group):  # noqa: F811
    case.check(limited_group)


def test_broadcast_grid_is_refused_before_its_copy(rz):
    # A grid that stands for 1e11 points costs its caller nothing; its copy would be 800 GB.
    with pytest.raises(MemoryError, match=r"^an FRC equilibrium on a grid of 100000000000 points "
                                          r"cannot be held in memory$"):
        rz.py_solve_frc_equilibrium(np.broadcast_to(0.0, 10**11), 1e20, 100.0, 100.0, 0.0, 1.0, 1.0)
