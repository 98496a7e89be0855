// Source update of the equilibrium iteration: the toroidal current density rebuilt from the
// flux (linear or pedestal profiles) and scaled to the target current.
#include "rozude/core/equilibrium/source_update.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "rozude/base/format.hpp"
#include "rozude/base/grid_checks.hpp"
#include "rozude/core/equilibrium/profile_density.hpp"
#include "rozude/core/equilibrium/source_term.hpp"
#include "rozude/core/profiles/pedestal.hpp"
#include "rozude/math/lanes.hpp"

namespace rozude::core {

namespace {

// The input tests before the flux's shape: the grid's counts and spacings.
Result<void> check_source_grid(const Grid& grid) {
    if (grid.nz < 1 || grid.nr < 1) return config_error("source update grid requires nz,nr >= 1");
    const double eps = 2.220446049250313e-16;
    if (!std::isfinite(grid.dr) || !std::isfinite(grid.dz) || !(std::fabs(grid.dr) > eps) ||
        !(std::fabs(grid.dz) > eps)) {
        return config_error("source update requires finite non-zero grid spacing, got dr=" +
                            format_float(grid.dr) + " dz=" + format_float(grid.dz));
    }
    return {};
}

// "source update <name> shape mismatch: expected (nz, nr), got (rows, cols)".
Unexpected<RozudeError> shape_mismatch(const char* name, const std::vector<double>& values,
                                       const Grid& grid) {
    return config_error(std::string("source update ") + name + " shape mismatch: expected " +
                        format_shape(grid.nz, grid.nr) + ", got " +
                        shape_text(values, grid.nz, grid.nr));
}

// The input tests after the shapes, on psi and the radius mesh bound to the grid.
Result<void> check_source_values(const GridField& psi, const GridField& radius, double psi_axis,
                                 double psi_boundary, double mu0, double i_target) {
    if (!psi.finite() || !radius.finite()) {
        return config_error("source update inputs must be finite");
    }
    if (!std::isfinite(psi_axis) || !std::isfinite(psi_boundary)) {
        return config_error("source update psi_axis/psi_boundary must be finite");
    }
    if (!std::isfinite(mu0) || !(mu0 > 0.0)) {
        return config_error("source update requires finite mu0 > 0, got " + format_float(mu0));
    }
    if (!std::isfinite(i_target))
        return config_error("source update target current must be finite");
    const double d = psi_boundary - psi_axis;
    if (!std::isfinite(d) || !(std::fabs(d) >= kNegligible)) {
        return config_error(
            "source update flux denominator must satisfy |psi_boundary-psi_axis| >= " +
            format_float(kNegligible) + ", got " + format_float(d));
    }
    return {};
}

// Every input test of a stand-alone update, in order; psi bound to the grid on success.
Result<GridField> checked_psi(const std::vector<double>& psi, const Grid& grid, double psi_axis,
                              double psi_boundary, double mu0, double i_target) {
    if (Result<void> ok = check_source_grid(grid); !ok) return ok.failure();
    const std::optional<GridField> field = GridField::scan(psi, grid);
    if (!field) return shape_mismatch("psi", psi, grid);
    const std::optional<GridField> radius = GridField::scan(grid.rr, grid);
    if (!radius) return shape_mismatch("grid.rr", grid.rr, grid);
    if (Result<void> ok =
            check_source_values(*field, *radius, psi_axis, psi_boundary, mu0, i_target);
        !ok) {
        return ok.failure();
    }
    return *field;
}

// The node loop of both updates: `density(R, 1/(R mu0), v)` gives the current at a plasma
// node. The two updates differ only in their texts' prefix and in the density. `sum` receives
// the running sum of J in row-major order.
template <class Density>
Result<void> source_nodes(std::vector<double>& j_phi, double& sum, const GridField& psi,
                          double psi_axis, double psi_boundary, double mu0,
                          const std::vector<double>& column_inverse, const std::string& prefix,
                          Density density) {
    const Grid& grid = psi.grid();
    const std::vector<double>& flux = psi.values();
    const std::size_t nz = grid.nz;
    const std::size_t nr = grid.nr;
    const bool by_column = !column_inverse.empty();
    j_phi.assign(flux.size(), 0.0);
    // Running sum of J in row-major order. The nodes outside the plasma hold +0.0, and adding
    // +0.0 never changes a sum that starts at +0.0 (it cannot become -0.0), so only plasma
    // nodes are added.
    sum = 0.0;
    const double denominator = psi_boundary - psi_axis;
    for (std::size_t i = 0; i < nz; ++i) {
        for (std::size_t j = 0; j < nr; ++j) {
            const std::size_t n = i * nr + j;
            const double v = (flux[n] - psi_axis) / denominator;
            if (!std::isfinite(v)) {
                return config_error(prefix + " produced non-finite psi_norm at " +
                                    format_node(i, j));
            }
            if (!(v >= 0.0 && v < 1.0)) continue;
            const double r = grid.rr[n];
            if (r <= 0.0) {
                return config_error(prefix + " requires R > 0 inside plasma at " +
                                    format_node(i, j) + ", got " + format_float(r));
            }
            const double inverse_r_mu0 = by_column ? column_inverse[j] : 1.0 / (r * mu0);
            const NodeCurrent current = density(r, inverse_r_mu0, v);
            if (current.failure != nullptr) {
                return config_error(prefix + " produced " + current.failure + " at " +
                                    format_node(i, j));
            }
            j_phi[n] = current.value;
            sum = sum + current.value;
        }
    }
    return {};
}

// The node loop of the linear profiles four nodes at a time, with the values of source_nodes,
// for a grid whose radii are all positive. Returns false, leaving j_phi incomplete, when some
// node fails; source_nodes then finds the first of them and its message.
// `peak` receives the largest |J|.
ROZUDE_LANE_KERNEL bool linear_source_lanes(std::vector<double>& j_phi, double& sum, double& peak,
                                            const GridField& psi, double psi_axis,
                                            double psi_boundary,
                                            const std::vector<double>& column_inverse) {
    using math::Lanes;
    const Grid& grid = psi.grid();
    const std::size_t nz = grid.nz;
    const std::size_t nr = grid.nr;
    const double denominator = psi_boundary - psi_axis;
    j_phi.resize(psi.values().size());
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

// The node loop and the scaling of J to i_target.
template <class Density>
Result<void> build_source_into(std::vector<double>& j_phi, const GridField& psi, double psi_axis,
                               double psi_boundary, double mu0, double i_target,
                               const std::vector<double>& column_inverse, const std::string& prefix,
                               Density density) {
    double sum = 0.0;
    if (Result<void> ok = source_nodes(j_phi, sum, psi, psi_axis, psi_boundary, mu0, column_inverse,
                                       prefix, density);
        !ok) {
        return ok;
    }
    return renormalise(j_phi, sum, psi.grid(), i_target, prefix);
}

template <class Density>
Result<std::vector<double>> build_source(const GridField& psi, double psi_axis, double psi_boundary,
                                         double mu0, double i_target, const std::string& prefix,
                                         Density density) {
    std::vector<double> j_phi;
    if (Result<void> ok =
            build_source_into(j_phi, psi, psi_axis, psi_boundary, mu0, i_target,
                              inverse_r_mu0_by_column(psi.grid(), mu0), prefix, density);
        !ok) {
        return ok.failure();
    }
    return j_phi;
}

}  // namespace

Result<void> check_source_inputs(const std::vector<double>& psi, const Grid& grid, double psi_axis,
                                 double psi_boundary, double mu0, double i_target) {
    const Result<GridField> field = checked_psi(psi, grid, psi_axis, psi_boundary, mu0, i_target);
    if (!field) return field.failure();
    return {};
}

Result<std::vector<double>> update_source(const std::vector<double>& psi, const Grid& grid,
                                          double psi_axis, double psi_boundary, double mu0,
                                          double i_target) {
    const Result<GridField> field = checked_psi(psi, grid, psi_axis, psi_boundary, mu0, i_target);
    if (!field) return field.failure();
    return build_source(*field, psi_axis, psi_boundary, mu0, i_target, "source update",
                        linear_density);
}

Result<std::vector<double>> update_source_from_profiles(
    const std::vector<double>& psi, const Grid& grid, double psi_axis, double psi_boundary,
    double mu0, double i_target, const PedestalParams& params_p, const PedestalParams& params_ff) {
    const Result<GridField> field = checked_psi(psi, grid, psi_axis, psi_boundary, mu0, i_target);
    if (!field) return field.failure();
    if (Result<void> ok = check_pedestal_params(params_p, "params_p"); !ok) {
        return ok.failure();
    }
    if (Result<void> ok = check_pedestal_params(params_ff, "params_ff"); !ok) {
        return ok.failure();
    }
    return build_source(*field, psi_axis, psi_boundary, mu0, i_target, "profile source update",
                        pedestal_density(params_p, params_ff));
}

std::vector<double> inverse_r_mu0_by_column(const Grid& grid, double mu0) {
    if (!rows_repeat_first(grid.rr, grid.nz, grid.nr)) return {};
    const std::size_t nr = grid.nr;
    std::vector<double> inverse(nr);
    for (std::size_t j = 0; j < nr; ++j) inverse[j] = 1.0 / (grid.rr[j] * mu0);
    return inverse;
}

SourceUpdate::SourceUpdate(const Grid& grid, double mu0, const PedestalParams* params_p,
                           const PedestalParams* params_ff)
    : grid_(grid), mu0_(mu0), radius_(GridField::scan(grid.rr, grid)),
      column_inverse_(inverse_r_mu0_by_column(grid, mu0)), params_p_(params_p),
      params_ff_(params_ff) {
    // The node loop in pairs takes the per-column constants and needs every radius positive
    // (every row of rr is the first one when those constants exist).
    lanes_ = !column_inverse_.empty();
    for (std::size_t j = 0; j < column_inverse_.size(); ++j) {
        if (!(grid.rr[j] > 0.0)) lanes_ = false;
    }
}

Result<void> SourceUpdate::run(std::vector<double>& j_phi, const GridField& psi, double psi_axis,
                               double psi_boundary, double i_target, std::vector<double>* rhs,
                               CurrentScaling* deferred) const {
    // The input tests of update_source in their order; psi's shape is its field's.
    if (Result<void> ok = check_source_grid(grid_); !ok) return ok;
    if (!radius_) return shape_mismatch("grid.rr", grid_.rr, grid_);
    if (Result<void> ok =
            check_source_values(psi, *radius_, psi_axis, psi_boundary, mu0_, i_target);
        !ok) {
        return ok;
    }
    if (params_p_ != nullptr) {
        if (Result<void> ok = check_pedestal_params(*params_p_, "params_p"); !ok) return ok;
        if (Result<void> ok = check_pedestal_params(*params_ff_, "params_ff"); !ok) return ok;
        if (Result<void> ok = build_source_into(j_phi, psi, psi_axis, psi_boundary, mu0_, i_target,
                                                column_inverse_, "profile source update",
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
    if (!lanes_ ||
        !linear_source_lanes(j_phi, sum, peak, psi, psi_axis, psi_boundary, column_inverse_)) {
        if (Result<void> ok = source_nodes(j_phi, sum, psi, psi_axis, psi_boundary, mu0_,
                                           column_inverse_, prefix, linear_density);
            !ok) {
            return ok;
        }
        peak = 0.0;
        for (const double v : j_phi) peak = std::max(peak, std::fabs(v));
    }
    if (deferred != nullptr && !column_inverse_.empty()) {
        const Result<CurrentScaling> scaling = scaling_to_target(sum, grid_, i_target, prefix);
        if (!scaling) return scaling.failure();
        // Rounding is monotonic, so every |J| * scale is finite exactly when the largest is.
        if (scaling->scaled_map && !std::isfinite(peak * scaling->scale)) {
            return config_error(prefix + " output contains non-finite values");
        }
        *deferred = *scaling;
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

}  // namespace rozude::core
