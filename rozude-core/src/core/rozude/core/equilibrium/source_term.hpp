// Source term of the Grad-Shafranov equation L psi = rhs from the toroidal current density:
// rhs = (R (-mu0)) J node by node.
#pragma once

#include <vector>

#include "rozude/base/grid.hpp"

namespace rozude::core {

// rhs = (R (-mu0)) J node by node, multiplied in that order (rhs sized as J, grid.rr at least
// as large).
void fill_source_term(std::vector<double>& rhs, const std::vector<double>& j_phi, const Grid& grid,
                      double mu0);

}  // namespace rozude::core
