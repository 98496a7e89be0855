"""Sizes of the phase dynamics refused inside a 2 GiB memory group before anything is allocated
(tests/memory_group.py): a step's results and work arrays together, and a run's histories beside its
phases and work arrays, which each fitted the bound alone and together ended the process. The
inputs are made in the call, so that they are held when the size is judged, as a caller's are.

The worker pool's threads hold their stacks and kernel structures outside every block: a pool of
ROZUDE_NUM_THREADS threads that the group cannot hold is refused by the call that would start it,
and a later call starts one that fits."""
import numpy as np
import pytest

from memory_group import SizedCase, case_id, group_fixture, limited_group  # noqa: F401 (a fixture)

SETUP = """
def phases(n):
    return np.full(n, 0.5), np.ones(n)
def pilt(n):
    theta, omega = phases(n)
    return theta, omega, [0, n], np.ones((1, 1)), np.zeros((1, 1)), np.ones(1)
"""

# The pool is made on the first phase call, with the thread count the variable holds then.
POOL = """
import os
def threads():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("Threads:"))
before = threads()
def start_pool(n):
    os.environ["ROZUDE_NUM_THREADS"] = str(n)
    return rz.py_kuramoto_run(*phases(4), 1, 1e-3, 1.0)
"""

CASES = [
    # Four arrays of N values beside the caller's two.
    SizedCase("kuramoto step", "rz.py_kuramoto_step(*phases({n}), 0.01, 1.0)",
              refused=45_000_000, fits=1000, setup=SETUP,
              text="kuramoto_step: a step of 45000000 oscillators cannot be held in memory"),
    # Two steps: the phases and work arrays alone.
    SizedCase("kuramoto run phases", "rz.py_kuramoto_run(*phases({n}), 2, 1e-3, 1.0)",
              refused=60_000_000, fits=5000, setup=SETUP,
              text="kuramoto_run: a run of 60000000 oscillators over 2 steps cannot be held in memory"),
    # Histories of 1.1 GB that fit, beside phases and work arrays of 1 GB that do not.
    SizedCase("kuramoto run histories beside phases",
              "rz.py_kuramoto_run(*phases(30_000_000), {n}, 1e-3, 1.0)",
              refused=70_000_000, fits=1, setup=SETUP,
              text="kuramoto_run: a run of 30000000 oscillators over 70000000 steps cannot be held "
                   "in memory"),
    # Five arrays of N values beside the caller's two.
    SizedCase("pilt tick", "rz.py_pilt_tick(*pilt({n}), 0.01, 0.0)",
              refused=40_000_000, fits=5000, setup=SETUP,
              text="pilt_tick: a step of 40000000 oscillators cannot be held in memory"),
    SizedCase("pilt run phases", "rz.py_pilt_run(*pilt({n}), 2, 0.01, 0.0)",
              refused=60_000_000, fits=5000, setup=SETUP,
              text="pilt_run: a run of 60000000 oscillators over 2 steps cannot be held in memory"),
    SizedCase("pilt run histories beside phases", "rz.py_pilt_run(*pilt(30_000_000), {n}, 0.01, 0.0)",
              refused=35_000_000, fits=1, setup=SETUP,
              text="pilt_run: a run of 30000000 oscillators over 35000000 steps cannot be held in "
                   "memory"),
    # 10^5 threads would hold some 3.5 GB outside the module's blocks (where the system lets them
    # start: it may refuse them before the group is full).
    SizedCase("worker pool threads", "start_pool({n})", refused=100_000, fits=4, setup=SETUP + POOL,
              then="assert threads() == before + 4 and rz.py_pilt_tick(*pilt(5000), 0.01, 0.0)",
              text="a worker pool of 100000 threads (ROZUDE_NUM_THREADS) cannot be held in memory"),
]

SMALL_LIMIT = 768 * 2**20
small_group = group_fixture(SMALL_LIMIT)

SMALL_CASES = [
    # 30,000 threads hold some 1.05 GB: started, they ended the process.
    SizedCase("worker pool threads, small group", "start_pool({n})", refused=30_000, fits=8,
              setup=SETUP + POOL, limit=SMALL_LIMIT,
              then="assert threads() == before + 8",
              text="a worker pool of 30000 threads (ROZUDE_NUM_THREADS) cannot be held in memory"),
]


@pytest.mark.parametrize("case", CASES, ids=case_id)
def test_size_beyond_group_limit_is_refused_and_process_lives(case, limited_group):  # noqa: F811
    case.check(limited_group)


@pytest.mark.parametrize("case", SMALL_CASES, ids=case_id)
def test_size_beyond_small_group_is_refused_and_process_lives(case, small_group):
    case.check(small_group)


@pytest.mark.parametrize("entry", ["py_pilt_tick", "py_pilt_run"])
def test_broadcast_coupling_of_the_wrong_length_is_refused_before_its_copy(rz, entry):
    # k stands for 4e12 values (32 TB as a copy, which no machine holds) where two layers take
    # four: the lengths are compared before k is copied, where the copy was refused first.
    k = np.broadcast_to(1.0, (2_000_000, 2_000_000))
    args = (np.zeros(2), np.ones(2), [0, 1, 2], k, np.zeros((2, 2)), np.ones(2))
    steps = (3,) if entry == "py_pilt_run" else ()
    with pytest.raises(ValueError, match=r"^Configuration error: pilt_tick: expected k/alpha of "
                                         r"length 4 and zeta of length 2$"):
        getattr(rz, entry)(*args, *steps, 0.01, 0.0)
