// Poloidal magnetic field of a flux map: B_R = -(1/R) dpsi/dZ and B_Z = (1/R) dpsi/dR from the
// central (edge: one-sided) differences of the flux.
#pragma once

#include <vector>

#include "rozude/base/error.hpp"
#include "rozude/base/grid.hpp"
#include "rozude/core/equilibrium/grid_field.hpp"

namespace rozude::core {

// B_R = -(1/R) dpsi/dZ, B_Z = (1/R) dpsi/dR, with R floored at 1e-6 inside the factor.
struct PoloidalField {
    std::vector<double> b_r;
    std::vector<double> b_z;
};
Result<PoloidalField> compute_b_field(const std::vector<double>& psi, const Grid& grid);

// The same on a flux bound to its grid: the same tests, texts and values, the field standing for
// the shape test and the finiteness scan of psi.
Result<PoloidalField> compute_b_field(const GridField& psi);

}  // namespace rozude::core
