// The Sugama-type collision operator of the gyrokinetic right-hand side, one (kx, ky, theta) block
// at a time; the Krook-type operator is a factor per (kx, ky) in the tables.
#pragma once

#include "rozude/physics/gk_nonlinear/layout.hpp"
#include "rozude/physics/gk_nonlinear/tables.hpp"

namespace rozude::physics::gk {

// C of one (kx, ky, theta) block: the test-particle diffusion in v_par, then the correction that
// removes its density, parallel momentum and energy moments.
void sugama_block(const NonlinearGkSolver& s, const RhsTables& tb, const Dims& d, const Complex* f,
                  Complex* c);

}  // namespace rozude::physics::gk
