"""Shared pieces of the benchmarks: loading the native module, timing, skipping entries that are not built.
Every benchmark prints its ratios as native speed-up over its NumPy reference, measured in the same run."""

from __future__ import annotations

import sys
import time
from typing import Any, Callable

_GOALS: list[tuple[str, bool]] = []
_FAILURES: list[str] = []


class Skipped(Exception):
    """An entry of the native module is not built yet; the part of the benchmark that needs it is skipped."""


def load_native():
    try:
        import vorn_rozude_native as native
    except ImportError as exc:
        print(f"SKIP: cannot import vorn_rozude_native ({exc}); build or install the module first")
        sys.exit(0)
    return native


def call(fn: Callable[..., Any], *args: Any, **kwargs: Any) -> Any:
    """Call a native entry, turning NotImplementedError into Skipped."""
    try:
        return fn(*args, **kwargs)
    except NotImplementedError as exc:
        raise Skipped(str(exc)) from None


def best_time(fn: Callable[[], Any], repeats: int = 3, min_total_s: float = 0.0) -> tuple[float, Any]:
    """Smallest wall time of `repeats` runs (more runs while their total is below `min_total_s`)."""
    best = float("inf")
    result = None
    total = 0.0
    runs = 0
    while runs < repeats or total < min_total_s:
        start = time.perf_counter()
        result = fn()
        elapsed = time.perf_counter() - start
        best = min(best, elapsed)
        total += elapsed
        runs += 1
    return best, result


def run_part(name: str, fn: Callable[..., Any], *args: Any) -> None:
    """Run one part of a benchmark; a missing entry skips it, any other error is reported and remembered."""
    try:
        fn(*args)
    except (Skipped, NotImplementedError) as exc:
        skip(name, str(exc))
    except Exception as exc:  # noqa: BLE001 - a benchmark part must not take the others down with it
        _FAILURES.append(f"{name}: {type(exc).__name__}: {exc}")
        print(f"ERROR in {name}: {type(exc).__name__}: {exc}")


def exit_status() -> int:
    return 1 if _FAILURES else 0


def heading(text: str) -> None:
    print()
    print(text)
    print("-" * len(text))


def skip(part: str, reason: str) -> None:
    print(f"SKIP {part}: {reason}")


def goal(description: str, holds: bool) -> None:
    _GOALS.append((description, holds))
    print(f"  goal {description}: {'MET' if holds else 'NOT MET'}")


def summary(title: str) -> None:
    heading(f"{title}: goals")
    if not _GOALS and not _FAILURES:
        print("  no goal could be checked (the entries are not built yet)")
    for description, holds in _GOALS:
        print(f"  [{'MET' if holds else 'NOT MET'}] {description}")
    for failure in _FAILURES:
        print(f"  [ERROR] {failure}")


def ms(seconds: float) -> str:
    return f"{seconds * 1e3:9.2f} ms"
