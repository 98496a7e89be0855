// Toroidal current density rebuilt from the flux inside the equilibrium iteration (linear or
// pedestal profiles, renormalised to the target current) and the particle-current blend.
#include "rozude/core/equilibrium/sources.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "rozude/base/format.hpp"
#include "rozude/math/lanes.hpp"
#include "rozude/core/profiles/pedestal.hpp"
#include "rozude/base/grid_checks.hpp"

namespace rozude::core {

namespace {

// Shared by the flux-denominator, renormalisation and blend thresholds.
constexpr double kSmall = 1e-9;

std::string node_text(std::size_t i, std::size_t j) {
    return "(" + std::to_string(i) + ", " + std::to_string(j) + ")";
}

// Total current (S dr) dz, S the running sum in row-major order.
double total_current(const std::vector<double>& j_phi, const Grid& grid) {
    double sum = 0.0;
    for (const double v : j_phi) sum = sum + v;
    return (sum * grid.dr) * grid.dz;
}

// The scale of J to i_target from the running sum of J in row-major order, 0 standing for a
// zeroed map (a total within kSmall of 0), or its failure.
Result<double> scale_for(double sum, const Grid& grid, double i_target,
                         const std::string& prefix, bool& scaled_map) {
    const double total = (sum * grid.dr) * grid.dz;
    if (!std::isfinite(total)) return config_error(prefix + " current integral became non-finite");
    scaled_map = std::fabs(total) > kSmall;
    double scale = 0.0;
    if (scaled_map) {
        scale = i_target / total;
        if (!std::isfinite(scale)) {
            return config_error(prefix + " renormalization scale became non-finite");
        }
    }
    return scale;
}

// Scales J to i_target or zeroes it when its total is within kSmall of 0. `sum` is the running
// sum of J in row-major order.
ROZUDE_LANE_KERNEL Result<void> renormalise(std::vector<double>& j_phi, double sum,
                                            const Grid& grid, double i_target,
                                            const std::string& prefix) {
    bool scaled_map = false;
    const Result<double> scale = scale_for(sum, grid, i_target, prefix, scaled_map);
    if (!scale) return scale.failure();
    if (!scaled_map) {
        for (double& v : j_phi) v = 0.0;
        return {};
    }
    // v * 0 is 0 for a finite product and NaN otherwise: the test of the scaled map rides
    // along with the scaling.
    math::Lanes non_finite = math::splat(0.0);
    const std::size_t n = j_phi.size();
    double* values = j_phi.data();
    std::size_t k = 0;
    for (; k + math::kLanes <= n; k += math::kLanes) {
        const math::Lanes scaled = math::load_lanes(values + k) * *scale;
        math::store_lanes(values + k, scaled);
        non_finite += scaled * 0.0;
    }
    for (; k < n; ++k) {
        values[k] *= *scale;
        non_finite[0] += values[k] * 0.0;
    }
    if (!math::all_zero(non_finite)) {
        return config_error(prefix + " output contains non-finite values");
    }
    return {};
}

// Current at one plasma node, or the reason it could not be formed.
struct NodeCurrent {
    double value;
    const char* failure;  // nullptr on success, else the message after the prefix
};

}  // namespace

ROZUDE_LANE_KERNEL void fill_source_term(std::vector<double>& rhs,
                                         const std::vector<double>& j_phi, const Grid& grid,
                                         double mu0) {
    const std::size_t count = rhs.size();
    double* out = rhs.data();
    const double* radius = grid.rr.data();
    const double* current = j_phi.data();
    std::size_t n = 0;
    for (; n + math::kLanes <= count; n += math::kLanes) {
        math::store_lanes(out + n, (math::load_lanes(radius + n) * (-mu0)) *
                                       math::load_lanes(current + n));
    }
    for (; n < count; ++n) out[n] = (radius[n] * (-mu0)) * current[n];
}

std::vector<double> inverse_r_mu0_by_column(const Grid& grid, double mu0) {
    const std::size_t nz = grid.nz;
    const std::size_t nr = grid.nr;
    if (!has_shape(grid.rr, grid.nz, grid.nr)) return {};
    const std::size_t row_bytes = nr * sizeof(double);
    for (std::size_t i = 1; i < nz; ++i) {
        if (std::memcmp(grid.rr.data() + i * nr, grid.rr.data(), row_bytes) != 0) return {};
    }
    std::vector<double> inverse(nr);
    for (std::size_t j = 0; j < nr; ++j) inverse[j] = 1.0 / (grid.rr[j] * mu0);
    return inverse;
}

namespace {

// The node loop of both updates: `density(R, 1/(R mu0), v)` gives the current at a plasma
// node. The two updates differ only in their texts' prefix and in the density. `sum` receives
// the running sum of J in row-major order.
template <class Density>
Result<void> source_nodes(std::vector<double>& j_phi, double& sum, const std::vector<double>& psi,
                          const Grid& grid, double psi_axis, double psi_boundary, double mu0,
                          const std::vector<double>& column_inverse, const std::string& prefix,
                          Density density) {
    const std::size_t nz = grid.nz;
    const std::size_t nr = grid.nr;
    const bool by_column = !column_inverse.empty();
    j_phi.assign(psi.size(), 0.0);
    // Running sum of J in row-major order. The nodes outside the plasma hold +0.0, and adding
    // +0.0 never changes a sum that starts at +0.0 (it cannot become -0.0), so only plasma
    // nodes are added.
    sum = 0.0;
    const double denominator = psi_boundary - psi_axis;
    for (std::size_t i = 0; i < nz; ++i) {
        for (std::size_t j = 0; j < nr; ++j) {
            const std::size_t n = i * nr + j;
            const double v = (psi[n] - psi_axis) / denominator;
            if (!std::isfinite(v)) {
                return config_error(prefix + " produced non-finite psi_norm at " + node_text(i, j));
            }
            if (!(v >= 0.0 && v < 1.0)) continue;
            const double r = grid.rr[n];
            if (r <= 0.0) {
                return config_error(prefix + " requires R > 0 inside plasma at " + node_text(i, j) +
                                    ", got " + format_float(r));
            }
            const double inverse_r_mu0 = by_column ? column_inverse[j] : 1.0 / (r * mu0);
            const NodeCurrent current = density(r, inverse_r_mu0, v);
            if (current.failure != nullptr) {
                return config_error(prefix + " produced " + current.failure + " at " +
                                    node_text(i, j));
            }
            j_phi[n] = current.value;
            sum = sum + current.value;
        }
    }
    return {};
}

// Pressure term R p' and field term FF'/(mu0 R) of the linear profiles, both 1 - psi_norm.
NodeCurrent linear_density(double r, double inverse_r_mu0, double v) {
    const double a = (1.0 - v) * r;
    const double b = inverse_r_mu0 * (1.0 - v);
    if (!std::isfinite(a) || !std::isfinite(b)) return {0.0, "non-finite current components"};
    return {a * 0.5 + b * 0.5, nullptr};
}

// Pressure and field terms of the pedestal profiles: params_p shapes p', params_ff FF'.
auto pedestal_density(const PedestalParams& params_p, const PedestalParams& params_ff) {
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

// The node loop of the linear profiles four nodes at a time, with the values of source_nodes,
// for a grid whose radii are all positive. Returns false, leaving j_phi incomplete, when some
// node fails; source_nodes then finds the first of them and its message.
// `peak` receives the largest |J|.
ROZUDE_LANE_KERNEL bool linear_source_lanes(std::vector<double>& j_phi, double& sum,
                                            double& peak, const std::vector<double>& psi,
                                            const Grid& grid, double psi_axis,
                                            double psi_boundary,
                                            const std::vector<double>& column_inverse) {
    using math::Lanes;
    const std::size_t nz = grid.nz;
    const std::size_t nr = grid.nr;
    const double denominator = psi_boundary - psi_axis;
    j_phi.resize(psi.size());
    // v * 0 is 0 for finite v and NaN otherwise: psi_norm everywhere, the two current
    // components inside the plasma.
    Lanes checks = math::splat(0.0);
    // The running sum of J takes every node in row-major order: the +0.0 outside the plasma
    // leaves it as it is. Its additions one after the other overlap the divisions.
    double total = 0.0;
    const Lanes zero = math::splat(0.0);
    const double* inverse = column_inverse.data();
    // Nodes far outside the plasma need no quotient: the difference times the reciprocal of
    // the denominator lies within a few units in the last place of psi_norm, so more than
    // 0.5 + 1e-12 away from 0.5 psi_norm is negative (not -0) or above 1, and finite below
    // 1e290 in size. A group of four such nodes holds +0.0 and adds nothing to the sum.
    const bool shortcut = std::fabs(denominator) < 1e290;
    Lanes largest = zero;
    const double reciprocal = 1.0 / denominator;
    for (std::size_t i = 0; i < nz; ++i) {
        const double* flux = psi.data() + i * nr;
        // Every row of rr is the first one (the per-column constants exist): that row stays
        // in the nearest cache.
        const double* radius = grid.rr.data();
        double* out = j_phi.data() + i * nr;
        std::size_t j = 0;
        for (; j + math::kLanes <= nr; j += math::kLanes) {
            const Lanes difference = math::load_lanes(flux + j) - psi_axis;
            if (shortcut) {
                const Lanes distance = math::abs_lanes(difference * reciprocal - 0.5);
                if (math::all_set((distance > 0.5 + 1e-12) & (distance < 1e290))) {
                    math::store_lanes(out + j, zero);
                    continue;
                }
            }
            const Lanes v = difference / denominator;
            const Lanes a = (1.0 - v) * math::load_lanes(radius + j);
            const Lanes b = math::load_lanes(inverse + j) * (1.0 - v);
            const auto plasma = (v >= 0.0) & (v < 1.0);
            checks += v * 0.0 + (plasma ? a * 0.0 + b * 0.0 : zero);
            const Lanes current = plasma ? a * 0.5 + b * 0.5 : zero;
            const Lanes magnitude = math::abs_lanes(current);
            largest = magnitude > largest ? magnitude : largest;
            math::store_lanes(out + j, current);
            total = total + current[0];
            total = total + current[1];
            total = total + current[2];
            total = total + current[3];
        }
        for (; j < nr; ++j) {
            const double v = (flux[j] - psi_axis) / denominator;
            if (!std::isfinite(v)) return false;
            out[j] = 0.0;
            if (!(v >= 0.0 && v < 1.0)) continue;
            const NodeCurrent current = linear_density(radius[j], inverse[j], v);
            if (current.failure != nullptr) return false;
            out[j] = current.value;
            total = total + current.value;
            largest[0] = std::max(largest[0], std::fabs(current.value));
        }
    }
    if (!math::all_zero(checks)) return false;
    sum = total;
    peak = std::max(std::max(largest[0], largest[1]), std::max(largest[2], largest[3]));
    return true;
}

template <class Density>
Result<void> build_source_into(std::vector<double>& j_phi, const std::vector<double>& psi,
                               const Grid& grid, double psi_axis, double psi_boundary,
                               double mu0, double i_target,
                               const std::vector<double>& column_inverse,
                               const std::string& prefix, Density density) {
    double sum = 0.0;
    if (Result<void> ok = source_nodes(j_phi, sum, psi, grid, psi_axis, psi_boundary, mu0,
                                       column_inverse, prefix, density);
        !ok) {
        return ok;
    }
    return renormalise(j_phi, sum, grid, i_target, prefix);
}

template <class Density>
Result<std::vector<double>> build_source(const std::vector<double>& psi, const Grid& grid,
                                         double psi_axis, double psi_boundary, double mu0,
                                         double i_target, const std::string& prefix,
                                         Density density) {
    std::vector<double> j_phi;
    if (Result<void> ok =
            build_source_into(j_phi, psi, grid, psi_axis, psi_boundary, mu0, i_target,
                              inverse_r_mu0_by_column(grid, mu0), prefix, density);
        !ok) {
        return ok.failure();
    }
    return j_phi;
}

// The input tests of both updates; with values_known_finite the scans of psi and grid.rr,
// which the caller has done, are left out.
Result<void> check_inputs(const std::vector<double>& psi, const Grid& grid, double psi_axis,
                          double psi_boundary, double mu0, double i_target,
                          bool values_known_finite);

}  // namespace

Result<void> check_source_inputs(const std::vector<double>& psi, const Grid& grid, double psi_axis,
                                 double psi_boundary, double mu0, double i_target) {
    return check_inputs(psi, grid, psi_axis, psi_boundary, mu0, i_target, false);
}

namespace {

Result<void> check_inputs(const std::vector<double>& psi, const Grid& grid, double psi_axis,
                          double psi_boundary, double mu0, double i_target,
                          bool values_known_finite) {
    if (grid.nz < 1 || grid.nr < 1) return config_error("source update grid requires nz,nr >= 1");
    const double eps = 2.220446049250313e-16;
    if (!std::isfinite(grid.dr) || !std::isfinite(grid.dz) || !(std::fabs(grid.dr) > eps) ||
        !(std::fabs(grid.dz) > eps)) {
        return config_error("source update requires finite non-zero grid spacing, got dr=" +
                            format_float(grid.dr) + " dz=" + format_float(grid.dz));
    }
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
    if (!values_known_finite && (!all_finite(psi) || !all_finite(grid.rr))) {
        return config_error("source update inputs must be finite");
    }
    if (!std::isfinite(psi_axis) || !std::isfinite(psi_boundary)) {
        return config_error("source update psi_axis/psi_boundary must be finite");
    }
    if (!std::isfinite(mu0) || !(mu0 > 0.0)) {
        return config_error("source update requires finite mu0 > 0, got " + format_float(mu0));
    }
    if (!std::isfinite(i_target)) return config_error("source update target current must be finite");
    const double d = psi_boundary - psi_axis;
    if (!std::isfinite(d) || !(std::fabs(d) >= kSmall)) {
        return config_error(
            "source update flux denominator must satisfy |psi_boundary-psi_axis| >= " +
            format_float(kSmall) + ", got " + format_float(d));
    }
    return {};
}

}  // namespace

Result<std::vector<double>> update_source(const std::vector<double>& psi, const Grid& grid,
                                          double psi_axis, double psi_boundary, double mu0,
                                          double i_target) {
    if (Result<void> ok = check_source_inputs(psi, grid, psi_axis, psi_boundary, mu0, i_target);
        !ok) {
        return ok.failure();
    }
    return build_source(psi, grid, psi_axis, psi_boundary, mu0, i_target, "source update",
                        linear_density);
}

Result<std::vector<double>> update_source_from_profiles(const std::vector<double>& psi,
                                                        const Grid& grid, double psi_axis,
                                                        double psi_boundary, double mu0,
                                                        double i_target,
                                                        const PedestalParams& params_p,
                                                        const PedestalParams& params_ff) {
    if (Result<void> ok = check_source_inputs(psi, grid, psi_axis, psi_boundary, mu0, i_target);
        !ok) {
        return ok.failure();
    }
    if (Result<void> ok = check_pedestal_params(params_p, "params_p"); !ok) {
        return ok.failure();
    }
    if (Result<void> ok = check_pedestal_params(params_ff, "params_ff"); !ok) {
        return ok.failure();
    }
    return build_source(psi, grid, psi_axis, psi_boundary, mu0, i_target,
                        "profile source update", pedestal_density(params_p, params_ff));
}

SourceUpdate::SourceUpdate(const Grid& grid, double mu0, const PedestalParams* params_p,
                           const PedestalParams* params_ff)
    : grid_(grid),
      mu0_(mu0),
      column_inverse_(inverse_r_mu0_by_column(grid, mu0)),
      params_p_(params_p),
      params_ff_(params_ff) {
    // The node loop in pairs takes the per-column constants and needs every radius positive
    // (every row of rr is the first one when those constants exist).
    lanes_ = !column_inverse_.empty();
    for (std::size_t j = 0; j < column_inverse_.size(); ++j) {
        if (!(grid.rr[j] > 0.0)) lanes_ = false;
    }
}

Result<void> SourceUpdate::run(std::vector<double>& j_phi, const std::vector<double>& psi,
                               double psi_axis, double psi_boundary, double i_target,
                               std::vector<double>* rhs, CurrentScaling* deferred) const {
    if (Result<void> ok =
            check_inputs(psi, grid_, psi_axis, psi_boundary, mu0_, i_target, true);
        !ok) {
        return ok;
    }
    if (params_p_ != nullptr) {
        if (Result<void> ok = check_pedestal_params(*params_p_, "params_p"); !ok) return ok;
        if (Result<void> ok = check_pedestal_params(*params_ff_, "params_ff"); !ok) return ok;
        if (Result<void> ok = build_source_into(j_phi, psi, grid_, psi_axis, psi_boundary,
                                                mu0_, i_target, column_inverse_,
                                                "profile source update",
                                                pedestal_density(*params_p_, *params_ff_));
            !ok) {
            return ok;
        }
        if (rhs != nullptr) fill_source_term(*rhs, j_phi, grid_, mu0_);
        return {};
    }
    const std::string prefix = "source update";
    double sum = 0.0;
    double peak = 0.0;
    if (!lanes_ || !linear_source_lanes(j_phi, sum, peak, psi, grid_, psi_axis, psi_boundary,
                                        column_inverse_)) {
        if (Result<void> ok = source_nodes(j_phi, sum, psi, grid_, psi_axis, psi_boundary, mu0_,
                                           column_inverse_, prefix, linear_density);
            !ok) {
            return ok;
        }
        peak = 0.0;
        for (const double v : j_phi) peak = std::max(peak, std::fabs(v));
    }
    if (deferred != nullptr && !column_inverse_.empty()) {
        bool scaled_map = false;
        const Result<double> scale = scale_for(sum, grid_, i_target, prefix, scaled_map);
        if (!scale) return scale.failure();
        // Rounding is monotonic, so every |J| * scale is finite exactly when the largest is.
        if (scaled_map && !std::isfinite(peak * *scale)) {
            return config_error(prefix + " output contains non-finite values");
        }
        deferred->active = true;
        deferred->scale = *scale;
        deferred->scaled_map = scaled_map;
        return {};
    }
    if (Result<void> ok = renormalise(j_phi, sum, grid_, i_target, prefix); !ok) return ok;
    if (rhs != nullptr) fill_source_term(*rhs, j_phi, grid_, mu0_);
    return {};
}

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
    if (!all_finite(blended)) return physics_error("blended current map contains non-finite values");
    return blended;
}

}  // namespace rozude::core
