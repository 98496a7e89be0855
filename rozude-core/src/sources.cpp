// Toroidal current density rebuilt from the flux inside the equilibrium iteration (linear or
// pedestal profiles, renormalised to the target current) and the particle-current blend.
#include "sources.hpp"

#include <cmath>
#include <cstring>
#include <string>

#include "format.hpp"
#include "pedestal.hpp"
#include "validate_grid.hpp"

namespace rozude::core {

namespace {

// Shared by the flux-denominator, renormalisation and blend thresholds.
constexpr double kSmall = 1e-9;

// Formats a node as "(row, column)", e.g. node_text(2, 5) gives "(2, 5)", for the error texts of
// the node loop.
std::string node_text(std::size_t i, std::size_t j) {
    return "(" + std::to_string(i) + ", " + std::to_string(j) + ")";
}

// Total current (S dr) dz, S the running sum in row-major order.
double total_current(const std::vector<double>& j_phi, const Grid& grid) {
    // Adds the values in stored (row-major) order and multiplies by dr, then dz, the same grouping
    // as renormalise, so a map gets the same total whichever path integrates it.
    double sum = 0.0;
    for (const double v : j_phi) sum = sum + v;
    return (sum * grid.dr) * grid.dz;
}

// Scales J to i_target or zeroes it when its total is within kSmall of 0. `sum` is the running
// sum of J in row-major order.
Result<void> renormalise(std::vector<double>& j_phi, double sum, const Grid& grid,
                         double i_target, const std::string& prefix) {
    // Same grouping as total_current: (sum * dr) * dz.
    const double total = (sum * grid.dr) * grid.dz;
    if (!std::isfinite(total)) return config_error(prefix + " current integral became non-finite");
    // A total within kSmall of zero is not scaled but zeroed, whatever i_target is;
    // blend_particle_current treats that case differently.
    if (std::fabs(total) > kSmall) {
        // E.g. total 2.0 and i_target 10.0 give scale 5.0, so each node is multiplied by 5.
        const double scale = i_target / total;
        if (!std::isfinite(scale)) {
            return config_error(prefix + " renormalization scale became non-finite");
        }
        // v * 0 is 0 for a finite product and NaN otherwise: the test of the scaled map rides
        // along with the scaling, in four independent sums.
        double non_finite[4] = {0.0, 0.0, 0.0, 0.0};
        const std::size_t n = j_phi.size();
        std::size_t k = 0;
        // Four lanes of four nodes each; an infinite or NaN product times 0.0 is NaN, and NaN
        // stays in its lane's sum.
        for (; k + 4 <= n; k += 4) {
            for (std::size_t u = 0; u < 4; ++u) {
                j_phi[k + u] *= scale;
                non_finite[u] += j_phi[k + u] * 0.0;
            }
        }
        // Leftover nodes when n is not a multiple of 4 (e.g. n = 10: nodes 8 and 9) go into lane
        // 0.
        for (; k < n; ++k) {
            j_phi[k] *= scale;
            non_finite[0] += j_phi[k] * 0.0;
        }
        // Finite nodes add only zeros, while any NaN lane makes the sum NaN, and NaN compares
        // unequal to 0.0, so this is true exactly when some scaled value is non-finite.
        if ((non_finite[0] + non_finite[1]) + (non_finite[2] + non_finite[3]) != 0.0) {
            return config_error(prefix + " output contains non-finite values");
        }
    } else {
        // The map is left all zeros, and the update still succeeds.
        for (double& v : j_phi) v = 0.0;
    }
    return {};
}

// Current at one plasma node, or the reason it could not be formed.
struct NodeCurrent {
    // Meaningful only when failure is nullptr.
    double value;
    // Points to a string literal, so no ownership is involved.
    const char* failure;  // nullptr on success, else the message after the prefix
};

// 1/(R mu0) per column when every row of rr is the same axis (empty otherwise): the field term
// of the current density then costs no division per node. The values are those of the
// per-node expression.
std::vector<double> inverse_r_mu0_by_column(const Grid& grid, double mu0) {
    // rr is read as nz rows of nr values; the shape checks that come before guarantee this layout.
    const std::size_t nz = grid.nz;
    const std::size_t nr = grid.nr;
    const std::size_t row_bytes = nr * sizeof(double);
    // memcmp compares bits, so rows must match exactly (0.0 and -0.0 differ). With nz = 1 the loop
    // is empty and the single row always qualifies.
    for (std::size_t i = 1; i < nz; ++i) {
        if (std::memcmp(grid.rr.data() + i * nr, grid.rr.data(), row_bytes) != 0) return {};
    }
    std::vector<double> inverse(nr);
    // Same expression as the per-node fallback in build_source; because every row holds identical
    // bits, each node gets the identical value.
    for (std::size_t j = 0; j < nr; ++j) inverse[j] = 1.0 / (grid.rr[j] * mu0);
    return inverse;
}

// The node loop of both updates: `density(R, 1/(R mu0), v)` gives the current at a plasma
// node. The two updates differ only in their texts' prefix and in the density.
template <class Density>
Result<std::vector<double>> build_source(const std::vector<double>& psi, const Grid& grid,
                                         double psi_axis, double psi_boundary, double mu0,
                                         double i_target, const std::string& prefix,
                                         Density density) {
    const std::size_t nz = grid.nz;
    const std::size_t nr = grid.nr;
    // An empty result selects the per-node division below.
    const std::vector<double> column_inverse = inverse_r_mu0_by_column(grid, mu0);
    const bool by_column = !column_inverse.empty();
    std::vector<double> j_phi(psi.size(), 0.0);
    // Running sum of J in row-major order. The nodes outside the plasma hold +0.0, and adding
    // +0.0 never changes a sum that starts at +0.0 (it cannot become -0.0), so only plasma
    // nodes are added.
    double sum = 0.0;
    // Non-zero: check_source_inputs requires its magnitude to be at least kSmall.
    const double denominator = psi_boundary - psi_axis;
    for (std::size_t i = 0; i < nz; ++i) {
        for (std::size_t j = 0; j < nr; ++j) {
            const std::size_t n = i * nr + j;
            // Normalised flux, 0 on the axis and 1 on the boundary; e.g. psi_axis 2, psi_boundary
            // 0, psi 1 gives (1 - 2) / (0 - 2) = 0.5.
            const double v = (psi[n] - psi_axis) / denominator;
            // The inputs are finite, but the quotient can still overflow, e.g. a flux difference
            // of 1e300 over a denominator of 1e-9.
            if (!std::isfinite(v)) {
                return config_error(prefix + " produced non-finite psi_norm at " + node_text(i, j));
            }
            // The plasma is 0 <= v < 1; nodes at or beyond the boundary stay +0.0 and are not
            // added to the sum.
            if (!(v >= 0.0 && v < 1.0)) continue;
            const double r = grid.rr[n];
            // R is tested only at plasma nodes, so nodes outside the plasma may have R <= 0.
            if (r <= 0.0) {
                return config_error(prefix + " requires R > 0 inside plasma at " + node_text(i, j) +
                                    ", got " + format_float(r));
            }
            const double inverse_r_mu0 = by_column ? column_inverse[j] : 1.0 / (r * mu0);
            const NodeCurrent current = density(r, inverse_r_mu0, v);
            // The density's message is placed between "produced" and the node.
            if (current.failure != nullptr) {
                return config_error(prefix + " produced " + current.failure + " at " +
                                    node_text(i, j));
            }
            j_phi[n] = current.value;
            // Accumulated in the same row-major order as total_current.
            sum = sum + current.value;
        }
    }
    // Scaling errors carry the same prefix as the node errors.
    if (Result<void> scaled = renormalise(j_phi, sum, grid, i_target, prefix); !scaled) {
        return Unexpected<RozudeError>{std::move(scaled).error()};
    }
    return j_phi;
}

}  // namespace

Result<void> check_source_inputs(const std::vector<double>& psi, const Grid& grid, double psi_axis,
                                 double psi_boundary, double mu0, double i_target) {
    if (grid.nz < 1 || grid.nr < 1) return config_error("source update grid requires nz,nr >= 1");
    // Double-precision machine epsilon; both spacings must exceed it in magnitude. The negated
    // comparisons also reject NaN.
    const double eps = 2.220446049250313e-16;
    if (!std::isfinite(grid.dr) || !std::isfinite(grid.dz) || !(std::fabs(grid.dr) > eps) ||
        !(std::fabs(grid.dz) > eps)) {
        return config_error("source update requires finite non-zero grid spacing, got dr=" +
                            format_float(grid.dr) + " dz=" + format_float(grid.dz));
    }
    // Shapes are tested before the finiteness scans and before build_source indexes the arrays.
    if (!has_shape(psi, grid.nz, grid.nr)) {
        return config_error("source update psi shape mismatch: expected " +
                            format_shape(grid.nz, grid.nr) + ", got " +
                            shape_text(psi, grid.nz, grid.nr));
    }
    if (!has_shape(grid.rr, grid.nz, grid.nr)) {
        return config_error("source update grid.rr shape mismatch: expected " +
                            format_shape(grid.nz, grid.nr) + ", got " +
                            shape_text(grid.rr, grid.nz, grid.nr));
    }
    if (!all_finite(psi) || !all_finite(grid.rr)) {
        return config_error("source update inputs must be finite");
    }
    if (!std::isfinite(psi_axis) || !std::isfinite(psi_boundary)) {
        return config_error("source update psi_axis/psi_boundary must be finite");
    }
    if (!std::isfinite(mu0) || !(mu0 > 0.0)) {
        return config_error("source update requires finite mu0 > 0, got " + format_float(mu0));
    }
    if (!std::isfinite(i_target)) return config_error("source update target current must be finite");
    // The difference can overflow even from finite ends, e.g. 1e308 - (-1e308). Only its magnitude
    // is bounded, so psi_boundary may lie below psi_axis.
    const double d = psi_boundary - psi_axis;
    if (!std::isfinite(d) || !(std::fabs(d) >= kSmall)) {
        return config_error(
            "source update flux denominator must satisfy |psi_boundary-psi_axis| >= " +
            format_float(kSmall) + ", got " + format_float(d));
    }
    return {};
}

Result<std::vector<double>> update_source(const std::vector<double>& psi, const Grid& grid,
                                          double psi_axis, double psi_boundary, double mu0,
                                          double i_target) {
    if (Result<void> ok = check_source_inputs(psi, grid, psi_axis, psi_boundary, mu0, i_target);
        !ok) {
        return Unexpected<RozudeError>{std::move(ok).error()};
    }
    return build_source(psi, grid, psi_axis, psi_boundary, mu0, i_target, "source update",
                        [](double r, double inverse_r_mu0, double v) -> NodeCurrent {
                            // Pressure term R p' and field term FF'/(mu0 R), both with the
                            // profile 1 - psi_norm.
                            const double a = (1.0 - v) * r;
                            // Both terms use the profile 1 - v, so the current falls to zero at
                            // the boundary.
                            const double b = inverse_r_mu0 * (1.0 - v);
                            if (!std::isfinite(a) || !std::isfinite(b)) {
                                return {0.0, "non-finite current components"};
                            }
                            // Each term is halved before the sum, so two terms near the largest
                            // double cannot overflow. E.g. r = 2, mu0 = 1, v = 0.5: a = 1, b =
                            // 0.25, J = 0.625.
                            return {a * 0.5 + b * 0.5, nullptr};
                        });
}

Result<std::vector<double>> update_source_from_profiles(const std::vector<double>& psi,
                                                        const Grid& grid, double psi_axis,
                                                        double psi_boundary, double mu0,
                                                        double i_target,
                                                        const PedestalParams& params_p,
                                                        const PedestalParams& params_ff) {
    // Grid and flux errors are reported before any error in the profile records.
    if (Result<void> ok = check_source_inputs(psi, grid, psi_axis, psi_boundary, mu0, i_target);
        !ok) {
        return Unexpected<RozudeError>{std::move(ok).error()};
    }
    if (Result<void> ok = check_pedestal_params(params_p, "params_p"); !ok) {
        return Unexpected<RozudeError>{std::move(ok).error()};
    }
    if (Result<void> ok = check_pedestal_params(params_ff, "params_ff"); !ok) {
        return Unexpected<RozudeError>{std::move(ok).error()};
    }
    return build_source(psi, grid, psi_axis, psi_boundary, mu0, i_target,
                        "profile source update",
                        [&](double r, double inverse_r_mu0, double v) -> NodeCurrent {
                            // Captured by reference; the records live for the whole build_source
                            // call.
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
                            // Halved before the sum, as in the linear update.
                            return {0.5 * a + 0.5 * b, nullptr};
                        });
}

// Returned by the solve, not by these updates.
RozudeError require_params_p() {
    return RozudeError::config("external profile mode requires params_p to be set");
}

RozudeError require_params_ff() {
    return RozudeError::config("external profile mode requires params_ff to be set");
}

Result<std::vector<double>> blend_particle_current(const std::vector<double>& fluid_j_phi,
                                                   const std::vector<double>& particle_j_phi,
                                                   const Grid& grid, double i_target,
                                                   double particle_coupling) {
    // Failures here are PhysicsViolation, not the ConfigError of the source updates.
    if (Result<void> ok = validate_grid(grid, "particle current blend"); !ok) {
        return Unexpected<RozudeError>{std::move(ok).error()};
    }
    if (!has_shape(fluid_j_phi, grid.nz, grid.nr) || !has_shape(particle_j_phi, grid.nz, grid.nr)) {
        return physics_error("Particle-current blend shape mismatch: expected " +
                             format_shape(grid.nz, grid.nr) + ", fluid " +
                             shape_text(fluid_j_phi, grid.nz, grid.nr) + ", particle " +
                             shape_text(particle_j_phi, grid.nz, grid.nr));
    }
    // w = 0 keeps only the fluid map and w = 1 only the particle map; e.g. w = 0.25, particle 4,
    // fluid 8 gives 1 + 6 = 7.
    const double w = particle_coupling;
    if (!std::isfinite(w) || !(w >= 0.0 && w <= 1.0)) {
        return physics_error("particle_coupling must be finite and in [0, 1]");
    }
    if (!std::isfinite(i_target)) return physics_error("i_target must be finite");
    if (!all_finite(fluid_j_phi) || !all_finite(particle_j_phi)) {
        return physics_error("fluid_j_phi and particle_j_phi must be finite");
    }
    std::vector<double> blended(fluid_j_phi.size());
    for (std::size_t n = 0; n < blended.size(); ++n) {
        blended[n] = particle_j_phi[n] * w + fluid_j_phi[n] * (1.0 - w);
    }
    const double total = total_current(blended, grid);
    if (!std::isfinite(total)) return physics_error("blended current integral became non-finite");
    // Unlike renormalise, a near-zero total is an error when the target is not also near zero; the
    // map is zeroed only when both are within kSmall.
    if (std::fabs(total) > kSmall) {
        const double scale = i_target / total;
        if (!std::isfinite(scale)) return physics_error("blended current scale became non-finite");
        for (double& v : blended) v *= scale;
    } else if (std::fabs(i_target) > kSmall) {
        return physics_error("cannot renormalize blended current: |i_current| <= " +
                             format_float(kSmall) + " while |i_target| > " + format_float(kSmall));
    } else {
        for (double& v : blended) v = 0.0;
    }
    // Scaling finite values can still overflow, so the final map is tested again.
    if (!all_finite(blended)) return physics_error("blended current map contains non-finite values");
    return blended;
}

}  // namespace rozude::core
