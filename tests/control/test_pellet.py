"""The shattered-pellet model: construction and its refusals, determinism, the ablation threshold,
the deposition bins, the refused empty profiles, and the discrete mass recurrence of fragments
inside a uniform plasma against a pure-Python replay."""
import math

import numpy as np
import pytest

NEON_KG_M3 = 1444.0
FOUR_PI = 12.566370614359172
NEON_ATOM_KG = 3.34988e-26


def radius(mass):
    return math.cbrt(((mass / NEON_KG_M3) * 3.0) / FOUR_PI)


def ablated(r, ne, te, dt):
    ne_term = max(ne / 10.0, 0.0) if ne / 10.0 == ne / 10.0 else 0.0
    return ((math.pow(100.0 * r, 1.33) * (math.pow(te, 1.64) * (2.0 * math.pow(ne_term, 0.33))))
            / 1000.0) * dt


def index_sum(values):
    """Sum in index order from -0.0 (Python's sum() compensates its rounding since 3.12)."""
    total = -0.0
    for v in values:
        total += v
    return total


def grid(m):
    return list(np.linspace(0.0, 1.0, m))


# Velocity and first step that bring every fragment from x ~ 10 m to R ~ 7 m (rho ~ 0.4), well
# inside rho <= 1.2 with the 10 % speed spread; later steps move them by millimetres.
ENTRY = dict(velocity_mps=100.0)
ENTRY_DT = 0.03


def inside(rz, n_fragments=20, total_mass_kg=0.01):
    solver = rz.PySpiAblationSolver(n_fragments, total_mass_kg, **ENTRY)
    cold = solver.step(ENTRY_DT, [1.0], [0.0], grid(5))  # below 0.01: moves without ablating
    assert cold.tolist() == [0.0] * 5
    return solver


def test_defaults(rz):
    solver = rz.PySpiAblationSolver()
    assert solver.n_active() == 100
    assert solver.total_mass() == 0.009999999999999995
    assert radius(0.01 / 100) == pytest.approx(2.55e-3, rel=0.01)


@pytest.mark.parametrize("kwargs, text", [
    (dict(n_fragments=0), "n_fragments must be > 0"),
    (dict(n_fragments=0, total_mass_kg=-1.0), "n_fragments must be > 0"),
    *[(dict(total_mass_kg=v), "total_mass must be finite and > 0")
      for v in (0.0, -0.0, -1.0, math.nan, math.inf)],
])
def test_construction_refusals(rz, kwargs, text):
    with pytest.raises(ValueError) as info:
        rz.PySpiAblationSolver(**kwargs)
    assert str(info.value) == "Configuration error: " + text


def test_subnormal_mass_and_huge_counts(rz):
    assert rz.PySpiAblationSolver(total_mass_kg=5e-324).n_active() == 100
    with pytest.raises(OverflowError):
        rz.PySpiAblationSolver(n_fragments=-1)
    with pytest.raises(MemoryError):
        rz.PySpiAblationSolver(n_fragments=2**62)


def test_same_arguments_same_pellet(rz):
    a, b = (rz.PySpiAblationSolver(50, 0.02, 150.0, 0.2) for _ in range(2))
    for dt in (0.01, 0.005, 0.002, 0.002, 0.01):
        da = a.step(dt, [3.0, 1.0], [2.0, 0.5], grid(11))
        db = b.step(dt, [3.0, 1.0], [2.0, 0.5], grid(11))
        assert da.tobytes() == db.tobytes()
    assert a.total_mass() == b.total_mass() and a.n_active() == b.n_active()


def test_fragments_start_outside_the_plasma(rz):
    solver = rz.PySpiAblationSolver()
    dep = solver.step(1e-4, [5.0], [5.0], grid(10))
    assert dep.tolist() == [0.0] * 10 and solver.total_mass() == 0.009999999999999995
    # With the default speed, ablation starts after about 7 ms of flight.
    first = None
    for k in range(1, 15):
        if solver.step(1e-3, [5.0], [5.0], grid(10)).any():
            first = k
            break
    assert first is not None and 6 <= first <= 9


def test_cold_plasma_ablates_nothing(rz):
    solver = inside(rz)
    for _ in range(20):
        assert not solver.step(1e-3, [5.0], [0.009], grid(4)).any()
    assert solver.n_active() == 20
    assert solver.total_mass() == index_sum([0.01 / 20] * 20)


@pytest.mark.parametrize("ne, te", [(1.0, 1000.0), (40.0, 50.0)])
def test_mass_recurrence_matches_the_replay(rz, ne, te):
    # Every fragment is inside a uniform plasma, so all keep the same mass, each step
    # m' = m - dm(r(m)) until dm exceeds m and the fragment is spent.
    n, total, dt = 20, 0.01, 2e-4
    solver = inside(rz, n, total)
    m = total / n
    r, active = radius(m), True
    for _ in range(400):
        solver.step(dt, [ne], [te], grid(3))
        if active:
            dm = ablated(r, ne, te, dt)
            if dm > m:
                m, r, active = 0.0, 0.0, False
            else:
                m = m - dm
                r = radius(m)
        assert solver.total_mass() == index_sum([m] * n)
        assert solver.n_active() == (n if active else 0)
    assert not active  # the run reached the spent state


def test_deposition_accounts_for_the_lost_mass(rz):
    # A bin spacing this small puts every shell volume at its floor of 1 m^3, so the bins hold
    # exactly the ablated atoms per second.
    solver = inside(rz)
    before, dt = solver.total_mass(), 1e-3
    dep = solver.step(dt, [2.0], [300.0], [0.0, 1e-12])
    assert dep.shape == (2,) and dep.sum() > 0
    assert dep.sum() * dt * NEON_ATOM_KG == pytest.approx(before - solver.total_mass(), rel=1e-12)


def test_spent_fragments_deposit_their_remaining_mass(rz):
    solver = inside(rz)
    dt = 1e-3
    dep = solver.step(dt, [1e6], [1e6], [0.0, 1e-12])  # far more than any fragment holds
    assert solver.n_active() == 0 and solver.total_mass() == 0.0
    assert dep.sum() * dt * NEON_ATOM_KG == pytest.approx(0.01, rel=1e-12)


def test_radial_grid_lengths(rz):
    one, none = inside(rz), inside(rz)
    dep = one.step(1e-3, [2.0], [300.0], [0.5])
    assert dep.shape == (1,) and dep[0] > 0  # every deposit into bin 0
    assert none.step(1e-3, [2.0], [300.0], []).shape == (0,)
    assert none.total_mass() == one.total_mass()  # fragments moved and lost mass all the same


@pytest.mark.parametrize("ne, te", [([], [5.0]), ([5.0], []), ([], [])])
def test_empty_profiles_are_refused_without_change(rz, ne, te):
    solver, twin = inside(rz), inside(rz)
    with pytest.raises(ValueError) as info:
        solver.step(1e-3, ne, te, grid(4))
    assert str(info.value) == "Configuration error: plasma_ne and plasma_te must not be empty"
    args = (1e-3, [2.0, 1.0], [300.0, 10.0], grid(6))
    assert solver.step(*args).tobytes() == twin.step(*args).tobytes()
    assert solver.total_mass() == twin.total_mass()


def test_step_arguments_are_converted_before_any_change(rz):
    solver, twin = inside(rz), inside(rz)
    with pytest.raises(TypeError) as info:
        solver.step(1e-3, [2.0], "300", grid(4))
    assert info.value.__notes__ == ["while processing 'plasma_te'"]
    args = (1e-3, [2.0], [300.0], grid(4))
    assert solver.step(*args).tobytes() == twin.step(*args).tobytes()
