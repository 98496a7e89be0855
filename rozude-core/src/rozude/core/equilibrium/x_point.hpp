// X-point of a flux map: the node of weakest poloidal-flux gradient in the lower part of the
// grid, with the rows of that search region formed once per grid.
#pragma once

#include <vector>

#include "rozude/base/error.hpp"
#include "rozude/base/grid.hpp"
#include "rozude/core/equilibrium/grid_field.hpp"

namespace rozude::core {

// The node of weakest flux gradient among those with Z < z_min / 2 (first strict minimum).
struct XPoint {
    double r = 0.0;
    double z = 0.0;
    double psi = 0.0;
};
Result<XPoint> find_x_point(const std::vector<double>& psi, const Grid& grid, double z_min);

// The rows of the x-point search region: for each row whether all, none or some of its nodes
// have Z < z_min / 2. Formed once for a grid; a mesh zz without shape (nz, nr) gives none.
struct XPointRegion {
    static constexpr unsigned char kNone = 0;
    static constexpr unsigned char kAll = 1;
    static constexpr unsigned char kSome = 2;
    std::vector<unsigned char> rows;
};
XPointRegion x_point_region(const Grid& grid, double z_min);

// find_x_point on a flux bound to its grid, with the region of x_point_region(grid, z_min): the
// same tests, texts and result, the field standing for the shape test and the finiteness scan.
Result<XPoint> find_x_point(const GridField& psi, double z_min, const XPointRegion& region);

}  // namespace rozude::core
