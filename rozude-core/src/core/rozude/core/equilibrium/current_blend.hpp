// Blend of a particle current into the fluid current density of the equilibrium, renormalised
// to the target plasma current.
#pragma once

#include <vector>

#include "rozude/base/error.hpp"
#include "rozude/base/grid.hpp"

namespace rozude::core {

// particle * w + fluid * (1 - w), renormalised to i_target (PhysicsViolation).
Result<std::vector<double>> blend_particle_current(const std::vector<double>& fluid_j_phi,
                                                   const std::vector<double>& particle_j_phi,
                                                   const Grid& grid, double i_target,
                                                   double particle_coupling);

}  // namespace rozude::core
