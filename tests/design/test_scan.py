"""py_run_design_scan: the invariants of a large scan (ranges, safety factor, fixed caps, every
point the surrogate's value), the empty scan, sizes that cannot be held, scans on several
threads, and Ctrl-C in the middle of a long scan or radius scan."""
import os
import threading

import pytest

from child_process import INTERRUPTED_AND_USABLE, interrupt_child
from machine import MEMORY_BOUND

from . import reference as ref


def safety_factor(r, b, i_p):
    a = r / 3
    q = (((a * 5) * a) * b) / (r * i_p)
    return q + q


def check_scan(points, n):
    assert type(points) is list
    assert len(points) == n  # about half the attempts pass, so 10 n attempts all but never run out
    for d in points:
        r, b, i_p = d["R"], d["B"], d["Ip"]
        assert 2.0 <= r < 9.0 and 4.0 <= b < 12.0 and 5.0 <= i_p < 25.0
        assert safety_factor(r, b, i_p) >= 3.0
        want = ref.evaluate_design(r, b, i_p, 45.0, 0.4, 21.0)
        assert list(d) == ref.KEYS
        assert all(ref.same(d[k], want[k]) for k in ref.KEYS), d


def test_scan_invariants(rz):
    points = rz.py_run_design_scan(20000)
    check_scan(points, 20000)
    # Draws are uniform over the box before the safety-factor cut: the sample spans it.
    for key, lo, hi in [("R", 2.0, 9.0), ("B", 4.0, 12.0), ("Ip", 5.0, 25.0)]:
        values = [d[key] for d in points]
        assert min(values) < lo + 0.01 * (hi - lo) and max(values) > hi - 0.01 * (hi - lo)
    assert any(d["Constraint_OK"] for d in points) and not all(d["Constraint_OK"] for d in points)
    # The thread's stream runs on: the next scan draws other points.
    assert rz.py_run_design_scan(3)[0]["R"] not in {d["R"] for d in points}


def test_empty_scan(rz):
    assert rz.py_run_design_scan(0) == []


def test_scans_on_several_threads(rz):
    results = {}

    def scan(k):
        results[k] = rz.py_run_design_scan(500)

    threads = [threading.Thread(target=scan, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for points in results.values():
        check_scan(points, 500)
    # Each thread has its own generator, keyed by the operating system.
    assert len({points[0]["R"] for points in results.values()}) == 4


# 2**40 points fit a vector's size but no machine's memory (over 100 TB).
@pytest.mark.parametrize("n", [2**40, 2**62, 2**64 - 1])
def test_scan_too_large_to_hold_is_a_memory_error(rz, n):
    text = f"^a design scan of {n} samples cannot be held in memory$"
    with pytest.raises(MemoryError, match=text):
        rz.py_run_design_scan(n)


# Runs long enough to be interrupted half a second in (a second or more), each holding a GiB or
# a quarter of the memory bound where that is less: a point of a design scan takes about a
# kilobyte as a dict of floats, a row of a radius scan some 350 bytes as a tuple. An address-space
# limit turns a scan that would not stop into a MemoryError instead of a machine out of memory.
SCAN_BYTES = min(2**30, MEMORY_BOUND // 4)
CASES = {
    "design scan": ("rz.py_run_design_scan(N)", SCAN_BYTES // 1100,
                    "len(rz.py_run_design_scan(3)) == 3"),
    "radius scan": ("rz.PyPlantModel().scan_radius(2.0, 9.0, N)", SCAN_BYTES // 350,
                    "len(rz.PyPlantModel().scan_radius(2.0, 9.0, 3)) == 3"),
}


@pytest.mark.skipif(os.environ.get("ROZUDE_SANITIZE") == "1",
                    reason="the address-space limit does not fit the sanitizer's shadow memory")
@pytest.mark.parametrize("case", CASES)
def test_sigint_stops_a_scan(case):
    call, n, after = CASES[case]
    setup = f"""
        import resource
        resource.setrlimit(resource.RLIMIT_AS, (6 * 2**30, 6 * 2**30))
        N = {n}
    """
    assert interrupt_child(setup, call, f"assert {after}") == INTERRUPTED_AND_USABLE
