"""Scans refused inside a 2 GiB memory group before their first point (tests/memory_group.py): the
rows fitted the bound, the list made of them did not, and it was checked only once the scan had run."""
import pytest

from memory_group import SizedCase, case_id, limited_group  # noqa: F401 (a fixture)

CASES = [
    # 48 bytes a row natively, some 300 as a tuple of six floats in the list.
    SizedCase("radius scan", "model.scan_radius(2.0, 9.0, {n})", setup="model = rz.PyPlantModel()",
              refused=6_500_000, fits=1000, then="assert len(model.scan_radius(2.0, 9.0, 3)) == 3",
              text="a radius scan of 6500000 steps cannot be held in memory"),
    # About a kilobyte a point as a dict of 16 entries.
    SizedCase("design scan", "rz.py_run_design_scan({n})", refused=2_500_000, fits=1000,
              text="a design scan of 2500000 samples cannot be held in memory"),
]


@pytest.mark.parametrize("case", CASES, ids=case_id)
def test_size_beyond_group_limit_is_refused_and_process_lives(case, limited_group):  # noqa: F811
    case.check(limited_group)
