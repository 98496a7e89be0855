"""Ctrl-C stops the runs: each case runs in a child process that receives SIGINT half a second into
a run far too long to finish, must raise KeyboardInterrupt, and must then run a short call."""
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

PRELUDE = """
import numpy as np
import vorn_rozude_native as rz
rng = np.random.default_rng(1)
"""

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
    body = f"""
        N = {n}
        theta, omega = rng.uniform(-3, 3, N), rng.normal(size=N)
        STEPS = 4 * 10**6
        print("ready", flush=True)
        try:
            {call}
        except KeyboardInterrupt:
            print("KeyboardInterrupt", flush=True)
        STEPS = 3
        assert {call}["theta_final"].shape == (N,)
        print("after ok", flush=True)
    """
    child = subprocess.Popen([sys.executable, "-c", PRELUDE + textwrap.dedent(body)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             env=dict(os.environ, ROZUDE_NUM_THREADS="4"))
    try:
        assert child.stdout.readline().strip() == "ready"
        time.sleep(0.5)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=20)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    assert child.returncode == 0, err
    assert out.split() == ["KeyboardInterrupt", "after", "ok"], err
