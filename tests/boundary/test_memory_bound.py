"""Sizes refused inside a control group with a memory limit below physical memory, as in a container
or a batch job: the kernel would kill a process that fills more than the limit, so the module must refuse
such a size with MemoryError before allocating, and the process must live on (tests/memory_group.py).

These rows are the binding layer's own: the copies of sequence and array arguments, whatever their kind,
and the list results' objects, and the R-Z grid that the limit was first found to bind."""
import pytest

from machine import grid_text
from memory_group import SizedCase, case_id, limited_group  # noqa: F401 (a fixture)

CASES = [
    # Three R-Z meshes of 12000 x 12000 (3.5 GB) are beyond the limit and far below physical memory.
    SizedCase("heating profile grid", "rz.py_get_heating_profile([], {n}, {n}, 1.0, 10.0, -5.0, 5.0, 1.0)",
              refused=12000, fits=4000, text=grid_text(12000, 12000, 3)),
]


@pytest.mark.parametrize("case", CASES, ids=case_id)
def test_size_beyond_group_limit_is_refused_and_process_lives(case, limited_group):  # noqa: F811
    case.check(limited_group)
