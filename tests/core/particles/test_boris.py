"""py_advance_boris: bit-exact steps, conservation and drifts, checks and the list conversion."""
import math

import numpy as np
import pytest

from .conftest import ALPHA_CHARGE, ALPHA_MASS, boris_reference, exact, record

PHYS = "Physics constraint violated: "
NAN, INF = float("nan"), float("inf")
ZERO = [0.0, 0.0, 0.0]


@pytest.mark.parametrize("e, b, dt, steps", [
    (ZERO, ZERO, 1e-9, 3),
    ([1e4, -2e5, 3e3], [0.3, -1.1, 5.3], 1e-9, 40),
    ([0.0, 0.0, 0.0], [0.0, 0.0, 5.3], 2.5e-10, 25),
    ([-7e5, 1.0, 2e4], [4.0, 0.0, -2.0], 3e-8, 7),
])
def test_push_matches_reference_bit_for_bit(rz, e, b, dt, steps):
    ring = rz.py_seed_alpha_particles(5, 6.2, 0.1, 3.5, 0.35, 2.0)
    ring[3].charge_c = -1.602176634e-19
    ring[3].mass_kg = 9.1093837e-31
    ring[4].charge_c = 0.0
    moved = rz.py_advance_boris(ring, e, b, dt, steps)
    assert [exact(record(p)) for p in moved] == [
        exact(boris_reference(record(p), e, b, dt, steps)) for p in ring]


@pytest.mark.parametrize("n", [1, 127, 128, 129, 255, 256, 257])
def test_push_is_bit_exact_for_any_list_length(rz, n):
    # The push works on groups of particles; no length may change a particle's bits.
    ring = rz.py_seed_alpha_particles(n, 6.2, 0.1, 3.5, 0.35, 2.0)
    for p in ring[1::3]:
        p.charge_c, p.mass_kg = -1.602176634e-19, 9.1093837e-31
    e, b = [1e4, -2e5, 3e3], [0.3, -1.1, 5.3]
    moved = rz.py_advance_boris(ring, e, b, 1e-9, 17)
    assert [exact(record(p)) for p in moved] == [
        exact(boris_reference(record(p), e, b, 1e-9, 17)) for p in ring]


def overflowing(make, step):
    """A particle whose x position first overflows in time step `step` (from 0) with dt = 1."""
    return make(x_m=0.0, vx_m_s=1.7976931348623157e308 / (step + 0.5))


@pytest.mark.parametrize("late, early, index", [
    ((7, 5), (290, 2), 290),   # an earlier step wins over a lower index
    ((7, 3), (290, 3), 7),     # within a step the lower index wins
    ((1, 2), (7, 1), 7),
])
def test_first_failure_in_step_then_list_order(rz, make, late, early, index):
    particles = [make() for _ in range(300)]
    for i, step in (late, early):
        particles[i] = overflowing(make, step)
    # The step count is far beyond reach: the call must end at the failure.
    with pytest.raises(RuntimeError) as info:
        rz.py_advance_boris(particles, ZERO, ZERO, 1.0, 10**15)
    assert str(info.value) == (
        PHYS + f"particle[{index}] boris push failed: boris position update became non-finite")


def test_zero_fields_move_in_straight_lines(rz, make):
    p = make(vx_m_s=-0.0, vy_m_s=1e6, vz_m_s=-2e5)
    (q,) = rz.py_advance_boris([p], ZERO, ZERO, 1e-8, 10)
    assert (q.vx_m_s, q.vy_m_s, q.vz_m_s) == (p.vx_m_s, p.vy_m_s, p.vz_m_s)
    # The half kicks add +0.0, so a negative-zero component comes back as +0.0.
    assert exact(record(q)) == exact(boris_reference(record(p), ZERO, ZERO, 1e-8, 10))
    assert q.vx_m_s.hex() == "0x0.0p+0"
    assert (q.x_m, q.y_m, q.z_m) == pytest.approx((6.2, 0.1, -0.02), rel=1e-14)


def test_neutral_particle_ignores_fields(rz, make):
    p = make(charge_c=0.0, vx_m_s=3e5, vy_m_s=0.0, vz_m_s=1e5)
    (q,) = rz.py_advance_boris([p], [1e6, 2e6, 3e6], [1.0, 2.0, 3.0], 1e-7, 100)
    assert (q.vx_m_s, q.vy_m_s, q.vz_m_s) == (3e5, 0.0, 1e5)
    assert (q.x_m, q.y_m, q.z_m) == pytest.approx((6.2 + 3.0, 0.0, 1.0), rel=1e-13)


@pytest.mark.parametrize("b", [[0.0, 0.0, 5.3], [1.0, -2.0, 4.5]])
def test_magnetic_push_conserves_speed(rz, b):
    ring = rz.py_seed_alpha_particles(4, 6.2, 0.0, 3.5, 0.4, 1.0)
    omega = ALPHA_CHARGE * math.hypot(*b) / ALPHA_MASS
    moved = rz.py_advance_boris(ring, ZERO, b, 0.05 / omega, 10_000)
    for before, after in zip(ring, moved):
        v0 = math.sqrt(before.vx_m_s ** 2 + before.vy_m_s ** 2 + before.vz_m_s ** 2)
        v1 = math.sqrt(after.vx_m_s ** 2 + after.vy_m_s ** 2 + after.vz_m_s ** 2)
        assert v1 == pytest.approx(v0, rel=1e-12)
        if b[:2] == [0.0, 0.0]:
            assert after.vz_m_s == before.vz_m_s


def orbit_radius(rz, p, b_z, dt, steps):
    """Radius of the circle through the x-y positions of `steps` single steps (algebraic fit)."""
    xs, ys = [], []
    for _ in range(steps):
        (p,) = rz.py_advance_boris([p], ZERO, [0.0, 0.0, b_z], dt, 1)
        xs.append(p.x_m)
        ys.append(p.y_m)
    x, y = np.array(xs), np.array(ys)
    # x^2 + y^2 = 2 a x + 2 b y + c  ->  radius^2 = c + a^2 + b^2
    a, b, c = np.linalg.lstsq(np.column_stack([2 * x, 2 * y, np.ones_like(x)]), x * x + y * y,
                              rcond=None)[0]
    return math.sqrt(c + a * a + b * b), x, y, a, b


def test_gyration_radius_approaches_larmor_radius(rz, make):
    b_z = 5.3
    p = make(x_m=0.0, y_m=0.0, vx_m_s=1.2e7, vy_m_s=0.0, vz_m_s=4e6)
    omega = ALPHA_CHARGE * b_z / ALPHA_MASS
    larmor = ALPHA_MASS * 1.2e7 / (ALPHA_CHARGE * b_z)
    errors = []
    for per_turn in (8, 32, 128):
        dt = 2 * math.pi / omega / per_turn
        radius, x, y, a, b = orbit_radius(rz, p, b_z, dt, per_turn)
        # The projected motion is a circle: every point at the fitted radius.
        assert np.hypot(x - a, y - b) == pytest.approx(radius, rel=1e-9)
        # The Boris orbit's radius exceeds the Larmor radius by sqrt(1 + (omega dt / 2)^2).
        assert radius == pytest.approx(larmor * math.sqrt(1 + (omega * dt / 2) ** 2), rel=1e-9)
        errors.append(radius / larmor - 1)
    assert errors[0] > errors[1] > errors[2] > 0
    assert errors[2] < 4e-4


def test_e_cross_b_drift(rz, make):
    e, b = [2e5, 0.0, 0.0], [0.0, 0.0, 4.0]
    drift_vy = -e[0] / b[2]                      # (E x B) / B^2
    omega = ALPHA_CHARGE * b[2] / ALPHA_MASS
    dt = 2 * math.pi / omega / 64
    # A particle moving at the drift velocity keeps it exactly in direction and speed.
    riding = make(x_m=1.0, y_m=0.0, z_m=0.0, vx_m_s=0.0, vy_m_s=drift_vy, vz_m_s=0.0)
    # One starting at rest gyrates about the drifting centre; its mean velocity is the drift.
    at_rest = make(x_m=1.0, y_m=0.0, z_m=0.0, vx_m_s=0.0, vy_m_s=0.0, vz_m_s=0.0)
    electron = make(x_m=1.0, y_m=0.0, z_m=0.0, vx_m_s=0.0, vy_m_s=0.0, vz_m_s=0.0,
                    charge_c=-1.602176634e-19, mass_kg=9.1093837e-31)
    steps = 64 * 50
    moved = rz.py_advance_boris([riding, at_rest, electron], e, b, dt, steps)
    elapsed = dt * steps
    assert moved[0].vx_m_s == pytest.approx(0.0, abs=1e-9 * abs(drift_vy))
    assert moved[0].vy_m_s == pytest.approx(drift_vy, rel=1e-12)
    assert (moved[0].y_m) / elapsed == pytest.approx(drift_vy, rel=1e-12)
    # Charge and mass do not enter the drift.
    for p in moved[1:]:
        assert p.y_m / elapsed == pytest.approx(drift_vy, rel=2e-2)
        assert (p.x_m - 1.0) / elapsed == pytest.approx(0.0, abs=2e-2 * abs(drift_vy))


@pytest.mark.parametrize("case, message", [
    (lambda mk: ([], ZERO, ZERO, 1e-9, 0), "particles must be non-empty"),
    (lambda mk: ([mk()], ZERO, ZERO, NAN, 0), "steps must be >= 1"),
    (lambda mk: ([mk()], ZERO, ZERO, 0.0, 1), "dt_s must be finite and > 0"),
    (lambda mk: ([mk()], ZERO, ZERO, -INF, 1), "dt_s must be finite and > 0"),
    (lambda mk: ([mk()], [NAN, 0, 0], ZERO, NAN, 1), "dt_s must be finite and > 0"),
    (lambda mk: ([mk(), mk(), mk(mass_kg=0.0)], ZERO, ZERO, 1e-9, 1),
     "particle[2] boris push failed: particle.mass_kg must be finite and > 0"),
    (lambda mk: ([mk(), mk(), mk(mass_kg=0.0)], ZERO, [0, INF, 0], 1e-9, 1),
     "particle[0] boris push failed: electric_v_m and magnetic_t must be finite vectors"),
    (lambda mk: ([mk(x_m=NAN), mk()], [0, 0, NAN], ZERO, 1e-9, 1),
     "particle[0] boris push failed: particle position components must be finite"),
    (lambda mk: ([mk(vz_m_s=-INF)], ZERO, ZERO, 1e-9, 1),
     "particle[0] boris push failed: particle velocity components must be finite"),
    (lambda mk: ([mk(), mk(charge_c=NAN)], ZERO, ZERO, 1e-9, 1),
     "particle[1] boris push failed: particle.charge_c must be finite"),
    (lambda mk: ([mk(mass_kg=-0.0)], ZERO, ZERO, 1e-9, 1),
     "particle[0] boris push failed: particle.mass_kg must be finite and > 0"),
    (lambda mk: ([mk(weight=INF)], ZERO, ZERO, 1e-9, 1),
     "particle[0] boris push failed: particle.weight must be finite and > 0"),
    (lambda mk: ([mk(charge_c=1e300)], ZERO, ZERO, 1e10, 1),
     "particle[0] boris push failed: boris qmdt2 became non-finite"),
    (lambda mk: ([mk()], [1e308, 0, 0], ZERO, 1.0, 1),
     "particle[0] boris push failed: boris velocity update became non-finite"),
    (lambda mk: ([mk(), mk(x_m=1e308, vx_m_s=5e307)], ZERO, ZERO, 1.0, 2),
     "particle[1] boris push failed: boris position update became non-finite"),
], ids=lambda v: v if isinstance(v, str) else None)
def test_push_errors(rz, make, case, message):
    with pytest.raises(RuntimeError) as info:
        rz.py_advance_boris(*case(make))
    assert type(info.value) is RuntimeError
    assert str(info.value) == PHYS + message


def test_tiny_positive_weight_is_valid(rz, make):
    assert len(rz.py_advance_boris([make(weight=5e-324)], ZERO, ZERO, 1e-9, 1)) == 1


def test_push_copies_in_and_out(rz, make):
    p = make()
    before = record(p)
    moved = rz.py_advance_boris((p, p), ZERO, [0.0, 0.0, 5.0], 1e-9, 3)
    assert record(p) == before
    assert moved[0] is not p and moved[1] is not p and moved[0] is not moved[1]
    assert exact(record(moved[0])) == exact(record(moved[1]))
    moved[0].x_m = 123.0
    assert moved[1].x_m != 123.0 and p.x_m == before[0]


def test_failed_push_leaves_inputs_alone(rz, make):
    good, bad = make(), make(vx_m_s=5e307, x_m=1.5e308)
    before = [record(good), record(bad)]
    with pytest.raises(RuntimeError):
        rz.py_advance_boris([good, bad], ZERO, ZERO, 1.0, 1)
    assert [record(good), record(bad)] == before


@pytest.mark.parametrize("particles, exc, message", [
    ("abc", TypeError, None),
    (3, TypeError, "'int' object is not an instance of 'Sequence'"),
    (None, TypeError, None),
    ((p for p in ()), TypeError, "'generator' object is not an instance of 'Sequence'"),
    ("mixed", TypeError, "'float' object is not an instance of 'PyParticle'"),
])
def test_particle_list_refusals(rz, make, particles, exc, message):
    if particles == "mixed":
        particles = [make(), 1.5]
    with pytest.raises(exc) as info:
        rz.py_advance_boris(particles, ZERO, ZERO, 1e-9, 1)
    assert type(info.value) is exc
    assert info.value.__notes__ == ["while processing 'particles'"]
    if message is not None:
        assert str(info.value) == message


@pytest.mark.parametrize("field", [[1.0, 2.0], [1.0, 2.0, 3.0, 4.0]])
def test_field_vectors_need_three_components(rz, make, field):
    with pytest.raises(ValueError) as info:
        rz.py_advance_boris([make()], field, ZERO, 1e-9, 1)
    assert str(info.value) == f"expected a sequence of length 3 (got {len(field)})"
    assert info.value.__notes__ == ["while processing 'e_field'"]
