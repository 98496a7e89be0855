"""PyPlantModel: every method bit for bit against the plain-Python scalings on inputs with zeros,
negative values, infinities and NaN; the documented figures; sizes that cannot be held."""
import itertools
import math

import pytest

from . import reference as ref

INF, NAN = math.inf, math.nan
VALUES = [0.0, -0.0, -2.0, 1e-12, 0.9, 6.2, 1e14, 1e300, INF, -INF, NAN]
ARITY = {"wall_loading": 4, "aries_cost_scaling": 3, "cost_of_electricity": 4,
         "tritium_breeding_ratio": 4}


@pytest.fixture
def plant(rz):
    return rz.PyPlantModel()


@pytest.mark.parametrize("method", ARITY)
def test_methods_match_the_plain_model(plant, method):
    native, model = getattr(plant, method), getattr(ref, method)
    for args in itertools.product(VALUES, repeat=ARITY[method]):
        assert ref.same(native(*args), model(*args)), args


@pytest.mark.parametrize("r_min, r_max, steps", [
    (2.0, 10.0, 3), (6.2, 9.0, 1), (5.0, 5.0, 0), (10.0, 2.0, 7), (0.5, 14.0, 101),
    (-3.0, 3.0, 4), (NAN, 4.0, 2), (1.0, INF, 3), (-INF, INF, 2),
])
def test_scan_radius_matches_the_plain_model(plant, r_min, r_max, steps):
    rows = plant.scan_radius(r_min, r_max, steps)
    assert type(rows) is list and all(type(row) is tuple and len(row) == 6 for row in rows)
    want = ref.scan_radius(r_min, r_max, steps)
    assert len(rows) == len(want)
    for row, expected in zip(rows, want):
        assert all(ref.same(a, b) for a, b in zip(row, expected)), (row, expected)


def test_documented_scan(plant):
    rows = plant.scan_radius(2.0, 10.0, 3)
    assert [row[:4] for row in rows] == [(2.0, 12.0, 200.0, 0.85), (6.0, 9.8, 1440.0, 0.85),
                                         (10.0, 7.6, 2000.0, 0.85)]
    assert [row[4] for row in rows] == pytest.approx([8.26e8, 1.09e10, 3.20e10], rel=5e-3)
    assert [row[5] for row in rows] == pytest.approx([77.6, 143.0, 301.2], abs=0.05)
    assert plant.scan_radius(6.2, 9.0, 1)[0][0] == 6.2
    assert plant.scan_radius(5.0, 5.0, 0) == []
    descending = [row[0] for row in plant.scan_radius(9.0, 3.0, 4)]
    assert descending == [9.0, 7.0, 5.0, 3.0]
    nan_row = plant.scan_radius(NAN, 1.0, 1)[0]
    assert [math.isnan(v) for v in nan_row] == [True, True, True, False, False, True]
    assert nan_row[4] == 0.0


def test_documented_scalings(plant):
    assert plant.cost_of_electricity(1.0, 1.0, 0.0, 0.9) == INF
    assert plant.cost_of_electricity(1.0, 1.0, 100.0, -0.1) == INF
    assert math.isnan(plant.cost_of_electricity(1.0, 1.0, NAN, 0.9))
    assert plant.cost_of_electricity(-5.0, 1.0, 100.0, 0.9) == 0.0
    for args in [(0.0, 1.0, 1e14, 1.0), (1.0, -1.0, 1e14, 1.0), (1.0, 1.0, 1e14, NAN)]:
        assert plant.tritium_breeding_ratio(*args) == 1.0
    assert plant.tritium_breeding_ratio(1e3, 1e3, 1e20, 1e3) == pytest.approx(1.15, abs=1e-12)
    assert plant.wall_loading(500.0, 6.2, 2.0, 1.7) == pytest.approx(0.732, abs=5e-4)
    assert 1e10 < plant.wall_loading(500.0, 0.0, 0.0, 1.7) < INF
    assert plant.wall_loading(-500.0, 6.2, 2.0, 1.7) == 0.0
    assert plant.aries_cost_scaling(1.0, -6.2, 5.0) == 0.0
    assert plant.aries_cost_scaling(1.0, 6.2, -5.0) == 0.0


# 2**40 rows fit a vector's size but no machine's memory (over 50 TB).
@pytest.mark.parametrize("steps", [2**40, 2**62, 2**64 - 1])
def test_scan_too_large_to_hold_is_a_memory_error(plant, steps):
    text = f"^a radius scan of {steps} steps cannot be held in memory$"
    with pytest.raises(MemoryError, match=text):
        plant.scan_radius(1.0, 2.0, steps)
    assert len(plant.scan_radius(1.0, 2.0, 2)) == 2
