// The kernel's red-black SOR sweep of the toroidal Grad-Shafranov operator (R floored at 1e-10):
// its point update, written once for doubles and lanes, and the sweep that drives it.
#include "rozude/core/equilibrium/kernel_sor.hpp"

#include "rozude/base/grid_checks.hpp"
#include "rozude/core/equilibrium/stencil_view.hpp"
#include "rozude/math/lanes.hpp"
#include "rozude/math/sor.hpp"

namespace rozude::core {

ROZUDE_LANE_KERNEL void kernel_sor_sweep(math::Field psi, math::ConstField rhs,
                                         const math::StencilGrid& view, double omega) {
    if (psi.rows < 3 || psi.cols < 3) return;
    // F - M for the neighbour at larger R, F + M for the one at smaller R, R floored at 1e-10.
    math::RadialWeights weights(view, 1.0 / (view.dr * view.dr), 1e-10);
    const KernelSorUpdate update(view, omega);
    // First pass: i + j even; second pass: i + j odd.
    math::red_black_colour(psi, rhs, weights, 0, update);
    math::red_black_colour(psi, rhs, weights, 1, update);
}

void kernel_sor_sweep(std::vector<double>& psi, const std::vector<double>& rhs, const Grid& grid,
                      double omega) {
    if (grid.nz < 3 || grid.nr < 3) return;
    if (!has_shape(psi, grid.nz, grid.nr) || !has_shape(rhs, grid.nz, grid.nr) ||
        !has_shape(grid.rr, grid.nz, grid.nr)) {
        return;  // arrays that do not match the grid are not swept
    }
    kernel_sor_sweep(math::field_of(psi, grid.nz, grid.nr), math::field_of(rhs, grid.nz, grid.nr),
                     stencil_of(grid), omega);
}

}  // namespace rozude::core
