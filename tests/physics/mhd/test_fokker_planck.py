"""PyFokkerPlanckSolver: the grid, steps in each regime against the plain-Python replay bit for
bit, the analytic first step, the critical field, the small grids, set_f and run."""
import math

import numpy as np
import pytest

from .oracles import HUGE_COUNTS, critical_field, exact, fokker_planck_step

N_E, T_E = 1e20, 1000.0
E_C = critical_field(N_E)


def profile(p, scale):
    """A smooth distribution with one negative entry, which takes part in a step before the floor."""
    f = [scale * math.exp(-x) * (1.0 + math.sin(7.0 * x)) for x in p]
    f[len(f) // 2] = -0.25 * scale
    return f


# (grid size, set_f scale or None for a fresh solver, dt, e_field, n_e, t_e_ev, z_eff, steps)
REGIMES = {
    "seed only": (12, None, 2e-8, 0.5 * E_C, N_E, T_E, 1.0, 6),
    "seed and a set distribution": (12, 1e4, 2e-8, 0.5 * E_C, N_E, T_E, 2.0, 6),
    "avalanche": (12, 1e5, 1e-8, 3.0 * E_C, N_E, T_E, 1.5, 6),
    "knock-on": (12, 1e9, 1e-8, 0.01 * E_C, N_E, T_E, 1.0, 4),
    "zero density, zero f": (12, None, 1e-8, 1.0, 0.0, T_E, 1.0, 3),
    "zero density, set f": (12, 1e5, 1e-8, 1.0, 0.0, T_E, 1.0, 3),
    "unstable dt": (12, 1e5, 1e-3, 3.0 * E_C, N_E, 5.0, 1.0, 5),
    "three points": (3, 1e5, 1e-8, 3.0 * E_C, N_E, T_E, 1.0, 3),
    "long grid": (4100, 1e5, 1e-10, 3.0 * E_C, N_E, T_E, 1.0, 2),
}


@pytest.mark.parametrize("regime", REGIMES)
def test_steps_match_the_replay(rz, regime):
    n, scale, dt, e_field, n_e, t_e, z_eff, steps = REGIMES[regime]
    solver = rz.PyFokkerPlanckSolver(n, 100.0)
    p, dp = solver.get_p().tolist(), solver.get_dp().tolist()
    f = [0.0] * n if scale is None else profile(p, scale)
    if scale is not None:
        solver.set_f(f)
    time = 0.0
    for _ in range(steps):
        time = time + dt
        f, density, current = fokker_planck_step(f, p, dp, dt, e_field, n_e, t_e, z_eff)
        assert exact(solver.step(dt, e_field, n_e, t_e, z_eff)) == exact([density, current])
        assert exact(solver.get_f()) == exact(f)
    assert solver.time == time


def test_regimes_do_what_they_are_named_for(rz):
    # The seed fills the low points, zero density stays 0, the avalanche multiplies.
    n = 12
    solver = rz.PyFokkerPlanckSolver(n)
    solver.step(1e-8, 0.5 * E_C, N_E, T_E, 1.0)
    assert (solver.get_f()[1:5] > 0).all() and (solver.get_f()[5:] == 0).all()
    zero = rz.PyFokkerPlanckSolver(n)
    for _ in range(3):
        assert zero.step(1e-8, 1.0, 0.0, T_E, 1.0) == (0.0, 0.0)
    assert (zero.get_f() == 0).all()
    p = zero.get_p()
    grows, still = rz.PyFokkerPlanckSolver(n), rz.PyFokkerPlanckSolver(n)
    grows.set_f(np.exp(-p) * 1e5)
    still.set_f(np.exp(-p) * 1e5)
    d_avalanche, _ = grows.step(1e-6, 3.0 * E_C, N_E, T_E, 1.0)
    d_none, _ = still.step(1e-6, 0.0, N_E, T_E, 1.0)
    assert d_avalanche > d_none


def test_grid_is_log_spaced_from_libm(rz):
    for n, p_max in [(200, 100.0), (12, 3.5), (3, 1e6)]:
        solver = rz.PyFokkerPlanckSolver(np_grid=n, p_max=p_max)
        s, last = math.log10(p_max) + 2, n - 1
        p = [math.pow(10.0, (i / last) * s + -2.0) for i in range(n)]
        dp = [p[1] - p[0]] + [(p[j + 1] - p[j - 1]) * 0.5 for j in range(1, n - 1)] + [p[-1] - p[-2]]
        assert exact(solver.get_p()) == exact(p)
        assert exact(solver.get_dp()) == exact(dp)
        assert solver.get_f().tolist() == [0.0] * n and solver.time == 0.0
    default = rz.PyFokkerPlanckSolver()
    assert default.get_p().shape == (200,)
    assert default.get_p()[0] == 0.01 and default.get_p()[-1] == pytest.approx(100.0, rel=1e-14)


def test_first_step_from_zero_is_the_seed_alone(rz):
    solver = rz.PyFokkerPlanckSolver()
    dt = 1e-9
    density, current = solver.step(dt, 1.0, N_E, T_E, 1.0)
    f, dp = solver.get_f(), solver.get_dp()
    assert f[1:5].tolist() == [1e15 * dt] * 4
    assert f[0] == 0.0 and (f[5:] == 0).all()
    expected = 0.0
    for k in range(1, 5):
        expected = expected + 1e15 * dt * dp[k]
    assert density == expected and current > 0


def test_seed_threshold_is_five_percent_of_the_connor_hastie_field(rz):
    # Connor-Hastie E_c = n_e e^3 lnΛ / (4π ε0² m_e c²) with CODATA constants: the model's rounded
    # constants agree to 0.03 %, so 0.1 % either side of 0.05 E_c is on a known side.
    e, eps0, me, c = 1.602176634e-19, 8.8541878128e-12, 9.1093837015e-31, 299792458.0
    e_c = N_E * e**3 * 15.0 / (4 * math.pi * eps0**2 * me * c**2)
    assert E_C == pytest.approx(e_c, rel=5e-4)  # noqa: SIM300 - the value under test on the left
    for factor, seeded in [(1.001, True), (0.999, False)]:
        density, _ = rz.PyFokkerPlanckSolver(16).step(1e-9, 0.05 * e_c * factor, N_E, T_E, 1.0)
        assert (density > 0) is seeded
    # At the model's own E_c the comparison is strict.
    for factor, seeded in [(1 + 1e-9, True), (1.0, False), (1 - 1e-9, False)]:
        density, _ = rz.PyFokkerPlanckSolver(16).step(1e-9, 0.05 * E_C * factor, N_E, T_E, 1.0)
        assert (density > 0) is seeded


def test_small_grids(rz):
    empty = rz.PyFokkerPlanckSolver(0)
    assert empty.get_p().shape == empty.get_dp().shape == empty.get_f().shape == (0,)
    assert exact(empty.step(0.5, 1.0, N_E, T_E, 1.0)) == exact([-0.0, -0.0])
    assert empty.time == 0.5

    single = rz.PyFokkerPlanckSolver(1)
    assert single.get_p().tolist() == [0.01] and single.get_dp().tolist() == [0.0]
    single.set_f([5.0])
    assert single.step(1e-3, 1.0, N_E, T_E, 1.0) == (0.0, 0.0)
    assert single.get_f().tolist() == [5.0]

    pair = rz.PyFokkerPlanckSolver(2)
    p = pair.get_p()
    assert pair.get_dp().tolist() == [p[1] - 0.01] * 2
    pair.set_f([-1.0, 2.0])
    pair.step(1e-3, 1.0, N_E, T_E, 1.0)
    assert exact(pair.get_f()) == exact([0.0, 2.0])


def test_nan_dt_zeroes_the_interior_and_keeps_the_end_points(rz):
    """A NaN dt turns every interior update NaN, which the floor makes 0; the two end points, which
    a step never updates, keep their values and give finite moments; time stays NaN."""
    solver = rz.PyFokkerPlanckSolver()
    f = np.linspace(1e10, 2e10, 200)
    solver.set_f(f)
    density, current = solver.step(math.nan, 1.0, 1e19, 1000.0, 1.0)
    p, dp = solver.get_p(), solver.get_dp()
    after = solver.get_f()
    assert exact(after[1:-1]) == exact([0.0] * 198)
    assert (after[0], after[-1]) == (1e10, 2e10)
    v = p * 2.998e8 / np.sqrt(p * p + 1.0)
    assert density == (-0.0 + f[0] * dp[0]) + f[-1] * dp[-1]
    assert current == (-0.0 + f[0] * 1.602e-19 * v[0] * dp[0]) + f[-1] * 1.602e-19 * v[-1] * dp[-1]
    assert math.isnan(solver.time)
    solver.step(1e-9, 1.0, 1e19, 1000.0, 1.0)
    assert math.isnan(solver.time)


def test_set_f_of_the_wrong_length_changes_nothing(rz):
    solver = rz.PyFokkerPlanckSolver(6)
    solver.set_f((1.0, 2.0, 3.0, 4.0, 5.0, 6.0))
    solver.step(1e-9, 1.0, N_E, T_E, 1.0)
    before, time = solver.get_f(), solver.time
    for values in ([], [1.0] * 5, [1.0] * 7):
        with pytest.raises(ValueError) as info:
            solver.set_f(values)
        assert str(info.value) == f"values must have length 6, got {len(values)}"
    assert exact(solver.get_f()) == exact(before) and solver.time == time
    # The getters hand out copies.
    solver.get_f()[:] = 9.0
    assert exact(solver.get_f()) == exact(before)


def test_run_equals_steps(rz):
    args = (1e-8, 3.0 * E_C, N_E, T_E, 1.0)
    ran, stepped = rz.PyFokkerPlanckSolver(40), rz.PyFokkerPlanckSolver(40)
    assert ran.run(0, *args) == [] and ran.time == 0.0
    # Dense enough for the knock-on source, whose density a run carries from step to step.
    f = profile(ran.get_p().tolist(), 1e9)
    ran.set_f(f)
    stepped.set_f(f)
    pairs = ran.run(7, *args)
    assert pairs == [stepped.step(*args) for _ in range(7)]
    assert exact(ran.get_f()) == exact(stepped.get_f()) and ran.time == stepped.time


@pytest.mark.parametrize("n_steps", HUGE_COUNTS)
def test_run_too_long_to_hold_is_refused_before_any_step(rz, n_steps):
    solver = rz.PyFokkerPlanckSolver(16)
    with pytest.raises(MemoryError) as info:
        solver.run(n_steps, 1e-9, 1.0, N_E, T_E, 1.0)
    assert str(info.value) == f"a run of {n_steps} steps cannot be held in memory"
    assert solver.time == 0.0 and (solver.get_f() == 0).all()


@pytest.mark.parametrize("np_grid", [2**40, 2**61, 2**64 - 1])
def test_grid_too_large_to_hold_is_refused(rz, np_grid):
    # Refused before any allocation: the grid would take more than the whole memory.
    with pytest.raises(MemoryError) as info:
        rz.PyFokkerPlanckSolver(np_grid)
    assert str(info.value) == f"a Fokker-Planck grid of {np_grid} points cannot be held in memory"
