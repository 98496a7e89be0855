"""Sizes of the control entries refused inside a 2 GiB memory group, as in a container or a batch job:
each row's refused size was granted before and then filled the group until the kernel killed the
process; now it raises MemoryError before anything is allocated, the process goes on, and a size that
fits still runs (tests/memory_group.py).

State that grows from call to call (a spike window far longer than the run, the delay line of a very
fast control rate, reports kept one after another) meets the limit only after millions of calls. There
the child first fills most of its group with an array of its own, as a process that already holds
memory does, so that the limit comes after a second of calls; the array is freed afterwards and the
refused object goes on growing. Such state refuses only what does not fit: where its doubling cannot
be held, it grows by what fits and still takes the steps that fit."""
import re

import pytest

from memory_group import GROUP_LIMIT, GrowthCase, SizedCase, case_id, limited_group  # noqa: F401 (a fixture)

# Most of the group, held by the child before the calls that grow state.
BALLAST = "ballast = hold(0.75)\n"

# Steps an object through `n` calls, keeping it in `grown` so that it can be asked again.
GROW = """
grown = []
def grow(make, n, call):
    grown.append(make())
    for i in range(n):
        call(grown[-1], i)
"""

WIDE_B = int((0.55 * GROUP_LIMIT / 8) ** 0.5)  # rows = columns of a b_matrix copied twice
WIDE_PLANT = GROUP_LIMIT // 100  # actions whose plan of 10 steps takes 160 bytes each
PROFILE = GROUP_LIMIT // 48  # values of three profiles, copied and then tabled

CASES = [
    # 32 MB of telemetry per simulator: some sixty fill the group.
    SizedCase("flight simulators", "[rz.PyNativeFlightSim() for _ in range({n})]", refused=200, fits=2,
              text="a flight simulator's telemetry of 4 x 1000000 samples cannot be held in memory"),
    # At 1e12 Hz the delay of 50 ms is 5e10 steps: the line would queue 800 GB of commands.
    SizedCase("shot delay line", "sim.run_shot({n})", refused=1.0, fits=1e-9,
              setup="sim = rz.PyNativeFlightSim(control_hz=1e12)",
              then="assert sim.prepare_shot(1e-9) == 1000",
              text="a shot of 1000000000000 steps (a delay line of 50000000001 PF commands, histories "
                   "of 1000000 samples) cannot be held in memory"),
    # The same line grown one step_once at a time.
    SizedCase("step_once delay line", "grow(make_sim, {n}, lambda sim, i: sim.step_once(i, 1.0))",
              refused=10**8, fits=1000,
              setup=BALLAST + GROW + "def make_sim():\n"
                                     "    sim = rz.PyNativeFlightSim(control_hz=1e12)\n"
                                     "    sim.prepare_shot(1.0)\n"
                                     "    return sim\n",
              then="del ballast; grown[0].step_once(0, 1.0)",
              text=re.compile(r"a delay line of \d+ PF commands cannot be held in memory")),
    # Each report keeps three histories of 10^6 samples (24 MB).
    SizedCase("reports kept", "[sim.run_shot(100.0) for _ in range({n})]", refused=100, fits=2,
              setup=BALLAST + "\nsim = rz.PyNativeFlightSim()",
              then="assert sim.plasma_state().r > 0",
              text="a shot of 1000000 steps (a delay line of 501 PF commands, histories of 1000000 "
                   "samples) cannot be held in memory"),
    # A history read is a new list of 10^6 floats each time (48 MB with its copy).
    SizedCase("history lists", "[report.r_history for _ in range({n})]", refused=100, fits=2,
              setup="report = rz.PyNativeFlightSim().run_shot(100.0)",
              then="assert len(report.z_history) == 1000000",
              text="a history of 1000000 samples cannot be held in memory"),
    # A window of 2^62 steps: its rings double as the steps come, for as long as the pool lives.
    SizedCase("spike window", "grow(lambda: rz.PySnnPool(1, 10.0, 2**62), {n}, "
                              "lambda pool, i: pool.step(0.0))",
              refused=10**8, fits=1000, setup=BALLAST + GROW,
              then="del ballast; assert grown[0].step(0.0) == 0.0",
              text=re.compile(r"spike histories of \d+ steps cannot be held in memory")),
    # A broadcast b_matrix costs nothing; the controller keeps it twice, by rows and by columns.
    SizedCase("mpc b_matrix", "rz.PyMpcController(np.broadcast_to(1.0, ({n}, {n})), np.zeros({n}))",
              refused=WIDE_B, fits=100,
              text=f"a b_matrix of {WIDE_B} x {WIDE_B} values cannot be held in memory"),
    SizedCase("mpc plan", "rz.PyMpcController(np.broadcast_to(1.0, (1, {n})), np.zeros(1))"
                          ".plan(np.zeros(1))",
              refused=WIDE_PLANT, fits=100,
              text=f"a plan of 10 steps of {WIDE_PLANT} actions cannot be held in memory"),
    # The three profiles are copied by the binding, then tabled by the step beside its deposition.
    SizedCase("pellet step", "cloud.step(1e-3, *[[0.0] * {n}] * 3)", refused=PROFILE, fits=100,
              setup="cloud = rz.PySpiAblationSolver()",
              then="assert (cloud.n_active(), cloud.total_mass()) == (100, 0.009999999999999995)",
              text=f"a deposition of {PROFILE} bins on profiles of {PROFILE} and {PROFILE} values "
                   "cannot be held in memory"),
]


MiB = 2**20
# Grown to a full room of 2^20 steps: two spike rings of 8 MiB, whose doubling takes 2 x 16 - 8 MiB,
# and a delay line of 16 MiB at 1e12 Hz (its delay is 5e10 steps), whose doubling takes 32 MiB.
POOL_FULL = """
pool = rz.PySnnPool(1, 10.0, 2**62)
for _ in range(2**20):
    pool.step(0.0)
"""
LINE_FULL = """
sim = rz.PyNativeFlightSim(control_hz=1e12)
sim.prepare_shot(1.0)
for i in range(2**20):
    sim.step_once(i, 1.0)
"""
# A shot of 1.5e6 steps queues 1.5e6 commands (24 MB) and reports three histories of 10^6 samples (24
# MB): grown step by step, the line would double to 2^21 commands (32 MiB).
REPORT = 3 * 10**6 * 8
GROWTH = [
    GrowthCase("spike rings", POOL_FULL, 24 * MiB, "pool.step(0.0)",
               then="assert pool.step(0.0) == 0.0"),
    GrowthCase("step_once delay line", LINE_FULL, 32 * MiB, "sim.step_once(2**20, 1.0)",
               then="assert sim.step_once(2**20 + 1, 1.0).beta > 0"),
    GrowthCase("shot delay line", LINE_FULL, 32 * MiB + REPORT, "report = sim.run_shot(1.5e-6)",
               then="assert report.steps == 1500000 and len(report.r_history) == 10**6"),
]


@pytest.mark.parametrize("case", CASES, ids=case_id)
def test_size_beyond_group_limit_is_refused_and_process_lives(case, limited_group):  # noqa: F811
    case.check(limited_group)


@pytest.mark.parametrize("case", GROWTH, ids=case_id)
def test_state_that_cannot_double_takes_the_steps_that_fit(case, limited_group):  # noqa: F811
    case.check(limited_group)
