// Deuterium-tritium power balance on the flux of the last successful equilibrium solve:
// fixed parabolic profiles over the normalised flux, integrated over the plasma volume.
#include "rozude/core/equilibrium/thermodynamics.hpp"

#include <algorithm>
#include <cmath>

#include "rozude/base/constants.hpp"
#include "rozude/base/format.hpp"
#include "rozude/core/equilibrium/solve.hpp"

namespace rozude::core {

namespace {

// The model plasma: parabolic profiles over the normalised flux x, with density
// n = sqrt(1 - x^2) n_peak and temperature T = (1 - x^2) T_peak.
constexpr double kPeakDensityPerM3 = 1e20;
constexpr double kPeakTemperatureKev = 20.0;
// D-T reactivity <sigma v> = C T^(-2/3) exp(-E / T^(1/3)) [m^3/s], T in keV.
constexpr double kReactivityScaleM3PerS = 3.68e-18;
constexpr double kReactivityExponentKev = 19.94;
// Joules per keV as this model fixes it, rounded to four digits, for the thermal energy 3 n T.
// It stays apart from constants::kJoulePerKev (1.602176634e-16): the model's powers and Q are
// defined with the rounded value.
constexpr double kModelJoulePerKev = 1.602e-16;
// Energy released by one D-T reaction: 17.6 MeV at the model's rounded 1.602e-13 J/MeV.
constexpr double kDtReactionEnergyJ = 2.81952e-12;
// The alpha particle carries 3.5 of the 17.6 MeV, about a fifth.
constexpr double kAlphaPowerFraction = 0.2;
// Energy confinement time of the power balance.
constexpr double kConfinementTimeS = 3.0;

}  // namespace

std::string thermodynamics_result_repr(const ThermodynamicsResult& result) {
    return "ThermodynamicsResult(Q=" + format_fixed(result.q_factor, 2) +
           ", P_rozude=" + format_fixed(result.p_rozude_mw, 1) + " MW)";
}

Result<ThermodynamicsResult> calculate_thermodynamics(const RozudeKernel& kernel, double p_aux_mw) {
    if (!std::isfinite(p_aux_mw) || p_aux_mw < 0.0) {
        return config_error("ignition p_aux_mw must be finite and >= 0");
    }
    if (!flux_normalisation_current(kernel)) {
        return config_error(
            "ignition requires a successful solve_equilibrium: the last solve failed after "
            "changing the flux");
    }
    const double gap = kernel.psi_boundary - kernel.psi_axis;
    if (!std::isfinite(gap) || std::fabs(gap) < 1e-9) {
        return config_error("ignition flux normalization denominator must be finite and non-zero");
    }
    const Grid& grid = kernel.grid;
    const double vol = ((grid.dz * grid.dr) * 2.0) * constants::kPi;
    const double a = 2.0 / 3.0;
    const double b = 1.0 / 3.0;
    double w_joule = 0.0;
    double p_watt = 0.0;
    double peak = 0.0;
    const std::size_t cells = std::min(kernel.psi.size(), grid.rr.size());
    for (std::size_t n = 0; n < cells; ++n) {
        const double x = (kernel.psi[n] - kernel.psi_axis) / gap;
        if (!(x >= 0.0 && x < 1.0)) continue;
        const double s = std::max(1.0 - x * x, 0.0);
        const double density = std::sqrt(s) * kPeakDensityPerM3;
        const double t_kev = s * kPeakTemperatureKev;
        const double sigma_v = std::exp(-kReactivityExponentKev / std::pow(t_kev, b)) *
                               (kReactivityScaleM3PerS / std::pow(t_kev, a));
        peak = std::max(t_kev, peak);
        const double dv = grid.rr[n] * vol;
        // Equal deuterium and tritium densities, n/2 each.
        w_joule += dv * ((t_kev * (3.0 * density)) * kModelJoulePerKev);
        p_watt += dv * ((sigma_v * ((0.5 * density) * (0.5 * density))) * kDtReactionEnergyJ);
    }
    ThermodynamicsResult out;
    out.p_rozude_mw = p_watt / 1e6;
    out.w_thermal_mj = w_joule / 1e6;
    out.p_loss_mw = out.w_thermal_mj / kConfinementTimeS;
    out.p_alpha_mw = kAlphaPowerFraction * out.p_rozude_mw;
    out.q_factor = p_aux_mw > 1e-9 ? out.p_rozude_mw / p_aux_mw : 0.0;
    out.p_aux_mw = p_aux_mw;
    out.net_mw = (p_aux_mw + out.p_alpha_mw) - out.p_loss_mw;
    out.t_peak_kev = peak;
    return out;
}

}  // namespace rozude::core
