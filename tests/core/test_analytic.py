"""Shafranov vertical field and least-norm coil currents: exact values and input checks."""
import math

import pytest


def test_shafranov_exact_tuple(rz):
    # Reference evaluated with the same operation order in Python floats (glibc log).
    r, a, ip = 6.2, 2.0, 15.0
    term_log = math.log((8.0 * r) / a)
    term_phys = (0.5 + 0.8 * 0.5) + (-1.5)
    k = ((ip * 1e6) * (-1.2566370614359173e-6)) / (r * 12.566370614359172)
    assert rz.shafranov_bv(r, a, ip) == ((term_log + term_phys) * k, term_log, term_phys)
    assert rz.shafranov_bv(6.2, 2.0, 15.0) == (-0.6316557225413556, 3.2108436531709366, -0.6)
    assert rz.shafranov_bv(1.0, 1.0, 1.0) == (-0.14794415416798357, 2.0794415416798357, -0.6)
    assert rz.shafranov_bv(r_geo=1.0, a_min=1.0, ip_ma=1.0, beta_p=0.5, li=0.8) == rz.shafranov_bv(1.0, 1.0, 1.0)


def test_shafranov_accepts_negative_beta_and_li(rz):
    bv, _, term_phys = rz.shafranov_bv(6.2, 2.0, 15.0, -1.0, -2.0)
    assert term_phys == (-1.0 + -2.0 * 0.5) + (-1.5)
    assert math.isfinite(bv)


@pytest.mark.parametrize(
    "args, message",
    [
        ((0.0, 2.0, 15.0), "analytic r_geo must be finite and > 0"),
        ((math.nan, 2.0, -1.0), "analytic r_geo must be finite and > 0"),
        ((6.2, math.inf, 15.0), "analytic a_min must be finite and > 0"),
        ((6.2, 2.0, 0.0, math.nan), "analytic ip_ma must be finite and > 0"),
        ((6.2, 2.0, 15.0, 0.5, math.nan), "analytic beta_p and li must be finite"),
        ((6.2, 2.0, 15.0, -math.inf), "analytic beta_p and li must be finite"),
        ((1e308, 1e-308, 15.0), "analytic Shafranov calculation produced non-finite result"),
    ],
)
def test_shafranov_refusals(rz, args, message):
    with pytest.raises(ValueError) as info:
        rz.shafranov_bv(*args)
    assert str(info.value) == "Configuration error: " + message


def test_coil_currents_exact(rz):
    assert rz.solve_coil_currents([3.0, 4.0], 5.0) == [0.6000000000000001, 0.8]
    assert rz.solve_coil_currents([3.0, 4.0], 5.0, 25.0) == [0.30000000000000004, 0.4]
    assert rz.solve_coil_currents((3.0, 4.0), 5.0, ridge_lambda=25.0) == [0.30000000000000004, 0.4]
    assert rz.solve_coil_currents([0.0, 0.0], 1.0, 0.001) == [0.0, 0.0]


def test_coil_currents_satisfy_the_target(rz):
    g = [0.3, -1.7, 2.2, 0.01]
    currents = rz.solve_coil_currents(g, -0.75)
    assert math.isclose(sum(gi * ii for gi, ii in zip(g, currents)), -0.75, rel_tol=1e-14)


@pytest.mark.parametrize(
    "args, message",
    [
        (([0.0, 0.0], 1.0), "analytic green_func norm is too small for a stable solve"),
        (([0.0, 0.0], 1.0, -1.0), "analytic green_func norm is too small for a stable solve"),
        (([], 1.0), "analytic green_func must be non-empty"),
        (([1.0, math.inf], math.nan), "analytic green_func must contain only finite values"),
        (([3.0, 4.0], math.inf, math.nan), "analytic target_bv must be finite"),
        (([3.0, 4.0], 1.0, math.nan), "analytic ridge_lambda must be finite"),
    ],
)
def test_coil_current_refusals(rz, args, message):
    with pytest.raises(ValueError) as info:
        rz.solve_coil_currents(*args)
    assert str(info.value) == "Configuration error: " + message


def test_coil_currents_refuse_a_string(rz):
    with pytest.raises(TypeError):
        rz.solve_coil_currents("34", 5.0)
