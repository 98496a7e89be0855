"""py_evaluate_design against the plain-Python surrogate, bit for bit, on a grid of designs with
zero, negative, infinite and NaN inputs; the documented design point; the caps."""
import itertools
import math

import pytest

from . import reference as ref

INF, NAN = math.inf, math.nan
SPECIAL = [0.0, -0.0, -1.5, 1e-300, 1.6, 6.2, 9.0, 1e200, INF, -INF, NAN]


def assert_same_dict(got, want):
    assert list(got) == ref.KEYS
    bad = {k: (got[k], want[k]) for k in ref.KEYS if not ref.same(got[k], want[k])}
    assert not bad


@pytest.mark.parametrize("r", SPECIAL)
def test_matches_the_plain_model_on_a_grid(rz, r):
    for b, i_p in itertools.product(SPECIAL + [5.3, 12.0], [0.0, -2.0, 15.0, 1e300, INF, NAN]):
        assert_same_dict(rz.py_evaluate_design(r, b, i_p), ref.evaluate_design(r, b, i_p))


def test_matches_the_plain_model_over_the_scan_box(rz):
    # A regular sweep of the box the scan samples, where the regression's terms all matter.
    for r, b, i_p in itertools.product([2.0, 3.3, 5.1, 7.7, 8.99], [4.0, 6.5, 9.1, 11.9],
                                       [5.0, 9.5, 17.0, 24.9]):
        for caps in [(45.0, 0.4, 21.0), (0.5, 0.19, 10.0), (NAN, NAN, NAN), (INF, INF, -INF)]:
            assert_same_dict(rz.py_evaluate_design(r, b, i_p, *caps),
                             ref.evaluate_design(r, b, i_p, *caps))


def test_documented_design_point(rz):
    d = rz.py_evaluate_design(6.2, 5.3, 15.0)
    assert d["P_fus"] == 2708.994753239039
    assert d["Q"] == pytest.approx(54.18, abs=0.005)
    assert d["Wall_Load"] == pytest.approx(4.284, abs=5e-4)
    assert d["Div_Load_Baseline"] == pytest.approx(1.1558, abs=5e-5)
    assert d["Shadow_Fraction"] == pytest.approx(0.14265, abs=5e-6)
    assert d["Div_Load_Optimized"] == d["Div_Load"] == pytest.approx(1.0602, abs=5e-5)
    assert d["B_peak_HTS_T"] == 9.716
    assert d["Zeff_Est"] == pytest.approx(0.18371, abs=5e-6)
    assert d["Constraint_OK"] is True
    assert d["beta_N_eff"] == 2.97472
    assert d["Cost"] == pytest.approx(1263.1384, rel=1e-14)
    assert d["Model_Regime"] == "physics_scaling_surrogate"


@pytest.mark.parametrize("hts_cap", [9.7, NAN, -INF])
def test_a_failed_cap_changes_only_the_flag(rz, hts_cap):
    base = rz.py_evaluate_design(6.2, 5.3, 15.0)
    capped = rz.py_evaluate_design(6.2, 5.3, 15.0, hts_peak_cap_t=hts_cap)
    assert capped.pop("Constraint_OK") is False
    base.pop("Constraint_OK")
    assert capped == base


def test_small_radius_raises_zeff(rz):
    low = rz.py_evaluate_design(1.0, 5.3, 1.0)
    expected = ((0.0035 * low["Div_Load_Optimized"]) + 0.18) + 0.015 * (1.6 - 1.0)
    assert low["Zeff_Est"] == ref.fmin(0.8, ref.fmax(0.15, expected))
    assert low["Zeff_Est"] > ((0.0035 * low["Div_Load_Optimized"]) + 0.18)


def test_keywords_and_defaults(rz):
    by_keyword = rz.py_evaluate_design(b=5.3, r=6.2, i_p=15.0, zeff_cap=0.4,
                                       divertor_flux_cap_mw_m2=45.0, hts_peak_cap_t=21.0)
    assert by_keyword == rz.py_evaluate_design(6.2, 5.3, 15.0)


@pytest.mark.parametrize("kwargs, param", [
    (dict(zeff_cap=None), "zeff_cap"),
    (dict(divertor_flux_cap_mw_m2="45"), "divertor_flux_cap_mw_m2"),
    (dict(hts_peak_cap_t=[21.0]), "hts_peak_cap_t"),
])
def test_explicit_none_and_non_numbers_are_refused(rz, kwargs, param):
    with pytest.raises(TypeError) as info:
        rz.py_evaluate_design(6.2, 5.3, 15.0, **kwargs)
    assert f"while processing '{param}'" in "".join(getattr(info.value, "__notes__", []))
