// The last stage of an FRC solve: the rigid-rotor closure's profiles and every diagnostic of the
// equilibrium (residuals of its defining relations, field null, integrals, labels).
#pragma once

#include <vector>

#include "rozude/base/error.hpp"
#include "rozude/base/interrupt.hpp"
#include "rozude/frc/records.hpp"

namespace rozude::frc {

// The profiles of the no-rotation sheet (p weighted by the Boltzmann factor when rotating), all
// of the grid's length; the record takes over rho, psi, B_z and p.
struct SheetProfiles {
    std::vector<double> rho;
    std::vector<double> psi;
    std::vector<double> B_z;
    std::vector<double> J_theta;
    std::vector<double> p;
    std::vector<double> dBz_dr_analytic;
};

// Completes the equilibrium from the sheet's profiles. Nothing is iterated; the only failure on
// the solver's road is a flux span across the separatrix not above `tolerance`. `stop` is polled
// between the passes over the grid (Interrupted).
Result<FrcEquilibrium> solve_rotating_rigid_rotor(const FrcInputs& inputs, SheetProfiles sheet,
                                                  double tolerance, double residual, double delta,
                                                  Interrupt& stop = Interrupt::never());

}  // namespace rozude::frc
