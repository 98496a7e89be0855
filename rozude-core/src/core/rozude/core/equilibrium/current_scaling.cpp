// Scaling of a toroidal current density to the target plasma current: the total current, the
// scale or the zeroing of a negligible map, applied at once or handed over to be applied later.
#include "rozude/core/equilibrium/current_scaling.hpp"

#include <cmath>

#include "rozude/math/lanes.hpp"

namespace rozude::core {

double total_current(const std::vector<double>& j_phi, const Grid& grid) {
    double sum = 0.0;
    for (const double v : j_phi) sum = sum + v;
    return (sum * grid.dr) * grid.dz;
}

Result<CurrentScaling> scaling_to_target(double sum, const Grid& grid, double i_target,
                                         const std::string& prefix) {
    const double total = (sum * grid.dr) * grid.dz;
    if (!std::isfinite(total)) return config_error(prefix + " current integral became non-finite");
    CurrentScaling scaling;
    scaling.active = true;
    scaling.scaled_map = std::fabs(total) > kNegligible;
    if (scaling.scaled_map) {
        scaling.scale = i_target / total;
        if (!std::isfinite(scaling.scale)) {
            return config_error(prefix + " renormalization scale became non-finite");
        }
    }
    return scaling;
}

ROZUDE_LANE_KERNEL Result<void> renormalise(std::vector<double>& j_phi, double sum,
                                            const Grid& grid, double i_target,
                                            const std::string& prefix) {
    const Result<CurrentScaling> scaling = scaling_to_target(sum, grid, i_target, prefix);
    if (!scaling) return scaling.failure();
    if (!scaling->scaled_map) {
        for (double& v : j_phi) v = 0.0;
        return {};
    }
    const double scale = scaling->scale;
    // v * 0 is 0 for a finite product and NaN otherwise: the test of the scaled map rides
    // along with the scaling.
    math::Lanes non_finite = math::splat(0.0);
    const std::size_t n = j_phi.size();
    double* values = j_phi.data();
    std::size_t k = 0;
    for (; k + math::kLanes <= n; k += math::kLanes) {
        const math::Lanes scaled = math::load_lanes(values + k) * scale;
        math::store_lanes(values + k, scaled);
        non_finite += scaled * 0.0;
    }
    for (; k < n; ++k) {
        values[k] *= scale;
        non_finite[0] += values[k] * 0.0;
    }
    if (!math::all_zero(non_finite)) {
        return config_error(prefix + " output contains non-finite values");
    }
    return {};
}

void apply_scaling(std::vector<double>& j_phi, const CurrentScaling& scaling) {
    if (!scaling.active) return;
    for (double& v : j_phi) v = scaling.scaled_map ? v * scaling.scale : 0.0;
}

}  // namespace rozude::core
