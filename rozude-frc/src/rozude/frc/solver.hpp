// The FRC equilibrium solver: validation, the analytic rigid-rotor current sheet without rotation,
// the rotating closure's Boltzmann weighting of the pressure, then the diagnostics stage.
#pragma once

#include <vector>

#include "rozude/base/error.hpp"
#include "rozude/base/interrupt.hpp"
#include "rozude/frc/profiles.hpp"
#include "rozude/frc/records.hpp"

namespace rozude::frc {

// The ratio m_i omega^2 r^2 / (2 (T_i + T_e)) at the last radius above which the rigid-rotor
// closure is refused (exactly this value passes).
inline constexpr double kRotationValidityCap = 300.0;

// Solves the equilibrium on the grid `rho`, which becomes the record's grid. The call rotates
// when tolerance < |theta_dot|. Every failure is one fixed text; a grid valid but too long for
// the other profiles to be held is refused (AllocationFailure, equilibrium_refusal) before any is
// built, and each is charged to the call as it is allocated. `stop` is polled block by block
// (Interrupted).
Result<FrcEquilibrium> solve_frc_equilibrium(const FrcInputs& inputs, std::vector<double> rho,
                                             double tolerance,
                                             Interrupt& stop = Interrupt::never());

}  // namespace rozude::frc
