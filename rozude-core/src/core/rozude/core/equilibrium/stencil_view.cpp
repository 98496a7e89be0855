// The stencil view of the equilibrium's grid: what the toroidal sweeps and the multigrid read of
// it, with one radius row standing for the mesh when every row repeats it.
#include "rozude/core/equilibrium/stencil_view.hpp"

#include "rozude/base/grid_checks.hpp"

namespace rozude::core {

math::StencilGrid stencil_of(const Grid& grid) {
    math::StencilGrid view;
    view.nz = grid.nz;
    view.nr = grid.nr;
    view.dr = grid.dr;
    view.dz = grid.dz;
    view.rr = grid.rr.data();
    view.rr_row_stride = rows_repeat_first(grid.rr, grid.nz, grid.nr) ? 0 : grid.nr;
    // Only the multigrid's coarse levels read the Z extent; an empty axis has none to read.
    view.z_first = grid.z.empty() ? 0.0 : grid.z.front();
    view.z_last = grid.z.empty() ? 0.0 : grid.z.back();
    return view;
}

}  // namespace rozude::core
