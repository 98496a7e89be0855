// Red-black SOR sweep and maximum residual of the toroidal Grad-Shafranov operator, and the
// two-axis gradient of a grid field. Pure kernels: no state, no error values.
#pragma once

#include <vector>

#include "stencil_grid.hpp"

namespace rozude::math {

// One red-black over-relaxation sweep of L psi = rhs with
// L psi = d2psi/dR2 - (1/R) dpsi/dR + d2psi/dZ2 (five points, R from the node itself).
// Interior nodes only; the border is Dirichlet data and never written. psi, rhs and the radius
// mesh must cover grid.nz x grid.nr. omega outside [1, 2) (or non-finite) breaks the contract
// and throws std::logic_error before anything is touched.
void sor_red_black_sweep(Field psi, ConstField rhs, const StencilGrid& grid, double omega);

// Largest |L psi - rhs| over the interior nodes; 0 without interior. A NaN node value is
// passed over by the maximum.
double gs_residual_max(ConstField psi, ConstField rhs, const StencilGrid& grid);

// Derivatives along the rows (Z) and along the columns (R): central differences inside,
// one-sided at the edges, as NumPy's gradient with uniform spacings. Needs 2 x 2 at least.
struct Gradient2D {
    std::vector<double> d_dz;
    std::vector<double> d_dr;
};
Gradient2D gradient_2d(ConstField field, double dr, double dz);

}  // namespace rozude::math
