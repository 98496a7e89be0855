// Scaling of a toroidal current density to the target plasma current: the total current, the
// scale or the zeroing of a negligible map, applied at once or handed over to be applied later.
#pragma once

#include <string>
#include <vector>

#include "rozude/base/error.hpp"
#include "rozude/base/grid.hpp"

namespace rozude::core {

// The smallest total current that is scaled (a smaller one zeroes the map); also the smallest
// flux gap |psi_boundary - psi_axis| of the source update and the blend's zeroing threshold.
inline constexpr double kNegligible = 1e-9;

// Total current (S dr) dz of a density, S the running sum in row-major order.
double total_current(const std::vector<double>& j_phi, const Grid& grid);

// The scaling of J to the target current: J * scale node by node, or 0 everywhere without
// `scaled_map`. Inactive: nothing left to apply.
struct CurrentScaling {
    bool active = false;
    double scale = 0.0;
    bool scaled_map = false;
};

// The scaling of a density whose running sum in row-major order is `sum` to i_target: scaled
// when its total lies beyond kNegligible, zeroed otherwise; or the failure "<prefix> current
// integral became non-finite" / "<prefix> renormalization scale became non-finite".
Result<CurrentScaling> scaling_to_target(double sum, const Grid& grid, double i_target,
                                         const std::string& prefix);

// J scaled to i_target in place (see scaling_to_target), then "<prefix> output contains
// non-finite values" if a scaled value is not finite.
Result<void> renormalise(std::vector<double>& j_phi, double sum, const Grid& grid, double i_target,
                         const std::string& prefix);

// A scaling handed over earlier, applied to the density it belongs to; nothing if inactive.
void apply_scaling(std::vector<double>& j_phi, const CurrentScaling& scaling);

}  // namespace rozude::core
