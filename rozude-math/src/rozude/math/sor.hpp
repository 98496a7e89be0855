// Red-black SOR sweep and maximum residual of the toroidal Grad-Shafranov operator, and the
// two-axis gradient of a grid field. Pure kernels: no state, no error values.
#pragma once

#include <vector>

#include "rozude/math/lanes.hpp"
#include "rozude/math/stencil_grid.hpp"

namespace rozude::math {

// One colour of a red-black sweep over the interior: every node (i, j) with (i + j) % 2 ==
// parity, row by row, becomes update(centre, left, right, up, down, source, outer, inner), with
// left/right the neighbours at columns j - 1 / j + 1, up/down those at rows i - 1 / i + 1 and
// outer/inner the radial weights of column j + 1 / j - 1. The nodes of one colour read only
// nodes of the other, so four of them at a time give the values of the node-by-node pass;
// `update` is called with doubles or with Lanes and must do the same operations on both.
template <class Update>
[[gnu::always_inline]] inline void red_black_colour(Field psi, ConstField rhs,
                                                    RadialWeights& weights, std::size_t parity,
                                                    Update update) {
    const std::size_t nz = psi.rows;
    const std::size_t nr = psi.cols;
    for (std::size_t i = 1; i + 1 < nz; ++i) {
        const double* up = psi.row(i - 1);
        double* mid = psi.row(i);
        const double* down = psi.row(i + 1);
        const double* source = rhs.row(i);
        const double* outer = nullptr;
        const double* inner = nullptr;
        weights.row(i, outer, inner);
        std::size_t j = 1 + ((i + 1 + parity) & 1);
        // Nodes j, j + 2, j + 4 and j + 6, reading columns j - 1 to j + 7.
        for (; j + 8 <= nr; j += 8) {
            auto even = [&](const double* p) { return even_of(load_lanes(p), load_lanes(p + 4)); };
            const Lanes first = load_lanes(mid + j);
            const Lanes second = load_lanes(mid + j + 4);
            const Lanes result = update(even_of(first, second), even(mid + j - 1),
                                        odd_of(first, second), even(up + j), even(down + j),
                                        even(source + j), even(outer + j), even(inner + j));
            // Single stores: a wide store over the other colour would make the next group's
            // overlapping load wait for it.
            mid[j] = result[0];
            mid[j + 4] = result[1];
            mid[j + 2] = result[2];
            mid[j + 6] = result[3];
        }
        for (; j + 1 < nr; j += 2) {
            mid[j] = update(mid[j], mid[j - 1], mid[j + 1], up[j], down[j], source[j], outer[j],
                            inner[j]);
        }
    }
}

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
