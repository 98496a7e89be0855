"""The benchmarks' one-thread convention: NumPy's BLAS runs on one thread as the native code does,
whatever the order in which a benchmark imports NumPy and the harness, and the header says what was
measured. A benchmark that imports NumPy first runs in a child process without the thread variables."""
import os
import re
import subprocess
import sys
import textwrap

import pytest

from timing import allowed

BENCH = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "bench")
THREAD_VARIABLES = ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS")
MEASURED = re.compile(r"^  BLAS and LAPACK.*measured: (.*)$", re.MULTILINE)


def run(args, cwd=BENCH):
    env = {k: v for k, v in os.environ.items() if k not in THREAD_VARIABLES}
    done = subprocess.run([sys.executable, *args], cwd=cwd, env=env, capture_output=True, text=True,
                          timeout=allowed(300), check=False)
    assert done.returncode == 0, done.stdout[-2000:] + done.stderr[-2000:]
    return done.stdout


def thread_counts(header):
    return [int(n) for n in re.findall(r" on (\d+) threads?\b", header)]


@pytest.mark.parametrize("default_threads", [False, True], ids=["one thread", "default threads"])
def test_benchmark_header_reports_measured_blas_threads(default_threads):
    # The Petri-net benchmark imports NumPy before the harness and times BLAS products.
    with open(os.path.join(BENCH, "bench_rmf_petri.py")) as handle:
        source = handle.read()
    assert source.index("import numpy") < source.index("import harness")
    extra = ["--numpy-default-threads"] if default_threads else []
    out = run([os.path.join(BENCH, "bench_rmf_petri.py"), "--quick", *extra])
    header = MEASURED.search(out)
    assert header, out[:2000]
    counts = thread_counts(header.group(1))
    assert counts and "openblas" in header.group(1)
    if default_threads:
        assert "--numpy-default-threads" in header.group(0)
        assert "not counted" not in out
    else:
        assert counts == [1] * len(counts), header.group(0)
        assert "WARNING" not in out and "not counted" not in out


# A BLAS that runs on more threads than the header says during a part: the goal is not counted as met.
MORE_THREADS = textwrap.dedent("""
    import numpy as np
    import threadpoolctl
    import harness

    def parts(native, args):
        with threadpoolctl.threadpool_limits(limits=2, user_api="blas"):
            harness.goal("reached on two threads", True)
        harness.goal("reached on one thread", True)

    harness.main("Thread check", "", parts)
""")


@pytest.mark.skipif((os.cpu_count() or 1) < 2, reason="a BLAS cannot start a second thread on one core")
def test_goal_reached_on_more_blas_threads_is_not_met():
    out = run(["-c", MORE_THREADS, "--quick"])
    assert "[NOT MET] reached on two threads (not counted: BLAS not on one thread: openblas" in out
    assert "[MET] reached on one thread" in out
