"""Ctrl-C stops the runs: each case runs in a child process that receives SIGINT half a second into
a run far too long to finish, must raise KeyboardInterrupt, and must then run a short call."""
import pytest

from child_process import INTERRUPTED_AND_USABLE, interrupt_child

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
