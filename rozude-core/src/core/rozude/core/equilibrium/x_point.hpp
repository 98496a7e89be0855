// X-point of a flux map: the node of weakest poloidal-flux gradient in the lower part of the
// grid, with the rows of that search region formed once per grid.
#pragma once

#include <vector>

#include "rozude/base/error.hpp"
#include "rozude/base/grid.hpp"
#include "rozude/core/equilibrium/grid_field.hpp"
#include "rozude/math/stencil_grid.hpp"

namespace rozude::core {

// The node of weakest flux gradient among those with Z < z_min / 2 (first strict minimum).
struct XPoint {
    double r = 0.0;
    double z = 0.0;
    double psi = 0.0;
    std::size_t row = 0;  // the node: (row, column) of the grid
    std::size_t column = 0;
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
// `hint`, a node of the grid such as the x-point of the flux one iteration before, only makes the
// search faster: the squared gradient magnitude there bounds the smallest one from above, and the
// rows and nodes that the bound rules out need no closer look.
Result<XPoint> find_x_point(const GridField& psi, double z_min, const XPointRegion& region,
                            const XPoint* hint = nullptr);

// The same on a flux of the grid stored in a split layout, finite or not as `finite` says.
Result<XPoint> find_x_point(const double* psi, const math::SplitLayout& layout, bool finite,
                            const Grid& grid, double z_min, const XPointRegion& region,
                            const XPoint* hint = nullptr);

}  // namespace rozude::core
