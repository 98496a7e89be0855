// Toroidal current density rebuilt from the flux inside the equilibrium iteration (linear or
// pedestal profiles, renormalised to the target current) and the particle-current blend.
#pragma once

#include <vector>

#include "config.hpp"
#include "error.hpp"
#include "grid.hpp"

namespace rozude::core {

// Input tests shared by both source updates (ConfigError).
Result<void> check_source_inputs(const std::vector<double>& psi, const Grid& grid, double psi_axis,
                                 double psi_boundary, double mu0, double i_target);

// J = (R p' + FF'/(mu0 R)) / 2 with both profiles 1 - psi_norm inside 0 <= psi_norm < 1,
// scaled to the total current i_target.
Result<std::vector<double>> update_source(const std::vector<double>& psi, const Grid& grid,
                                          double psi_axis, double psi_boundary, double mu0,
                                          double i_target);

// As update_source with pedestal profiles: params_p shapes p', params_ff shapes FF'.
Result<std::vector<double>> update_source_from_profiles(const std::vector<double>& psi,
                                                        const Grid& grid, double psi_axis,
                                                        double psi_boundary, double mu0,
                                                        double i_target,
                                                        const PedestalParams& params_p,
                                                        const PedestalParams& params_ff);

// The errors the solve returns when a profile record is absent in profile mode.
RozudeError require_params_p();
RozudeError require_params_ff();

// particle * w + fluid * (1 - w), renormalised to i_target (PhysicsViolation).
Result<std::vector<double>> blend_particle_current(const std::vector<double>& fluid_j_phi,
                                                   const std::vector<double>& particle_j_phi,
                                                   const Grid& grid, double i_target,
                                                   double particle_coupling);

}  // namespace rozude::core
