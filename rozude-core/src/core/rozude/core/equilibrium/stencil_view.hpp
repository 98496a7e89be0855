// The stencil view of the equilibrium's grid: what the toroidal sweeps and the multigrid read of
// it, with one radius row standing for the mesh when every row repeats it.
#pragma once

#include "rozude/base/grid.hpp"
#include "rozude/math/stencil_grid.hpp"

namespace rozude::core {

// The stencil view of a grid (an empty Z axis gives a Z extent of 0). When rr has shape (nz, nr)
// and every row of it is bitwise the first, the view reads the first row for all rows, so that
// per-column weights are formed once per sweep instead of once per node (same values).
math::StencilGrid stencil_of(const Grid& grid);

}  // namespace rozude::core
