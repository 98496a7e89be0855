"""The spectral grid that PyHallMHD and PyDriftWave share: a model that cannot be held in memory is
refused with MemoryError naming its grid and the bytes the model would take, before anything is
allocated; the bytes named are what a model of that size takes at its peak."""
import os

import pytest

from child_process import run_child

# A sanitizer's shadow memory inflates what a process holds, so the comparison of the bytes named with
# the memory taken is for the plain builds.
SANITIZED = os.environ.get("ROZUDE_SANITIZE") == "1"

MOST = 2**64 - 1
# The bytes of a model of 10**6 x 10**6 points: per point its n x n arrays, plus the transforms'
# half spectra of n x (n / 2 + 1) values.
BYTES_AT_A_MILLION = {"PyHallMHD": 312_000_032_000_000, "PyDriftWave": 328_000_032_000_000}


@pytest.mark.parametrize("model", BYTES_AT_A_MILLION)
@pytest.mark.parametrize("n", [10**6, 2**32, 2**64 - 1])
def test_grid_beyond_memory_is_refused(rz, model, n):
    # 10**6: hundreds of terabytes; 2**32 and up: n * n overflows 64 bits and the bytes saturate.
    with pytest.raises(MemoryError) as info:
        getattr(rz, model)(n=n, seed=1)
    named = BYTES_AT_A_MILLION[model] if n == 10**6 else MOST
    assert str(info.value) == (
        f"a spectral grid of {n} x {n} points ({named} bytes) cannot be held in memory")


# Runs in a child whose large allocations are each mapped on their own and returned when freed (the
# allocator's tunable) and counted in small pages (no transparent huge pages), so that the growth
# of its peak resident memory is what the constructor held at once.
PEAK = r"""
import ctypes, re, sys
ctypes.CDLL(None).prctl(41, 1, 0, 0, 0)  # PR_SET_THP_DISABLE
import vorn_rozude_native as rz

model, n = getattr(rz, sys.argv[1]), int(sys.argv[2])


def peak():
    return int(re.search(r"VmHWM:\s+(\d+) kB", open("/proc/self/status").read()).group(1)) * 1024


try:
    model(n=10**6, seed=1)
except MemoryError as exc:
    named = int(re.search(r"\((\d+) bytes\)", str(exc)).group(1))
before = peak()
made = model(n=n, seed=1)
print(peak() - before, named)
"""


@pytest.mark.skipif(SANITIZED, reason="shadow memory inflates the memory taken")
@pytest.mark.parametrize("model", BYTES_AT_A_MILLION)
def test_bytes_named_are_what_a_model_takes(model):
    # The bytes grow as n^2 (the half-spectrum term's + 1 is negligible at both sizes): those named
    # at 10**6, scaled to n = 1024, against the constructor's peak; a few megabytes of the transform
    # planner besides.
    n = 1024
    grown, named = map(int, run_child(PEAK, model, n,
                                      env={"GLIBC_TUNABLES": "glibc.malloc.mmap_threshold=65536"}))
    assert 0.995 < grown / (named * n * n / 10**12) < 1.03
