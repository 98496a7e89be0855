// The two-axis gradient of a grid field, as NumPy's gradient with uniform spacings.
// A pure kernel: no state, no error values.
#pragma once

#include <vector>

#include "rozude/math/stencil_grid.hpp"

namespace rozude::math {

// Derivatives along the rows (Z) and along the columns (R): central differences inside,
// one-sided at the edges, as NumPy's gradient with uniform spacings. Needs 2 x 2 at least.
struct Gradient2D {
    std::vector<double> d_dz;
    std::vector<double> d_dr;
};
Gradient2D gradient_2d(ConstField field, double dr, double dz);

}  // namespace rozude::math
