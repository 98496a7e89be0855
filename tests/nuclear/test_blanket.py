"""PyBreedingBlanket.solve_transport: bit for bit against the plain-Python blanket, the attenuation
against a NumPy solve of the same slab system, the diffusion against the analytic slab solution,
the documented figures and the refusal texts."""
import math

import numpy as np
import pytest

from . import reference as ref

INF, NAN = math.inf, math.nan


def same(a, b):
    return (math.isnan(a) and math.isnan(b)) or (a == b and math.copysign(1, a) == math.copysign(1, b))


@pytest.mark.parametrize("thickness, enrichment, flux", [
    (80.0, 0.6, 1e14),
    (80.0, 1.0, 1.0),
    (35.0, 0.9, 2.5e13),
    (120.0, 0.25, 7.0),      # Sigma_a - 0.064 < 0: an oscillating own profile
    (80.0, 0.6, 0.3),        # the reference run at a flux of 1
    (0.0, 0.6, 1e14),        # zero spacing: a NaN own profile
    (-40.0, 0.6, 1e14),
    (INF, 0.6, 1e14),        # cell depths inf / inf read the profile at NaN
    (NAN, 0.6, 1e14),
    (80.0, NAN, 1e14),
    (1e-12, 1.5, 1e14),
    (-1e6, 0.5, 1e14),       # exp overflows in the ratio
])
def test_matches_the_plain_model(rz, thickness, enrichment, flux):
    got = rz.PyBreedingBlanket(thickness, enrichment).solve_transport(flux)
    want = ref.solve_transport(thickness, enrichment, flux)
    assert type(got) is tuple and len(got) == 4
    assert all(same(g, w) for g, w in zip(got, want)), (got, want)


def numpy_profile(thickness, enrichment, flux):
    """The slab system as a dense matrix solved by LAPACK (with pivoting)."""
    sub, diag, sup, rhs = ref.slab_system(thickness, enrichment, flux)
    matrix = np.diag(diag) + np.diag(sub[1:], -1) + np.diag(sup[:-1], 1)
    return np.concatenate([[flux], np.linalg.solve(matrix, rhs), [0.0]])


def numpy_breeding_integral(thickness, enrichment, ref_flux):
    """The shell's source term on all 24 x 72 x 48 cells at once, summed by NumPy."""
    t_m = max(thickness * 0.01, 1e-9)
    dr = t_m / 24
    depth = (np.arange(24) + 0.5) * dr
    s = np.minimum(1.0, depth / t_m) * 99
    idx = np.floor(s).astype(int)
    local = (s - idx) * ref_flux[np.minimum(idx + 1, 99)] + (1 - (s - idx)) * ref_flux[idx]
    r = depth + 2.0
    ct = np.cos((np.arange(72) + 0.5) * 0.08726646259971647)
    ripple = np.cos((np.arange(48) + 0.5) * 0.1308996938995747) * 0.05 + 1.0
    shaping = np.maximum(ct * ct * 0.4 + 0.6, 0.2)[None, :] * local[:, None]
    weight = np.maximum(r[:, None] * ct + 6.2, 0.1) * (r * 1.7 * dr * 0.08726646259971647
                                                       * 0.1308996938995747)[:, None]
    return np.sum(ripple * (shaping * 0.15 * enrichment * weight * 1e6)[:, :, None])


@pytest.mark.parametrize("thickness, enrichment", [(80.0, 0.6), (20.0, 1.0), (150.0, 0.35)])
def test_attenuation_and_source_agree_with_a_numpy_solve(rz, thickness, enrichment):
    _, heating, attenuation, s = rz.PyBreedingBlanket(thickness, enrichment).solve_transport(3e13)
    own = numpy_profile(thickness, enrichment, 3e13)
    want = min(1.0, max(1e-12, np.sum(np.abs(own)) / 100 / abs(own[0])))
    assert attenuation == pytest.approx(want, rel=1e-12)
    source = numpy_breeding_integral(thickness, enrichment, numpy_profile(80.0, 0.9, 3e13))
    assert s == pytest.approx(source, rel=1e-12)
    assert heating == pytest.approx(2.82e-12 * source, rel=1e-12)


def test_diffusion_follows_the_analytic_slab_profile(rz):
    # -D phi'' + k^2 D phi = 0 with phi(0) = I, phi(L) = 0: phi = I sinh(k (L - x)) / sinh(k L).
    # The attenuation is the mean of phi / I over the 100 points; second-order differences put
    # the discrete decay within (k dx)^2 / 12 of k.
    thickness, enrichment = 60.0, 0.9
    sigma_a = 0.02 + 0.15 * enrichment
    d = 1 / (((sigma_a + 0.2) + 0.08) * 3)
    k = math.sqrt((sigma_a - 0.064) / d)
    x = np.linspace(0.0, thickness, 100)
    analytic = np.sinh(k * (thickness - x)) / math.sinh(k * thickness)
    got = rz.PyBreedingBlanket(thickness, enrichment).solve_transport(1e12)[2]
    assert got == pytest.approx(np.sum(analytic) / 100, rel=0.02)


def test_documented_figures(rz):
    ratio, heating, attenuation, s = rz.PyBreedingBlanket().solve_transport(1e14)
    assert ratio == 1.1767825458589605 == pytest.approx(0.5 + 1.5 * (1 - math.exp(-0.6)), rel=1e-15)
    assert heating == 2.82e-12 * s and s > 0
    assert 1e-12 <= attenuation <= 1
    assert rz.PyBreedingBlanket(80.0, 1.0).solve_transport(1.0)[0] == pytest.approx(1.44818, abs=5e-6)


def test_enrichment_is_clamped(rz):
    assert rz.PyBreedingBlanket(80.0, 1.5).solve_transport(5.0) == \
        rz.PyBreedingBlanket(80.0, 1.0).solve_transport(5.0)
    ratio, heating, _, s = rz.PyBreedingBlanket(80.0, -0.2).solve_transport(5.0)
    assert (ratio, heating, s) == (0.5, 0.0, 0.0)


def test_breeding_integral_scales_with_flux_and_enrichment(rz):
    blanket = rz.PyBreedingBlanket(80.0, 0.6)
    # Below a flux of 1 the reference run uses 1: S and heating as at 1, the attenuation its own.
    assert blanket.solve_transport(0.25)[1::2] == blanket.solve_transport(1.0)[1::2]
    s1 = blanket.solve_transport(1e13)[3]
    assert blanket.solve_transport(4e13)[3] == pytest.approx(4 * s1, rel=1e-12)
    assert rz.PyBreedingBlanket(80.0, 0.3).solve_transport(1e13)[3] == pytest.approx(s1 / 2,
                                                                                      rel=1e-12)


def test_zero_thickness(rz):
    ratio, _heating, attenuation, _s = rz.PyBreedingBlanket(0.0, 0.6).solve_transport(1e14)
    assert ratio == 0.5 and math.isnan(attenuation)


@pytest.mark.parametrize("flux, text", [
    (0.0, "0"), (-0.0, "-0"), (-1.0, "-1"), (NAN, "NaN"), (INF, "inf"), (-INF, "-inf"),
    (-1e-7, "-0.0000001"), (-6.2, "-6.2"), (-1e20, "-100000000000000000000"),
])
def test_refused_fluxes(rz, flux, text):
    blanket = rz.PyBreedingBlanket()
    with pytest.raises(ValueError) as info:
        blanket.solve_transport(flux)
    assert info.value.args == ("incident_flux must be finite and > 0, got " + text,)
    assert blanket.solve_transport(1e14) == rz.PyBreedingBlanket().solve_transport(1e14)


def test_constructor_defaults_and_keywords(rz):
    assert rz.PyBreedingBlanket(enrichment=0.6, thickness_cm=80.0).solve_transport(2.0) == \
        rz.PyBreedingBlanket().solve_transport(2.0)
    assert rz.PyBreedingBlanket(40).solve_transport(2.0) == \
        rz.PyBreedingBlanket(40.0, 0.6).solve_transport(2.0)
    with pytest.raises(TypeError):
        rz.PyBreedingBlanket(80.0, None)
    with pytest.raises(TypeError):
        rz.PyBreedingBlanket().solve_transport(None)
