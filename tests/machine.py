"""What the machine holds: the physical memory that the module compares sizes from arguments with
(sizes that fit it one array at a time but not all together must still be refused)."""
import os

PHYSICAL_MEMORY = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")


def side_of(fraction):
    """The side n of an n x n grid of doubles that takes `fraction` of physical memory."""
    return int((fraction * PHYSICAL_MEMORY / 8) ** 0.5)


def grid_text(nr, nz, meshes):
    """The refusal of an R-Z grid that holds `meshes` (nz, nr) arrays besides its two axes."""
    size = (meshes * nr * nz + nr + nz) * 8
    return f"an R-Z grid of {nr} x {nz} points ({size} bytes) cannot be held in memory"
