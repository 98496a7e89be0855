"""Sizes of the diagnostics inside a control group with a memory limit, as in a container or a batch job
(tests/memory_group.py). Each row is a call that the former checks let through and that the group then
killed: a tomography's geometry was not counted, nor the arrays that a reconstruction takes up when a
signal is not finite. Now it is refused with MemoryError, the process goes on and the object whose
reconstruction was refused still answers; a small size runs."""
import pytest

from memory_group import SizedCase, case_id, limited_group  # noqa: F401 (a fixture)

CHORD = "((1.0, -1.0), (3.0, 1.0))"

CASES = [
    # Each chord crosses about 100 of the 100 x 100 pixels: some 5 KB of geometry a chord.
    SizedCase("tomography geometry", f"rz.PyTomography([{CHORD}] * {{n}}, (1.0, 3.0), (-1.0, 1.0), 100)",
              refused=300_000, fits=10, text="Tomography with res 100 and 300000 chords does not fit in memory"),
    # A non-finite signal moves the iteration to the whole image, seven arrays of 6500 x 6500 pixels.
    SizedCase("reconstruction from a non-finite signal",
              'tomographies[{n}].reconstruct([float("inf")] + [1.0] * 9)', refused=6500, fits=16,
              text="Tomography with res 6500 and 10 chords does not fit in memory",
              setup=f"tomographies = {{n: rz.PyTomography([{CHORD}] * 10, (1.0, 3.0), (-1.0, 1.0), n)"
                    " for n in (6500, 16)}",
              then="assert tomographies[6500].reconstruct([1.0] * 10).shape == (6500, 6500)"),
]


@pytest.mark.parametrize("case", CASES, ids=case_id)
def test_size_beyond_group_limit_is_refused_and_process_lives(case, limited_group):  # noqa: F811
    case.check(limited_group)
