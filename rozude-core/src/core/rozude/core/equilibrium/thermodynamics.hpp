// Deuterium-tritium power balance on the flux of the last successful equilibrium solve:
// fixed parabolic profiles over the normalised flux, integrated over the plasma volume.
#pragma once

#include <string>

#include "rozude/base/error.hpp"
#include "rozude/core/equilibrium/kernel.hpp"

namespace rozude::core {

struct ThermodynamicsResult {
    double p_rozude_mw = 0.0;  // fusion power
    double p_alpha_mw = 0.0;
    double p_loss_mw = 0.0;
    double p_aux_mw = 0.0;
    double net_mw = 0.0;
    double q_factor = 0.0;
    double t_peak_kev = 0.0;
    double w_thermal_mj = 0.0;
};

// "ThermodynamicsResult(Q=10.00, P_rozude=500.0 MW)".
std::string thermodynamics_result_repr(const ThermodynamicsResult& result);

// ConfigError for a negative or non-finite p_aux_mw, for a flux left by a failed solve, and
// for an axis-to-boundary flux gap that is not finite or below 1e-9 (an unsolved kernel).
Result<ThermodynamicsResult> calculate_thermodynamics(const RozudeKernel& kernel, double p_aux_mw);

}  // namespace rozude::core
