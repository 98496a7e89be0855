"""The spectral grid that PyHallMHD and PyDriftWave share: a grid that cannot be held in memory is
refused with MemoryError naming its size, before anything is allocated."""
import pytest


@pytest.mark.parametrize("model", ["PyHallMHD", "PyDriftWave"])
@pytest.mark.parametrize("n", [10**6, 2**32, 2**64 - 1])
def test_grid_beyond_memory_is_refused(rz, model, n):
    # 10**6: 10**12 points of 16 bytes, more than any memory; 2**32 and up: n * n overflows.
    with pytest.raises(MemoryError) as info:
        getattr(rz, model)(n=n, seed=1)
    assert str(info.value) == f"a spectral grid of {n} x {n} points cannot be held in memory"
