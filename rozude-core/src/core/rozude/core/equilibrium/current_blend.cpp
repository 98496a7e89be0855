// Blend of a particle current into the fluid current density of the equilibrium, renormalised
// to the target plasma current.
#include "rozude/core/equilibrium/current_blend.hpp"

#include <cmath>

#include "rozude/base/format.hpp"
#include "rozude/base/grid_checks.hpp"
#include "rozude/core/equilibrium/current_scaling.hpp"

namespace rozude::core {

// Checks run in a fixed order (grid, shapes, coupling, target, finiteness), and the first one to
// fail is returned before any output is allocated. Both maps must have the grid's shape (nz, nr).
Result<std::vector<double>> blend_particle_current(const std::vector<double>& fluid_j_phi,
                                                   const std::vector<double>& particle_j_phi,
                                                   const Grid& grid, double i_target,
                                                   double particle_coupling) {
    if (Result<void> ok = validate_grid(grid, "particle current blend"); !ok) {
        return ok.failure();
    }
    if (!has_shape(fluid_j_phi, grid.nz, grid.nr) || !has_shape(particle_j_phi, grid.nz, grid.nr)) {
        return physics_error("Particle-current blend shape mismatch: expected " +
                             format_shape(grid.nz, grid.nr) + ", fluid " +
                             shape_text(fluid_j_phi, grid.nz, grid.nr) + ", particle " +
                             shape_text(particle_j_phi, grid.nz, grid.nr));
    }
    const double w = particle_coupling;
    // The negated range test also refuses NaN. With w = 0 only the fluid map is kept, and with w =
    // 1 only the particle map.
    if (!std::isfinite(w) || !(w >= 0.0 && w <= 1.0)) {
        return physics_error("particle_coupling must be finite and in [0, 1]");
    }
    if (!std::isfinite(i_target)) return physics_error("i_target must be finite");
    if (!all_finite(fluid_j_phi) || !all_finite(particle_j_phi)) {
        return physics_error("fluid_j_phi and particle_j_phi must be finite");
    }
    std::vector<double> blended(fluid_j_phi.size());
    for (std::size_t n = 0; n < blended.size(); ++n) {
        // Node by node: with w = 0.25, a particle value of 4 and a fluid value of 8 give 1 + 6 =
        // 7.
        blended[n] = particle_j_phi[n] * w + fluid_j_phi[n] * (1.0 - w);
    }
    const double total = total_current(blended, grid);
    if (!std::isfinite(total)) return physics_error("blended current integral became non-finite");
    // With a total of 2 and an i_target of 1e6, the scale is 5e5. A total just above kNegligible
    // with a huge target can overflow the scale, which the next check refuses.
    if (std::fabs(total) > kNegligible) {
        const double scale = i_target / total;
        if (!std::isfinite(scale)) return physics_error("blended current scale became non-finite");
        for (double& v : blended) v *= scale;
    } else if (std::fabs(i_target) > kNegligible) {
        return physics_error(
            "cannot renormalize blended current: |i_current| <= " + format_float(kNegligible) +
            " while |i_target| > " + format_float(kNegligible));
    } else {
        for (double& v : blended) v = 0.0;
    }
    // Multiplying finite values by a finite scale can still overflow, so the result is scanned
    // once more.
    if (!all_finite(blended))
        return physics_error("blended current map contains non-finite values");
    return blended;
}

}  // namespace rozude::core
