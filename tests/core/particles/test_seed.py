"""py_seed_alpha_particles and the PyParticle record: ring geometry, speeds, checks and texts."""
import math
import os

import pytest

from child_process import interrupt_child
from machine import MEMORY_BOUND

from .conftest import ALPHA_CHARGE, ALPHA_MASS, MEV, exact, record

PHYS = "Physics constraint violated: "


def seed_reference(n, r0, z0, energy_mev, pitch, weight):
    energy_j = (energy_mev * 1e6) * 1.602176634e-19
    speed = math.sqrt((energy_j + energy_j) / ALPHA_MASS)
    v_par = pitch * speed
    v_perp = math.sqrt(max(1 - pitch * pitch, 0.0)) * speed
    ring = []
    for i in range(n):
        phi = (i * 6.283185307179586) / n
        ring.append((r0 * math.cos(phi), r0 * math.sin(phi), z0, -math.sin(phi) * v_perp,
                     math.cos(phi) * v_perp, v_par, ALPHA_CHARGE, ALPHA_MASS, weight))
    return ring


@pytest.mark.parametrize("args", [
    (1, 6.2, 0.0, 3.5, 0.0, 1.0),
    (7, 6.2, -0.4, 3.5, 0.3, 2.5),
    (12, 1.0, 1.0, 0.1, -0.9, 1e18),
    (5, 3.0, 0.0, 1.0, 1.0, 1.0),
    (3, 3.0, 0.0, 1.0, -1.0, 1.0),
    (1000, 6.2, 0.25, 3.52, 0.5, 1.0),
])
def test_seed_matches_reference(rz, args):
    ring = rz.py_seed_alpha_particles(*args)
    assert type(ring) is list and len(ring) == args[0]
    assert all(type(p) is rz.PyParticle for p in ring)
    assert [exact(record(p)) for p in ring] == [exact(r) for r in seed_reference(*args)]


def test_first_particle_and_speed(rz):
    (p,) = rz.py_seed_alpha_particles(1, 6.2, 0.5, 3.5, 0.6, 3.0)
    speed = math.sqrt(p.vx_m_s ** 2 + p.vy_m_s ** 2 + p.vz_m_s ** 2)
    assert (p.x_m, p.y_m, p.z_m) == (6.2, 0.0, 0.5)
    assert p.vx_m_s.hex() == "-0x0.0p+0"
    assert p.vy_m_s == pytest.approx(0.8 * speed, rel=1e-15)
    assert p.vz_m_s == pytest.approx(0.6 * speed, rel=1e-15)
    assert speed == pytest.approx(12991757.99, rel=1e-9)
    assert p.kinetic_energy_mev() == pytest.approx(3.5, rel=1e-15)
    assert (p.charge_c, p.mass_kg, p.weight) == (ALPHA_CHARGE, ALPHA_MASS, 3.0)


@pytest.mark.parametrize("pitch, moving", [(1.0, "z"), (-1.0, "z"), (0.0, "xy")])
def test_pitch_limits(rz, pitch, moving):
    for p in rz.py_seed_alpha_particles(4, 6.2, 0.0, 3.5, pitch, 1.0):
        if moving == "z":
            assert (abs(p.vx_m_s), abs(p.vy_m_s)) == (0.0, 0.0)
            assert abs(p.vz_m_s) > 1e7
        else:
            assert p.vz_m_s == 0.0
            # Purely azimuthal: perpendicular to the position vector.
            assert abs(p.x_m * p.vx_m_s + p.y_m * p.vy_m_s) < 1e-6 * 6.2 * 1.3e7


def test_ring_is_even_in_azimuth(rz):
    ring = rz.py_seed_alpha_particles(8, 2.0, 0.0, 1.0, 0.0, 1.0)
    angles = [math.atan2(p.y_m, p.x_m) % (2 * math.pi) for p in ring]
    assert angles == pytest.approx([k * math.pi / 4 for k in range(8)], abs=1e-12)
    assert [p.cylindrical_radius_m() for p in ring] == pytest.approx([2.0] * 8, rel=1e-15)


NAN, INF = float("nan"), float("inf")
GOOD = dict(n=3, r0=6.2, z0=0.0, energy_mev=3.5, pitch=0.2, weight=1.0)


@pytest.mark.parametrize("changes, message", [
    (dict(n=0), "n_particles must be >= 1"),
    (dict(n=0, r0=-1.0, weight=NAN), "n_particles must be >= 1"),
    (dict(r0=0.0), "major_radius_m must be finite and > 0"),
    (dict(r0=INF, z0=NAN), "major_radius_m must be finite and > 0"),
    (dict(z0=NAN), "z_m must be finite"),
    (dict(z0=-INF), "z_m must be finite"),
    (dict(energy_mev=-0.0), "kinetic_energy_mev must be finite and > 0"),
    (dict(energy_mev=INF), "kinetic_energy_mev must be finite and > 0"),
    (dict(pitch=1.0000000000000002), "pitch_cos must be finite and in [-1, 1]"),
    (dict(pitch=NAN), "pitch_cos must be finite and in [-1, 1]"),
    (dict(weight=0.0), "weight_per_particle must be finite and > 0"),
    (dict(weight=NAN, energy_mev=1e-320), "weight_per_particle must be finite and > 0"),
    (dict(energy_mev=1e-320), "seeded particle energy_j must be finite and > 0, got 0"),
    (dict(energy_mev=1e300), "seeded particle speed must be finite and > 0, got inf"),
    (dict(energy_mev=1e303), "seeded particle energy_j must be finite and > 0, got inf"),
])
def test_seed_errors(rz, changes, message):
    args = {**GOOD, **changes}
    with pytest.raises(ValueError) as info:
        rz.py_seed_alpha_particles(*args.values())
    assert type(info.value) is ValueError
    assert str(info.value) == PHYS + message


@pytest.mark.parametrize("n", [2 ** 62, 2 ** 64 - 1, MEMORY_BOUND // 64])
def test_seed_count_too_large_is_memory_error(rz, n):
    # The last: 72 bytes per record, so the ring alone is beyond memory.
    with pytest.raises(MemoryError) as info:
        rz.py_seed_alpha_particles(n, 6.2, 0.0, 3.5, 0.0, 1.0)
    assert str(info.value) == f"a ring of {n} particles cannot be held in memory"


def test_negative_count_is_overflow_error(rz):
    with pytest.raises(OverflowError):
        rz.py_seed_alpha_particles(-1, 6.2, 0.0, 3.5, 0.0, 1.0)


def test_particle_methods_and_repr(rz, make):
    p = make(x_m=3.0, y_m=-4.0, vx_m_s=1e7, vy_m_s=-2e6, vz_m_s=3e6, mass_kg=ALPHA_MASS)
    v2 = (1e7 * 1e7 + 2e6 * 2e6) + 3e6 * 3e6
    assert p.kinetic_energy_mev() == v2 * (ALPHA_MASS * 0.5) / MEV
    assert p.cylindrical_radius_m() == 5.0
    assert repr(p) == f"Particle(E={p.kinetic_energy_mev():.2f} MeV, R=5.000 m)"
    (alpha,) = rz.py_seed_alpha_particles(1, 6.2, 0.0, 3.5, 0.0, 1.0)
    assert repr(alpha) == "Particle(E=3.50 MeV, R=6.200 m)"


def test_particle_methods_do_not_check(make):
    p = make(vx_m_s=NAN, x_m=INF)
    assert math.isnan(p.kinetic_energy_mev())
    assert p.cylindrical_radius_m() == INF
    assert repr(p) == "Particle(E=NaN MeV, R=inf m)"


# Ctrl-C while a ring is seeded and turned into objects, and while a list of particles is read: the
# call stops within moments of the signal, sent half a second in, and the module goes on working. The
# sizes come from the memory bound, at most half of it (a seeded particle takes about 200 bytes as a
# record and an object, a particle read about 90 as a slot, a record and an energy), up to 5 * 10**7
# and 10**8 (about 5 s and 10 s here); fewer than 10**7 would not last the half second. Not under a
# sanitizer, whose shadow of the gigabytes reserved and released takes seconds itself; the native
# frame tests stop the same list conversions there.
SEEDED = min(5 * 10**7, MEMORY_BOUND // 400)
READ = min(10**8, MEMORY_BOUND // 200)


@pytest.mark.skipif(os.environ.get("ROZUDE_SANITIZE") == "1",
                    reason="gigabytes and timing under a sanitizer")
@pytest.mark.parametrize(("setup", "call"), [
    pytest.param("", f"rz.py_seed_alpha_particles({SEEDED}, 6.2, 0.0, 3.5, 0.5, 1.0)",
                 marks=pytest.mark.skipif(SEEDED < 10**7, reason="memory holds too short a ring")),
    pytest.param(f"many = rz.py_seed_alpha_particles(1, 6.2, 0.0, 3.5, 0.5, 1.0) * {READ}",
                 "rz.py_particle_population_summary(many, 1.0)",
                 marks=pytest.mark.skipif(READ < 10**7, reason="memory holds too short a list")),
], ids=["seeding", "reading"])
def test_sigint_stops_long_particle_lists(setup, call):
    after = "assert len(rz.py_seed_alpha_particles(3, 6.2, 0.0, 3.5, 0.5, 1.0)) == 3"
    timed = f"import time\nstart = time.monotonic()\n{call}"
    words = interrupt_child(setup, timed, after + "\nprint(round(time.monotonic() - start, 1))")
    assert words[0] == "KeyboardInterrupt" and words[-2:] == ["after", "ok"]
    assert float(words[1]) < 3.0
