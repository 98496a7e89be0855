"""Sizes of the physics models that a 2 GiB memory group cannot hold, refused with MemoryError before
anything is allocated; the child goes on, and a model whose call was refused still answers
(tests/memory_group.py). A run is checked whole before its first step: its native results, the
histories' new room and the list made of the results.

Histories refuse only what does not fit: one whose doubling the group cannot hold grows by what fits
and still takes the steps that fit, and a run counts the room its history already has."""
import pytest

from memory_group import GrowthCase, SizedCase, case_id, group_fixture, limited_group  # noqa: F401 (a fixture)

MiB = 2**20

# Arguments of a Fokker-Planck step or run: dt, E, n_e, T_e, Z_eff.
FP_ARGS = "1e-12, 1.0, 1e20, 1000.0, 1.0"

CASES = [
    # Results, two histories and a list of tuples: about 200 bytes a step, 6 GB.
    SizedCase("Hall MHD run", "hall.run({n})", refused=3 * 10**7, fits=1000,
              text="the results of 30000000 steps cannot be held in memory",
              setup="hall = rz.PyHallMHD(0, seed=1)",
              then="assert len(hall.energy_history) == 1000 and hall.run(1) == [(0.0, 0.0)]"),
    # Copies of a history of 2e6 steps (16 MB each) held at once, beside most of the group held by
    # the child itself (a run long enough to fill the group alone would take many seconds).
    SizedCase("Hall MHD history copies", "[hall.energy_history for _ in range({n})]",
              refused=50, fits=1, text="an energy history of 2000000 steps cannot be held in memory",
              setup="""
              hall = rz.PyHallMHD(0, seed=1)
              hall.run(2 * 10**6)
              ballast = hold(0.75)
              """,
              then="del ballast; assert len(hall.zonal_history) == 2 * 10**6"),
    SizedCase("reduced MHD run", "model.run({n})", refused=2 * 10**7, fits=100,
              text="a run of 20000000 steps cannot be held in memory",
              setup="model = rz.PyReducedMHD()",
              then="assert len(model.amplitude_history()) == 100"),
    # No drive: the shot never disrupts and runs all its steps.
    SizedCase("tearing shot", "rz.simulate_tearing_mode({n}, 1, 0.0)", refused=5 * 10**7, fits=1000,
              text="a tearing shot of 50000000 steps cannot be held in memory"),
    SizedCase("Fokker-Planck run", f"solver.run({{n}}, {FP_ARGS})", refused=2 * 10**7, fits=100,
              text="a run of 20000000 steps cannot be held in memory",
              setup="solver = rz.PyFokkerPlanckSolver(10)",
              then="assert solver.time > 0 and len(solver.get_f()) == 10"),
    # The grid (1.7 GB) fits, its step's two work arrays beside it do not.
    SizedCase("Fokker-Planck step", f"rz.PyFokkerPlanckSolver({{n}}).step({FP_ARGS})",
              refused=31 * 10**6, fits=1000,
              text="the work arrays of a step on 31000000 grid points cannot be held in memory"),
    # Copies of a distribution of 2.5e7 points (200 MB each) beside its 1.4 GB grid.
    SizedCase("Fokker-Planck copies", "[solver.get_f() for _ in range({n})]", refused=4, fits=1,
              text="a copy of the distribution (25000000 points) cannot be held in memory",
              setup="solver = rz.PyFokkerPlanckSolver(25 * 10**6)",
              then="assert len(solver.get_p()) == 25 * 10**6"),
]


# Both Hall histories full at 2^21 entries (16 MiB each) double to 32 MiB each, the second beside its
# old array: 48 MiB. The reduced model's history of 2^18 entries doubles to 4 MiB. A step or a run of
# one step needs a little over one history's size.
HALL_FULL = "hall = rz.PyHallMHD(0, seed=1)\nhall.run(2**21)"
REDUCED_FULL = "model = rz.PyReducedMHD()\nmodel.run(2**18)"
GROWTH = [
    GrowthCase("Hall MHD step", HALL_FULL, 48 * MiB, "hall.step()",
               then="assert len(hall.energy_history) == len(hall.zonal_history) == 2**21 + 1"),
    GrowthCase("Hall MHD run", HALL_FULL, 48 * MiB, "hall.run(1)",
               then="assert hall.step() == (0.0, 0.0) and len(hall.energy_history) == 2**21 + 2"),
    GrowthCase("reduced MHD step", REDUCED_FULL, 4 * MiB, "model.step(0.01)",
               then="assert len(model.amplitude_history()) == 2**18 + 1"),
    GrowthCase("reduced MHD run", REDUCED_FULL, 4 * MiB, "model.run(1)",
               then="assert len(model.amplitude_history()) == 2**18 + 1"),
]

SMALL_LIMIT = 768 * MiB
small_group = group_fixture(SMALL_LIMIT)

SMALL_CASES = [
    # Runs until one is refused, beside half the group held by the child: the histories keep room,
    # and a run of one step that fits in it runs (it was refused, while step() ran millions of times).
    SizedCase("Hall MHD run beside full histories", "hall.run({n})", refused=251658, fits=1,
              text="the results of 251658 steps cannot be held in memory", limit=SMALL_LIMIT,
              setup="""
              ballast = [np.ones(2**23) for _ in range(6)]
              hall = rz.PyHallMHD(0)
              try:
                  while True:
                      hall.run(251658)
              except MemoryError:
                  pass
              """,
              then="assert hall.step() == (0.0, 0.0)"),
]


@pytest.mark.parametrize("case", CASES, ids=case_id)
def test_size_beyond_group_limit_is_refused_and_process_lives(case, limited_group):  # noqa: F811
    case.check(limited_group)


@pytest.mark.parametrize("case", GROWTH, ids=case_id)
def test_history_that_cannot_double_takes_the_steps_that_fit(case, limited_group):  # noqa: F811
    case.check(limited_group)


@pytest.mark.parametrize("case", SMALL_CASES, ids=case_id)
def test_size_beyond_small_group_is_refused_and_process_lives(case, small_group):
    case.check(small_group)
