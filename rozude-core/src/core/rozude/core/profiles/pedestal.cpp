// Pedestal profile shape over the normalised flux and the validity test of its parameters.
// Shared by the profile-mode source update and the inverse reconstruction's forward model.
#include "rozude/core/profiles/pedestal.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "rozude/base/format.hpp"

namespace rozude::core {

double pedestal_profile(double x, const PedestalParams& params) {
    const double w = std::max(std::fabs(params.ped_width), 1e-8);
    const double t = std::tanh((params.ped_top - x) / w);
    const double h = params.ped_height * 0.5;
    const double edge = (t + 1.0) * h;
    const double r = x / std::max(std::fabs(params.ped_top), 1e-8);
    const double core = std::max(1.0 - r * r, 0.0) * params.core_alpha;
    return edge + core;
}

Result<void> check_pedestal_params(const PedestalParams& params, std::string_view name) {
    const std::string label(name);
    if (!std::isfinite(params.ped_top) || !(params.ped_top > 0.0)) {
        return config_error(label + ".ped_top must be finite and > 0, got " +
                            format_float(params.ped_top));
    }
    if (!std::isfinite(params.ped_width) || !(params.ped_width > 0.0)) {
        return config_error(label + ".ped_width must be finite and > 0, got " +
                            format_float(params.ped_width));
    }
    if (!std::isfinite(params.ped_height) || !std::isfinite(params.core_alpha)) {
        return config_error(label + ".ped_height/core_alpha must be finite");
    }
    return {};
}

}  // namespace rozude::core
