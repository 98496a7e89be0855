// Source term of the Grad-Shafranov equation L psi = rhs from the toroidal current density:
// rhs = (R (-mu0)) J node by node.
#include "rozude/core/equilibrium/source_term.hpp"

#include "rozude/math/lanes.hpp"

namespace rozude::core {

ROZUDE_LANE_KERNEL void fill_source_term(std::vector<double>& rhs, const std::vector<double>& j_phi,
                                         const Grid& grid, double mu0) {
    const std::size_t count = rhs.size();
    double* out = rhs.data();
    const double* radius = grid.rr.data();
    const double* current = j_phi.data();
    std::size_t n = 0;
    for (; n + math::kLanes <= count; n += math::kLanes) {
        math::store_lanes(out + n,
                          (math::load_lanes(radius + n) * (-mu0)) * math::load_lanes(current + n));
    }
    for (; n < count; ++n) out[n] = (radius[n] * (-mu0)) * current[n];
}

}  // namespace rozude::core
