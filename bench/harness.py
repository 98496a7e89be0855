"""The benchmark convention, shared by every benchmark (bench/README.md says it in prose).

A timed pair is a native call and its NumPy reference: what a NumPy/SciPy user would write for the same
mathematics. Both sides run once untimed (their results feed the agreement check), then alternately, the
same number of samples each (at least five), and the report gives min and median per call of both sides,
the speed-up NumPy min / native min (the figure the goal is judged on, beside the ratio of medians), the
agreement check and whether the goal holds. A ratio between different algorithms goes through
`other_algorithms`, apart from the goals.

The native code runs on one thread, and so do NumPy's and SciPy's BLAS and LAPACK, whatever the order of
the imports: `main` limits the BLAS libraries already loaded (threadpoolctl) and the environment holds those
loaded later to one thread; the header prints each library with the thread count measured, and a goal
reached while a BLAS ran on more threads is not counted as met. `--numpy-default-threads` leaves NumPy on the
threads its BLAS starts by itself, and the header says so.

It is also every benchmark's preamble: a benchmark hands its parts to `main`, which parses the options,
loads the module, prints the versions and the BLAS threads, runs the parts and ends with the summary's status.
"""

from __future__ import annotations

import argparse
import gc
import math
import os
import statistics
import subprocess
import sys
import time
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

try:
    import threadpoolctl
except ImportError:  # reported in the header; no goal counts as met without it
    threadpoolctl = None

BENCH = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(BENCH)
MIN_REPEATS = 5
# A sample of a short call is a loop of calls lasting at least this long, timed as one and divided.
MIN_SAMPLE_S = 0.02

_goals: list[tuple[str, bool]] = []
_checks: list[tuple[str, str]] = []  # (name, "AGREE" | "DIFFER" | "UNCHECKED")
_failures: list[str] = []


BLAS_THREAD_VARIABLES = ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS")
# A process started with this flag times NumPy with the threads its BLAS starts by itself.
NUMPY_DEFAULT_THREADS = "--numpy-default-threads"
BLAS_ON_ONE_THREAD = NUMPY_DEFAULT_THREADS not in sys.argv

# A BLAS reads these when it loads: they hold to one thread the libraries loaded after this import (SciPy's,
# when a part imports it) and the child processes the benchmarks start. Libraries already loaded are limited
# by `hold_blas_to_one_thread`.
if BLAS_ON_ONE_THREAD:
    for _name in BLAS_THREAD_VARIABLES:
        os.environ.setdefault(_name, "1")


def blas_pools() -> list[dict[str, Any]] | None:
    """The BLAS libraries loaded in this process as threadpoolctl reads them from the libraries themselves
    (its `threadpool_info` records: library, version, file, `num_threads`); None without threadpoolctl."""
    if threadpoolctl is None:
        return None
    return [pool for pool in threadpoolctl.threadpool_info() if pool["user_api"] == "blas"]


def hold_blas_to_one_thread() -> None:
    """Limits every BLAS and OpenMP pool loaded so far to one thread, however early NumPy was imported."""
    if threadpoolctl is not None:
        threadpoolctl.threadpool_limits(limits=1)


def describe_blas(pools: list[dict[str, Any]] | None) -> str:
    if pools is None:
        return "BLAS threads unknown (threadpoolctl is not installed)"
    if not pools:
        return "no BLAS library loaded"
    return "; ".join(
        f"{pool['internal_api']} {pool['version']} ({os.path.basename(pool['filepath'])}) on {pool['num_threads']} "
        f"thread{'s' if pool['num_threads'] != 1 else ''}"
        for pool in pools
    )


def blas_fault() -> str | None:
    """Why the BLAS libraries loaded now do not run on one thread as the header says; None when they do, and
    always None with --numpy-default-threads (the header then says the library's own count)."""
    if not BLAS_ON_ONE_THREAD:
        return None
    pools = blas_pools()
    if pools is None:
        return "threadpoolctl is not installed, so the BLAS thread count cannot be measured"
    busy = [pool for pool in pools if pool["num_threads"] != 1]
    return f"BLAS not on one thread: {describe_blas(busy)}" if busy else None


def arguments(doc: str, extra: Callable[[argparse.ArgumentParser], None] | None = None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=doc)
    parser.add_argument("--quick", action="store_true", help="smaller sizes, for a fast check")
    parser.add_argument(
        "--repeats", type=int, default=MIN_REPEATS, help=f"samples per side (at least {MIN_REPEATS})"
    )
    parser.add_argument(
        NUMPY_DEFAULT_THREADS, action="store_true",
        help="time NumPy with the threads its BLAS starts by itself instead of one (the header says so)",
    )
    if extra:
        extra(parser)
    args = parser.parse_args()
    if args.repeats < MIN_REPEATS:
        parser.error(f"--repeats must be at least {MIN_REPEATS}")
    return args


def load_native():
    try:
        import vorn_rozude_native as native
    except ImportError as exc:
        print(f"SKIP: cannot import vorn_rozude_native ({exc}); build or install the module first")
        sys.exit(0)
    return native


def main(
    title: str,
    doc: str,
    parts: Callable[[Any, argparse.Namespace], None],
    options: Callable[[argparse.ArgumentParser], None] | None = None,
) -> None:
    """A benchmark's main program: its options (`--quick`, `--repeats` and what `options` adds), the module,
    a line of versions, `parts(native, args)` (each part through `run_part`), the summary and its wall time;
    exits with the summary's status."""
    args = arguments(doc, options)
    native = load_native()
    import numpy  # its BLAS is loaded (and limited below) before the header measures it

    versions = f"vorn_rozude_native {getattr(native, '__version__', '?')}, NumPy {numpy.__version__}"
    print(f"{title}: {versions}")
    if BLAS_ON_ONE_THREAD:
        hold_blas_to_one_thread()
    mode = "" if BLAS_ON_ONE_THREAD else f" on the library's own threads ({NUMPY_DEFAULT_THREADS})"
    print(f"  BLAS and LAPACK{mode}, measured: {describe_blas(blas_pools())}")
    fault = blas_fault()
    if fault:
        print(f"  WARNING: {fault}; no goal of this run counts as met")
    start = time.perf_counter()
    parts(native, args)
    status = summary(title)
    print(f"  (benchmark wall time {time.perf_counter() - start:.1f} s)")
    sys.exit(status)


def native_program(native, build_path: str, variable: str = "") -> str | None:
    """A program built with the native tests (`build_path` inside a build tree): `$variable` when it is set,
    else in the build tree of the imported module (PYTHONPATH=<build>/rozude-python), else in the set-up's
    build/native."""
    module_dir = os.path.dirname(os.path.abspath(native.__file__))
    candidates = [
        os.environ.get(variable, "") if variable else "",
        os.path.join(module_dir, os.pardir, build_path),
        os.path.join(REPO, "build", "native", build_path),
    ]
    return next((path for path in candidates if path and os.access(path, os.X_OK)), None)


def run_python(script: str, *args: str, env: dict[str, str] | None = None) -> subprocess.CompletedProcess:
    """Runs `script` in a fresh interpreter that imports the benchmark modules by name (this folder on its
    path), with `args` as sys.argv[1:]; its output is captured as text."""
    env = dict(os.environ if env is None else env)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [BENCH, env.get("PYTHONPATH", "")]))
    return subprocess.run([sys.executable, "-c", script, *args], env=env, capture_output=True, text=True,
                          check=False)


@dataclass
class Timing:
    """Seconds per call, one value per sample."""

    samples: list[float]

    @property
    def min(self) -> float:
        return min(self.samples)

    @property
    def median(self) -> float:
        return statistics.median(self.samples)


@dataclass
class Pair:
    native: Timing
    numpy: Timing
    native_result: Any
    numpy_result: Any

    @property
    def speedup(self) -> float:
        return self.numpy.min / self.native.min

    @property
    def speedup_median(self) -> float:
        return self.numpy.median / self.native.median


def _calls_per_sample(first_call_s: float) -> int:
    return max(1, math.ceil(MIN_SAMPLE_S / max(first_call_s, 1e-9)))


def _sample(fn: Callable[[], Any], calls: int) -> float:
    start = time.perf_counter()
    for _ in range(calls):
        fn()
    return (time.perf_counter() - start) / calls


def _first_call(fn: Callable[[], Any]) -> tuple[float, Any]:
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def time_pair(native_fn: Callable[[], Any], numpy_fn: Callable[[], Any], repeats: int) -> Pair:
    """Both sides once untimed (their results are returned for the agreement check), then `repeats`
    samples of each, alternating which side goes first."""
    t_native, native_result = _first_call(native_fn)
    t_numpy, numpy_result = _first_call(numpy_fn)
    sides = [(native_fn, _calls_per_sample(t_native), []), (numpy_fn, _calls_per_sample(t_numpy), [])]
    gc.collect()
    for k in range(repeats):
        for fn, calls, samples in sides if k % 2 == 0 else reversed(sides):
            samples.append(_sample(fn, calls))
    return Pair(Timing(sides[0][2]), Timing(sides[1][2]), native_result, numpy_result)


def time_native(fn: Callable[[], Any], repeats: int) -> tuple[Timing, Any]:
    """A native figure without a NumPy side (absolute costs, scaling): once untimed, then `repeats` samples."""
    t_first, result = _first_call(fn)
    calls = _calls_per_sample(t_first)
    gc.collect()
    return Timing([_sample(fn, calls) for _ in range(repeats)]), result


def duration(seconds: float) -> str:
    if seconds < 1e-3:
        return f"{seconds * 1e6:8.2f} us"
    if seconds < 1.0:
        return f"{seconds * 1e3:8.2f} ms"
    return f"{seconds:8.3f} s "


def report_pair(name: str, pair: Pair, target: float, agree: bool | None, agreement: str) -> None:
    """Print one timed pair: both sides' min and median, the speed-up, its goal and the agreement check."""
    n = len(pair.native.samples)
    print(f"  {name}")
    print(f"    native  min {duration(pair.native.min)}   median {duration(pair.native.median)}")
    print(
        f"    NumPy   min {duration(pair.numpy.min)}   median {duration(pair.numpy.median)}"
        f"   ({n} samples each, interleaved)"
    )
    print(f"    speed-up {pair.speedup:.1f}x (medians {pair.speedup_median:.1f}x)")
    check(name, agree, agreement)
    goal(f"{name}: >= {target:g}x the NumPy reference (measured {pair.speedup:.1f}x)", pair.speedup >= target)


def check(name: str, agree: bool | None, text: str) -> None:
    """Record an agreement check; None means it could not be run."""
    verdict = "UNCHECKED" if agree is None else "AGREE" if agree else "DIFFER"
    _checks.append((name, verdict))
    print(f"    agreement: {text}: {verdict}")


def goal(description: str, holds: bool) -> None:
    """Record a goal; one reached while a BLAS ran on more threads than the header says is not met."""
    fault = blas_fault()
    if fault and holds:
        holds = False
        description += f" (not counted: {fault})"
    _goals.append((description, holds))
    print(f"    goal {description}: {'MET' if holds else 'NOT MET'}")


def fail(text: str) -> None:
    """Record a fault of the benchmark's own set-up; the run ends with a non-zero status."""
    _failures.append(text)
    print(f"    ERROR: {text}")


def other_algorithms(text: str) -> None:
    """A comparison of two different algorithms: printed for orientation, never a goal."""
    print(f"  {text}")


def heading(text: str) -> None:
    print()
    print(text)
    print("-" * len(text))


def skip(part: str, reason: str) -> None:
    print(f"SKIP {part}: {reason}")


def run_part(name: str, fn: Callable[..., Any], *args: Any) -> None:
    """Run one part of a benchmark; an error is reported and remembered, and the other parts still run."""
    try:
        fn(*args)
    except Exception as exc:  # noqa: BLE001 - a benchmark part must not take the others down with it
        _failures.append(f"{name}: {type(exc).__name__}: {exc}")
        print(f"ERROR in {name}: {type(exc).__name__}: {exc}")


def summary(title: str) -> int:
    """Print the goals and checks of this benchmark; the exit status is 1 after an error or a disagreement.
    A BLAS found on more threads than the header says at the end (loaded late in the run) leaves no goal
    met."""
    heading(f"{title}: goals and agreement checks")
    fault = blas_fault()
    if fault and any(holds for _, holds in _goals):
        print(f"  WARNING: {fault}; no goal of this run counts as met")
        _goals[:] = [(f"{description} (not counted: {fault})" if holds else description, False)
                     for description, holds in _goals]
    if not _goals and not _checks and not _failures:
        print("  nothing was measured")
    for description, holds in _goals:
        print(f"  [{'MET' if holds else 'NOT MET'}] {description}")
    for name, verdict in _checks:
        print(f"  [{verdict}] {name}")
    for failure in _failures:
        print(f"  [ERROR] {failure}")
    differ = any(verdict == "DIFFER" for _, verdict in _checks)
    return 1 if _failures or differ else 0


def relative_difference(a, b) -> float:
    """max |a - b| over max |b| (1e-300 floor), for arrays of the same shape."""
    # Here, not at the top: a harness imported first sets the thread variables before NumPy loads its BLAS.
    import numpy as np

    a, b = np.asarray(a, dtype=np.float64), np.asarray(b, dtype=np.float64)
    return float(np.max(np.abs(a - b))) / max(float(np.max(np.abs(b))), 1e-300)
