"""The benchmark convention, shared by every benchmark (bench/README.md says it in prose).

A timed pair is a native call and its NumPy reference: what a NumPy/SciPy user would write for the same
mathematics. Both sides run once untimed (their results feed the agreement check), then alternately, the
same number of samples each (at least five), and the report gives min and median per call of both sides,
the speed-up NumPy min / native min (the figure the goal is judged on, beside the ratio of medians), the
agreement check and whether the goal holds. A ratio between different algorithms goes through
`other_algorithms`, apart from the goals.

It is also every benchmark's preamble: a benchmark imports it before NumPy (importing it holds NumPy's BLAS
and LAPACK to one thread, as the native code runs) and hands its parts to `main`, which parses the options,
loads the module, prints the versions, runs the parts and ends with the summary's status.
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

# The native code runs on one thread; so do NumPy's BLAS and LAPACK. The thread count is fixed when NumPy
# loads, which is why every benchmark imports this module first.
if BLAS_ON_ONE_THREAD:
    for _name in BLAS_THREAD_VARIABLES:
        os.environ.setdefault(_name, "1")


def arguments(doc: str, extra: Callable[[argparse.ArgumentParser], None] | None = None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=doc)
    parser.add_argument("--quick", action="store_true", help="smaller sizes, for a fast check")
    parser.add_argument(
        "--repeats", type=int, default=MIN_REPEATS, help=f"samples per side (at least {MIN_REPEATS})"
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
    versions = f"vorn_rozude_native {getattr(native, '__version__', '?')}"
    numpy = sys.modules.get("numpy")
    if numpy is not None:
        threads = " (BLAS and LAPACK on one thread)" if BLAS_ON_ONE_THREAD else ""
        versions += f", NumPy {numpy.__version__}{threads}"
    print(f"{title}: {versions}")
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
    """Print the goals and checks of this benchmark; the exit status is 1 after an error or a disagreement."""
    heading(f"{title}: goals and agreement checks")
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
    import numpy as np  # here, not at the top: the benchmarks import the harness before NumPy

    a, b = np.asarray(a, dtype=np.float64), np.asarray(b, dtype=np.float64)
    return float(np.max(np.abs(a - b))) / max(float(np.max(np.abs(b))), 1e-300)
