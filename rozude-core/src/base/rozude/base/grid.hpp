// Grid: the evenly spaced R-Z grid of the poloidal plane, with its axes, coordinate meshes of
// shape (nz, nr) stored row-major (row = Z index, column = R index) and spacings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace rozude {

struct Grid {
    std::vector<double> r;   // nr values
    std::vector<double> z;   // nz values
    std::vector<double> rr;  // (nz, nr): rr[i * nr + j] = r[j]
    std::vector<double> zz;  // (nz, nr): zz[i * nr + j] = z[i]
    std::uint64_t nr = 0;
    std::uint64_t nz = 0;
    double dr = 0.0;
    double dz = 0.0;
};

// Number of doubles of an (nz, nr) array, or throws std::bad_alloc when its byte size does not
// fit in the address space.
std::size_t mesh_size(std::uint64_t nr, std::uint64_t nz);

// Bytes of the two axes and `meshes` (nz, nr) arrays of doubles of an nr x nz grid; sizes beyond
// 64 bits count as the largest.
std::uint64_t grid_bytes(std::uint64_t nr, std::uint64_t nz, std::uint64_t meshes);

// "an R-Z grid of {nr} x {nz} points ({bytes} bytes) cannot be held in memory": the refusal of the
// arrays that a grid's user would hold.
std::string grid_refusal(std::uint64_t nr, std::uint64_t nz, std::uint64_t bytes);

// Throws AllocationFailure "an R-Z grid of {nr} x {nz} points ({bytes} bytes) cannot be held in
// memory" unless grid_bytes(nr, nz, meshes) fit in the memory bound. Each user of a grid names the
// meshes it holds at once: every one of them may fit where all of them together do not, and
// filling them would then end the process instead of raising MemoryError.
void refuse_unless_grid_held(std::uint64_t nr, std::uint64_t nz, std::uint64_t meshes);

// For a user that builds the grid (build_grid charges its axes and two meshes) and holds `meshes`
// more (nz, nr) arrays beside it: the whole is checked first, refused with the text above for
// 2 + `meshes` meshes, and then only the user's own meshes are charged, so that every array is
// counted once.
void charge_meshes_beside_grid(std::uint64_t nr, std::uint64_t nz, std::uint64_t meshes);

// Builds the grid; validates nothing (reversed or non-finite extents propagate into the axes).
// Axis values are computed per index, j * step + min, so the last value may differ from max in
// the last bits. A grid whose axes and two meshes cannot be held in memory is refused before
// anything is allocated (refuse_unless_grid_held).
Grid build_grid(std::uint64_t nr, std::uint64_t nz, double r_min, double r_max, double z_min,
                double z_max);

}  // namespace rozude
