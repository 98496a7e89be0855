// Alpha heating power density on an R-Z grid: each particle's energy deposited at its nearest
// node. Particles are validated in list order; the first failure ends the call without a result.
#include "rozude/core/particles/heating.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>
#include <vector>

#include "rozude/base/constants.hpp"
#include "rozude/base/format.hpp"
#include "rozude/base/grid.hpp"
#include "rozude/base/grid_checks.hpp"

namespace rozude::core {

namespace {

using constants::kPi;

std::string indexed(std::size_t index, const char* text) {
    return "particle[" + std::to_string(index) + "]" + text;
}

}  // namespace

std::size_t axis_lookup(std::span<const double> axis, double coordinate) {
    std::size_t best_index = 0;
    double best = std::numeric_limits<double>::infinity();
    for (std::size_t k = 0; k < axis.size(); ++k) {
        const double d = std::fabs(axis[k] - coordinate);
        if (d < best) {
            best_index = k;
            best = d;
        }
    }
    return best_index;
}

Result<NdArray<double>> heating_profile(std::span<const Particle> particles, std::uint64_t nr,
                                        std::uint64_t nz, double r_min, double r_max, double z_min,
                                        double z_max, double confinement_tau_s, Interrupt& stop) {
    // The heating map beside the grid's two meshes (which build_grid charges), refused together
    // before anything is allocated.
    charge_meshes_beside_grid(nr, nz, 1);
    const Grid grid = build_grid(nr, nz, r_min, r_max, z_min, z_max);
    if (!(std::isfinite(confinement_tau_s) && confinement_tau_s > 0.0)) {
        return physics_error("confinement_tau_s must be finite and > 0");
    }
    if (auto valid = validate_grid(grid, "alpha heating profile"); !valid) {
        return valid.failure();
    }

    const std::size_t n_r = grid.r.size();
    const std::size_t n_z = grid.z.size();
    NdArray<double> heating(std::vector<double>(n_z * n_r, 0.0), {n_z, n_r});
    if (particles.empty()) return heating;

    // The extents may be given in either order; points on the bounds count as inside.
    const double r_lo = std::min(grid.r.front(), grid.r.back());
    const double r_hi = std::max(grid.r.front(), grid.r.back());
    const double z_lo = std::min(grid.z.front(), grid.z.back());
    const double z_hi = std::max(grid.z.front(), grid.z.back());
    // Twice pi times the cell cross-section: the annulus volume per unit major radius.
    const double cell_factor = std::fmax((std::fabs(grid.dr * grid.dz) * 2.0) * kPi, 1e-12);

    for (std::size_t i = 0; i < particles.size(); ++i) {
        if (stop.poll()) return interrupted();
        const Particle& p = particles[i];
        // The label is formed only for the message of an invalid particle.
        if (!particle_is_valid(p)) return validate_particle(indexed(i, ""), p).failure();

        const double radius = std::sqrt(p.x_m * p.x_m + p.y_m * p.y_m);
        if (p.z_m > z_hi || p.z_m < z_lo || radius < r_lo || radius > r_hi) continue;

        const std::size_t ir = axis_lookup(grid.r, radius);
        const std::size_t iz = axis_lookup(grid.z, p.z_m);

        const double power_w = kinetic_energy_j(p) * p.weight / confinement_tau_s;
        if (!std::isfinite(power_w)) {
            return physics_error(indexed(i, " deposited heating power became non-finite"));
        }
        const double volume_m3 = std::fmax(std::fmax(radius, 1e-9) * cell_factor, 1e-12);
        const double density = power_w / volume_m3;
        if (!std::isfinite(density)) {
            return physics_error(indexed(i, " heating contribution became non-finite"));
        }
        heating.data[iz * n_r + ir] += density;
    }

    for (double cell : heating.data) {
        if (!std::isfinite(cell)) {
            return physics_error("alpha heating profile contains non-finite values");
        }
    }
    return heating;
}

}  // namespace rozude::core
