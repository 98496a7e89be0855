"""py_particle_population_summary and PyPopulationSummary: statistics, percentile index, checks."""
import random
from decimal import ROUND_HALF_UP, Decimal

import pytest

from .conftest import MEV

PHYS = "Physics constraint violated: "
NAN, INF = float("nan"), float("inf")


def energy_mev(p):
    return (p.mass_kg * 0.5) * ((p.vx_m_s * p.vx_m_s + p.vy_m_s * p.vy_m_s)
                                + p.vz_m_s * p.vz_m_s) / MEV


def percentile_index(n):
    """round((n - 1) * 0.95) half away from zero on the double product, at most n - 1."""
    product = Decimal(float(n - 1) * 0.95)
    return min(int(product.quantize(Decimal(1), rounding=ROUND_HALF_UP)), n - 1)


@pytest.fixture
def population(make):
    """n particles of distinct energies in a shuffled order."""

    def build(n, seed=7):
        speeds = [1e6 * (k + 1) for k in range(n)]
        random.Random(seed).shuffle(speeds)
        return [make(vx_m_s=v, vy_m_s=0.0, vz_m_s=0.0) for v in speeds]

    return build


def test_percentile_index_table():
    assert [percentile_index(n) for n in range(1, 23)] == list(range(11)) + [10, 11, 12, 13, 14,
                                                                               15, 16, 17, 18, 19, 20]
    assert 10 * 0.95 == 9.5  # eleven particles: an exact tie, rounded up to 10


@pytest.mark.parametrize("n", range(1, 23))
def test_statistics(rz, population, n):
    particles = population(n)
    energies = sorted(energy_mev(p) for p in particles)
    s = rz.py_particle_population_summary(particles, energies[n // 2])
    total = 0.0
    for e in energies:
        total += e
    assert type(s) is rz.PyPopulationSummary
    assert s.count == n
    assert s.mean_energy_mev == total / n
    assert s.p95_energy_mev == energies[percentile_index(n)]
    assert s.max_energy_mev == energies[-1]
    assert s.runaway_fraction == (n - n // 2) / n
    if n <= 11:
        assert s.p95_energy_mev == s.max_energy_mev


@pytest.mark.parametrize("threshold, fraction", [(0.0, 1.0), (-0.0, 1.0), (1e9, 0.0)])
def test_runaway_fraction_limits(rz, population, threshold, fraction):
    assert rz.py_particle_population_summary(population(5), threshold).runaway_fraction == fraction


def test_empty_population(rz):
    s = rz.py_particle_population_summary([], 1.0)
    assert (s.count, s.mean_energy_mev, s.p95_energy_mev, s.max_energy_mev,
            s.runaway_fraction) == (0, 0.0, 0.0, 0.0, 0.0)
    assert repr(s) == "PopulationSummary(n=0, E_mean=0.00 MeV)"


def test_repr(rz):
    ring = rz.py_seed_alpha_particles(3, 6.2, 0.0, 3.5, 0.1, 1.0)
    assert repr(rz.py_particle_population_summary(ring, 1.0)) == "PopulationSummary(n=3, E_mean=3.50 MeV)"


# A mass of 1.28e280 kg at 5e7 m/s has an energy near 1e308 MeV: finite alone, not in a sum.
@pytest.mark.parametrize("fields, threshold, message", [
    ([], -1.0, "runaway_threshold_mev must be finite and >= 0"),
    ([dict(mass_kg=0.0)], NAN, "runaway_threshold_mev must be finite and >= 0"),
    ([dict(mass_kg=0.0)], INF, "runaway_threshold_mev must be finite and >= 0"),
    ([dict(vx_m_s=INF)], 1.0, "particle[0] velocity components must be finite"),
    ([dict()] * 4 + [dict(weight=0.0)], 1.0, "particle[4].weight must be finite and > 0"),
    ([dict(), dict(z_m=NAN)], 1.0, "particle[1] position components must be finite"),
    ([dict(), dict(charge_c=-INF)], 1.0, "particle[1].charge_c must be finite"),
    ([dict(vx_m_s=1e200)], 1.0, "particle[0] kinetic energy must be finite and >= 0, got inf"),
    ([dict(mass_kg=1.28e280, vx_m_s=5e7, vy_m_s=0.0, vz_m_s=0.0)] * 2, 1.0,
     "mean particle energy became non-finite"),
], ids=lambda v: v if isinstance(v, str) else None)
def test_errors(rz, make, fields, threshold, message):
    particles = [make(**f) for f in fields]
    with pytest.raises(ValueError) as info:
        rz.py_particle_population_summary(particles, threshold)
    assert type(info.value) is ValueError
    assert str(info.value) == PHYS + message


def test_conversion_refusals(rz, make):
    with pytest.raises(TypeError) as info:
        rz.py_particle_population_summary("abc", 1.0)
    assert info.value.__notes__ == ["while processing 'particles'"]
    with pytest.raises(TypeError) as info:
        rz.py_particle_population_summary([make(), 2.0], 1.0)
    assert str(info.value) == "'float' object is not an instance of 'PyParticle'"
    assert rz.py_particle_population_summary((make(), make()), 1.0).count == 2
