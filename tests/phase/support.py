"""Helpers of the phase-dynamics tests."""
import os
import subprocess
import sys
import textwrap

import numpy as np

from child_process import HEAR_SIGINT
from timing import allowed


def bits(value):
    """Values as their bit patterns (arrays and floats alike), so that -0.0 != 0.0 and NaN == NaN."""
    return np.asarray(value, dtype=np.float64).view(np.uint64).tolist()


def phase_gap(a, b):
    """Largest difference of two phase arrays modulo 2 pi: a fold may give -pi on one side and +pi
    on the other."""
    d = np.mod(np.asarray(a) - np.asarray(b) + np.pi, 2.0 * np.pi) - np.pi
    return float(np.max(np.abs(d))) if d.size else 0.0


def run_child(code, threads, timeout=120):
    """Runs `code` in a fresh interpreter whose worker pool has `threads` threads, given `timeout`
    seconds (`allowed(timeout)` under a sanitizer); its stdout. The child starts with SIGINT as
    every child of the suite does (HEAR_SIGINT), whatever the suite inherited."""
    env = dict(os.environ, ROZUDE_NUM_THREADS=str(threads))
    done = subprocess.run([sys.executable, "-c", HEAR_SIGINT + textwrap.dedent(code)], env=env,
                          capture_output=True, text=True, timeout=allowed(timeout), check=True)
    return done.stdout
