"""Ctrl-C stops the runs, the filling of their histories and single large steps: each case runs in
a child process that receives SIGINT into a call far too long to end by then, must raise
KeyboardInterrupt (soon after the signal where the call is timed), and must then run a short
call."""
import os

import pytest

from child_process import INTERRUPTED_AND_USABLE, interrupt_child
from machine import MEMORY_BOUND

# The timed cases below take gigabytes of memory and measure fractions of a second: under a
# sanitizer (its shadow memory, its slower code) neither holds. The native tests stop the same
# fills and steps at every question there.
SANITIZED = (os.environ.get("ROZUDE_SANITIZE") == "1"
             or "libtsan" in os.environ.get("LD_PRELOAD", ""))
big_and_timed = pytest.mark.skipif(SANITIZED, reason="gigabytes and timing under a sanitizer")

# (oscillators, call); 100 oscillators run serially, 6000 on worker threads (with two or more).
CASES = {
    f"{entry} N={n}": (n, call)
    for n in (100, 6000)
    for entry, call in {
        "kuramoto_run": "rz.py_kuramoto_run(theta, omega, STEPS, 0.01, 1.0)",
        "pilt_run": "rz.py_pilt_run(theta, omega, [0, N // 2, N], np.ones((2, 2)), "
                    "np.zeros((2, 2)), np.ones(2), STEPS, 0.01, 0.0)",
    }.items()
}


@pytest.mark.parametrize("case", CASES)
def test_sigint_stops_a_run(case):
    n, call = CASES[case]
    setup = f"""
        rng = np.random.default_rng(1)
        N = {n}
        theta, omega = rng.uniform(-3, 3, N), rng.normal(size=N)
        STEPS = 4 * 10**6
    """
    after = f"""
        STEPS = 3
        assert {call}["theta_final"].shape == (N,)
    """
    words = interrupt_child(setup, call, after, env={"ROZUDE_NUM_THREADS": "4"})
    assert words == INTERRUPTED_AND_USABLE


# ---- work before the first step, and single steps ---------------------------------------------
# `took` is the call's duration, from just before it to its interruption; the signal comes
# `interrupt_after` seconds in.
TIMED = "start = time.perf_counter()\n"

# Runs whose histories take 4 GB (a quarter of the memory bound where that is less): zero-filled
# before the first step, a fill of some two seconds that did not hear Ctrl-C. It is heard within
# the fill now (and only the filled part is touched). Kuramoto keeps two values per step, PILT
# with one layer four.
HISTORY_BYTES = min(4 * 10**9, MEMORY_BOUND // 4)
HISTORY_CASES = {
    "kuramoto_run": f"rz.py_kuramoto_run(np.zeros(1000), np.ones(1000), {HISTORY_BYTES // 16}, "
                    "1e-3, 1.0)",
    "pilt_run": "rz.py_pilt_run(np.zeros(1000), np.ones(1000), [0, 1000], np.ones((1, 1)), "
                f"np.zeros((1, 1)), np.ones(1), {HISTORY_BYTES // 32}, 1e-3, 0.0)",
}


@big_and_timed
@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("case", HISTORY_CASES)
def test_sigint_stops_the_filling_of_long_histories(case, threads):
    after = """
        took = time.perf_counter() - start
        assert took < 1.0, took  # the signal 0.1 s in
        assert rz.py_kuramoto_run(np.zeros(3), np.ones(3), 2, 0.1, 1.0)["R_hist"].shape == (2,)
    """
    words = interrupt_child("import time", TIMED + HISTORY_CASES[case], after,
                            interrupt_after=0.1, env={"ROZUDE_NUM_THREADS": str(threads)})
    assert words == INTERRUPTED_AND_USABLE


# One step of 5e7 oscillators takes a second or two (the set-up times one); stopped a twentieth of
# a second in, it ends in well under half that and gives nothing. Its inputs and the tick's
# results and work arrays take 7 values per oscillator: fewer oscillators where the memory bound
# would not hold them twice over.
STEP_OSCILLATORS = min(5 * 10**7, MEMORY_BOUND // 112)
STEP_CASES = {
    "kuramoto_step": "rz.py_kuramoto_step(theta, omega, 0.01, 1.0)",
    "pilt_tick": "rz.py_pilt_tick(theta, omega, [0, N // 3, N], np.ones((2, 2)), np.zeros((2, 2)), "
                 "np.ones(2), 0.01, 0.0)",
}


@big_and_timed
@pytest.mark.parametrize("case, threads", [("kuramoto_step", 4), ("pilt_tick", 1),
                                           ("pilt_tick", 4)])  # a tick on the pool with 4
def test_sigint_stops_a_large_step(case, threads):
    call = STEP_CASES[case]
    setup = f"""
        import time
        N = {STEP_OSCILLATORS}
        theta, omega = np.linspace(-3.0, 3.0, N), np.ones(N)
        start = time.perf_counter()
        {call}
        full = time.perf_counter() - start
    """
    after = f"""
        took = time.perf_counter() - start
        assert took < max(0.5 * full, 0.55), (took, full)
        theta, omega = theta[:5000], omega[:5000]  # pooled for the tick
        N = 5000
        assert {call}["theta1"].shape == (5000,)
    """
    words = interrupt_child(setup, TIMED + "result = " + call, after, interrupt_after=0.05,
                            env={"ROZUDE_NUM_THREADS": str(threads)})
    assert words == INTERRUPTED_AND_USABLE
