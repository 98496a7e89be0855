"""Chang-Hinton diffusivity and bootstrap current profiles of PyTransportSolver.

The oracle is a plain-Python transcription of the formulas: Python floats are IEEE doubles
and `math` calls the platform libm, so the profiles must agree bit for bit.
"""
import math

import numpy as np
import pytest

E = 1.602176634e-19


def ln_lambda(t_kev, n_m3):
    value = (math.log(max(t_kev, 0.01) / 10.0) + 17.7) - 0.5 * math.log(n_m3 / 1e20)
    return min(max(value, 10.0), 25.0)


def chi_reference(rho, t_i, n_e, q, r0=6.2, a=2.0, b=5.3, mass_number=2.0, z=1.5):
    if rho <= 0 or rho > 1 or t_i <= 0 or n_e <= 0 or q <= 0:
        return 0.01
    eps = (rho * a) / r0
    if eps <= 1e-6:
        return 0.01
    t = 1.602176634e-16 * t_i
    m = mass_number * 1.67262192369e-27
    v = math.sqrt((t + t) / m)
    if not math.isfinite(v) or (t + t) / m == 0:
        return 0.01
    n = n_e * 1e19
    lam = ln_lambda(t_i, n)
    rho_i = (v * m) / (E * b)
    nu = ((((n * z) * z) * 6.589334809095623e-76) * lam) / (
        (math.sqrt(m) * 5.238458586336457e-21) * math.pow(t, 1.5))
    nu_star = (r0 * (q * nu)) / (v * math.pow(eps, 1.5))
    chi = ((((((eps * 1.54 + 1) * 0.66) * q) * q) * rho_i) * rho_i) * nu / (
        (math.pow(nu_star, 0.6666666666666666) * 0.74 + 1) * math.pow(eps, 1.5))
    return max(chi, 0.01) if math.isfinite(chi) and chi > 0 else 0.01


def bootstrap_reference(rho, t_e, t_i, n_e, q, epsilon, b_field):
    out = [0.0] * len(rho)
    for k in range(1, len(rho) - 1):
        eps = epsilon[k]
        if eps < 1e-6 or t_e[k] <= 0 or t_i[k] <= 0 or n_e[k] <= 0 or q[k] <= 0:
            continue
        g = (math.sqrt(eps) * 1.46 + 1) * math.sqrt(1 - min(0.999999, eps * eps))
        te_j = (t_e[k] * 1000) * E
        v = math.sqrt((te_j + te_j) / 9.1093837e-31)
        n = n_e[k] * 1e19
        nu_e = (((n * 1.5) * 6.589334809095623e-76) * ln_lambda(t_e[k], n)) / (
            math.pow(te_j, 1.5) * 4.9997468167055706e-36)
        if not (math.isfinite(nu_e) and nu_e > 0):
            continue
        ft = min(1.0, max(0.0, 1 - ((1 - eps) * (1 - eps)) / g))
        nu_star = (nu_e * q[k]) / (max(math.pow(eps, 1.5), 1e-9) * v)
        s = math.sqrt(nu_star)
        c = 0.8064516129032259
        l31 = (ft * c) / ((s * c + 1) + ((1 - ft) * (1 - ft)) * (nu_star * 0.25))
        l2 = ((ft * 0.98) / 2.49) / ((s * 0.22 + 1) + (0.19 * nu_star) * (1 - ft))
        d = max(abs(rho[k + 1] - rho[k - 1]), 1e-12)
        dn = (n_e[k + 1] - n_e[k - 1]) * 1e19
        dte = ((t_e[k + 1] - t_e[k - 1]) * 1000) * E
        dti = ((t_i[k + 1] - t_i[k - 1]) * 1000) * E
        ti_j = (t_i[k] * 1000) * E
        g_n = (dn / d * l31) / max(n, 1e10)
        g_e = (dte / d * l2) / max(te_j, 1e-30)
        g_i = (((t_i[k] * l31) / max(t_e[k], 0.01)) * (dti / d)) / max(ti_j, 1e-30)
        b_p = (eps * b_field) / max(q[k], 0.1)
        p = (n * (-te_j)) / max(b_p, 1e-10)
        j = (g_i + (g_e + g_n)) * p
        out[k] = j if math.isfinite(j) else 0.0
    return out


@pytest.fixture
def solver(rz):
    return rz.PyTransportSolver()


def arr(values):
    return np.array(values, dtype=np.float64)


RHO = [0.0, 0.25, 0.5, 0.75, 1.0]
T = [10.0, 8.0, 5.0, 2.0, 0.1]
NE = [10.0, 9.0, 7.0, 4.0, 1.0]
Q = [1.0, 1.5, 2.0, 2.5, 3.0]
EPS = [r * 2 / 6.2 for r in RHO]


def test_chang_hinton_example_and_floors(solver):
    rho = [0.5, 0.0, 1.2, 0.5, 1e-7, 0.5, 0.5, float("nan"), 0.9, 0.05]
    t_i = [10.0, 10.0, 10.0, 0.0, 10.0, 10.0, float("nan"), 10.0, 0.3, 25.0]
    n_e = [5.0, 5.0, 5.0, 5.0, 5.0, -1.0, 5.0, 5.0, 1.0, 12.0]
    q = [2.0, 2.0, 2.0, 2.0, 2.0, 2.0, 2.0, 2.0, 4.0, 1.1]
    chi = solver.chang_hinton_chi_profile(arr(rho), arr(t_i), arr(n_e), arr(q))
    assert isinstance(chi, np.ndarray) and chi.dtype == np.float64 and chi.shape == (10,)
    assert chi[0] == pytest.approx(0.0500, abs=5e-5)
    assert list(chi[1:8]) == [0.01] * 7
    assert list(chi) == [chi_reference(*point) for point in zip(rho, t_i, n_e, q)]


@pytest.mark.parametrize("t_kev", [0.01, 0.005, 0.001])
def test_coulomb_logarithm_at_its_temperature_floor(solver, t_kev):
    """At and below 0.01 keV the Coulomb logarithm takes log(0.01 / 10), the log of a constant:
    the platform's value, as math.log gives it, in the diffusivity and in the bootstrap current
    (a value that the compiler took itself could differ in the last bit)."""
    rho, t, n_e, q = [0.1, 0.5], [t_kev] * 2, [5.0, 10.0], [30.0, 30.0]
    chi = solver.chang_hinton_chi_profile(arr(rho), arr(t), arr(n_e), arr(q))
    assert min(chi) > 0.01  # above the diffusivity's floor, where the logarithm shows
    assert list(chi) == [chi_reference(*point) for point in zip(rho, t, n_e, q)]
    rho, t, n_e, q = [0.2, 0.5, 0.8], [0.02, t_kev, 0.001], [2.0, 1.0, 0.5], [1.0, 2.0, 3.0]
    eps = [r * 2 / 6.2 for r in rho]
    j = solver.sauter_bootstrap_profile(arr(rho), arr(t), arr(t), arr(n_e), arr(q), arr(eps), 5.3)
    assert j[1] != 0.0
    assert list(j) == bootstrap_reference(rho, t, t, n_e, q, eps, 5.3)


def test_chang_hinton_empty_profile(solver):
    chi = solver.chang_hinton_chi_profile(arr([]), arr([]), arr([]), arr([]))
    assert chi.shape == (0,)


def test_bootstrap_example(solver):
    j = solver.sauter_bootstrap_profile(arr(RHO), arr(T), arr(T), arr(NE), arr(Q), arr(EPS), 5.3)
    assert list(j) == bootstrap_reference(RHO, T, T, NE, Q, EPS, 5.3)
    assert j[0] == 0.0 and j[4] == 0.0
    assert j[1:4] == pytest.approx([3.11374e5, 2.75141e5, 1.24718e5], rel=1e-5)


def test_bootstrap_skipped_point_keeps_neighbours(solver):
    rho = RHO + [1.1]
    t = T + [0.05]
    ne = NE + [0.5]
    q = Q + [3.5]
    eps = EPS[:2] + [5e-7] + EPS[3:] + [0.35]
    j = solver.sauter_bootstrap_profile(arr(rho), arr(t), arr(t), arr(ne), arr(q), arr(eps), 5.3)
    assert j[2] == 0.0 and math.copysign(1.0, j[2]) == 1.0
    assert j[1] != 0.0 and j[3] != 0.0
    assert list(j) == bootstrap_reference(rho, t, t, ne, q, eps, 5.3)


@pytest.mark.parametrize("b_field", [0.0, -1.0, float("inf"), float("nan")])
def test_bootstrap_invalid_field_gives_zeros(solver, b_field):
    j = solver.sauter_bootstrap_profile(arr(RHO), arr(T), arr(T), arr(NE), arr(Q), arr(EPS), b_field)
    assert list(j) == [0.0] * 5


def test_bootstrap_needs_three_points(solver):
    two = arr([0.2, 0.4])
    assert list(solver.sauter_bootstrap_profile(two, two, two, two, two, two, 5.3)) == [0.0, 0.0]


@pytest.mark.parametrize("lengths, message", [
    ((4, 4, 3, 4), "n_e_19 length mismatch: expected 4, got 3"),
    ((4, 3, 4, 2), "t_i_kev length mismatch: expected 4, got 3"),
    ((4, 4, 4, 5), "q length mismatch: expected 4, got 5"),
    ((0, 1, 0, 0), "t_i_kev length mismatch: expected 0, got 1"),
    # Views of 2**40 points cost nothing: the lengths are compared before anything is read.
    ((2**40, 2**40, 2**40, 5), "q length mismatch: expected 1099511627776, got 5"),
])
def test_chang_hinton_length_mismatch(solver, lengths, message):
    arrays = [np.broadcast_to(1.0, n) for n in lengths]
    with pytest.raises(ValueError) as info:
        solver.chang_hinton_chi_profile(*arrays)
    assert type(info.value) is ValueError
    assert str(info.value) == message


@pytest.mark.parametrize("lengths, message", [
    ((5, 4, 5, 5, 5, 5), "t_e_kev length mismatch: expected 5, got 4"),
    ((5, 5, 6, 4, 5, 5), "t_i_kev length mismatch: expected 5, got 6"),
    ((5, 5, 5, 3, 5, 5), "n_e_19 length mismatch: expected 5, got 3"),
    ((5, 5, 5, 5, 1, 0), "q length mismatch: expected 5, got 1"),
    ((5, 5, 5, 5, 5, 0), "epsilon length mismatch: expected 5, got 0"),
])
def test_bootstrap_length_mismatch(solver, lengths, message):
    arrays = [np.ones(n) for n in lengths]
    with pytest.raises(ValueError) as info:
        solver.sauter_bootstrap_profile(*arrays, 5.3)
    assert type(info.value) is ValueError
    assert str(info.value) == message


@pytest.mark.parametrize("method, arrays, b_field", [
    ("chang_hinton_chi_profile", 4, ()),
    ("sauter_bootstrap_profile", 6, (5.3,)),
])
def test_profile_beyond_memory_is_refused(solver, method, arrays, b_field):
    # The arguments are read in place: only the result of 2**40 points would have to be made.
    views = [np.broadcast_to(0.3, 2**40)] * arrays
    with pytest.raises(MemoryError) as info:
        getattr(solver, method)(*views, *b_field)
    assert str(info.value) == "a profile of 1099511627776 points cannot be held in memory"

