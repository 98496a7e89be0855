// The toroidal current density at one plasma node from its normalised flux: the pressure term
// R p' and the field term FF'/(mu0 R) of the linear or of the pedestal profiles.
#pragma once

#include <cmath>

#include "rozude/core/config/reactor_config.hpp"
#include "rozude/core/profiles/pedestal.hpp"

namespace rozude::core {

// Current at one plasma node, or the reason it could not be formed.
struct NodeCurrent {
    double value;
    const char* failure;  // nullptr on success, else the message after the prefix
};

// Both profiles 1 - psi_norm: J = (R p' + FF'/(mu0 R)) / 2 at radius r with 1/(R mu0) given.
inline NodeCurrent linear_density(double r, double inverse_r_mu0, double v) {
    const double a = (1.0 - v) * r;
    const double b = inverse_r_mu0 * (1.0 - v);
    if (!std::isfinite(a) || !std::isfinite(b)) return {0.0, "non-finite current components"};
    return {a * 0.5 + b * 0.5, nullptr};
}

// The pedestal profiles: params_p shapes p', params_ff shapes FF' (both records must outlive the
// returned density).
inline auto pedestal_density(const PedestalParams& params_p, const PedestalParams& params_ff) {
    return [&params_p, &params_ff](double r, double inverse_r_mu0, double v) -> NodeCurrent {
        const double f_p = pedestal_profile(v, params_p);
        const double f_ff = pedestal_profile(v, params_ff);
        if (!std::isfinite(f_p) || !std::isfinite(f_ff)) {
            return {0.0, "non-finite profile values"};
        }
        const double a = r * f_p;
        const double b = inverse_r_mu0 * f_ff;  // (1/(mu0 R)) f_ff
        if (!std::isfinite(a) || !std::isfinite(b)) {
            return {0.0, "non-finite current components"};
        }
        return {0.5 * a + 0.5 * b, nullptr};
    };
}

}  // namespace rozude::core
