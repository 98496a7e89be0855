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
Result<void> check_source_values(bool psi_finite, bool radius_finite, double psi_axis,
                                 double psi_boundary, double mu0, double i_target) {
    if (!psi_finite || !radius_finite) {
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
    if (Result<void> ok = check_source_values(field->finite(), radius->finite(), psi_axis,
                                              psi_boundary, mu0, i_target);
        !ok) {
        return ok.failure();
    }
    return *field;
}

// Where node (i, j) of a field sits: row by row, or in the split layout.
struct RowMajor {
    std::size_t nr;
    std::size_t operator()(std::size_t i, std::size_t j) const { return i * nr + j; }
};
struct ByColour {
    const math::SplitLayout* layout;
    std::size_t operator()(std::size_t i, std::size_t j) const { return layout->index(i, j); }
};

// The node loop of both updates: `density(R, 1/(R mu0), v)` gives the current at a plasma
// node. The two updates differ only in their texts' prefix and in the density. The flux and
// j_phi are laid out as `at` says; j_phi holds +0.0 at every node beforehand and receives the
// plasma nodes. `sum` receives the running sum of J in row-major order.
template <class Density, class Places>
Result<void> source_nodes(double* j_phi, double& sum, const double* flux, Places at,
                          const Grid& grid, double psi_axis, double psi_boundary, double mu0,
                          const std::vector<double>& column_inverse, const std::string& prefix,
                          Density density) {
    const std::size_t nz = grid.nz;
    const std::size_t nr = grid.nr;
    const bool by_column = !column_inverse.empty();
    // Running sum of J in row-major order. The nodes outside the plasma hold +0.0, and adding
    // +0.0 never changes a sum that starts at +0.0 (it cannot become -0.0), so only plasma
    // nodes are added.
    sum = 0.0;
    const double denominator = psi_boundary - psi_axis;
    for (std::size_t i = 0; i < nz; ++i) {
        for (std::size_t j = 0; j < nr; ++j) {
            const std::size_t n = at(i, j);
            const double v = (flux[n] - psi_axis) / denominator;
            if (!std::isfinite(v)) {
                return config_error(prefix + " produced non-finite psi_norm at " +
                                    format_node(i, j));
            }
            if (!(v >= 0.0 && v < 1.0)) continue;
            const double r = grid.rr[i * nr + j];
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

// The rows that the lanes loop of the linear update works on: flux and density row by row,
// row-major (no layout) or in the split layout, with R and 1/(R mu0) at the positions of a row
// and by column.
struct LinearRows {
    const math::SplitLayout* split;
    std::size_t nz;
    std::size_t nr;
    std::size_t stride;
    const double* radius;          // at the positions of a row
    const double* inverse;         // at the positions of a row
    const double* column_radius;   // of column j
    const double* column_inverse;  // of column j

    std::size_t place(std::size_t j) const { return split != nullptr ? split->column(j) : j; }
};

// The node loop of the linear profiles in blocks of eight columns, with the values of
// source_nodes, for a grid whose radii are all positive and whose per-column constants 1/(R mu0)
// are finite. A block is two groups of four lanes: in the row-major layout eight consecutive
// columns; in the split layout, from column 1 on, four odd and four even columns, both groups
// starting a cache line, whose nodes alternate in the row. Returns false, leaving j_phi
// incomplete, when some node fails; source_nodes then finds the first of them and its message.
// `peak` receives the largest |J|.
//
// Inside the plasma 1 - v lies in (0, 1], so a = (1 - v) R and b = (1/(R mu0)) (1 - v) are
// finite and positive there, J = a 0.5 + b 0.5 is at least +0 everywhere and only psi_norm can
// fail: its test is the one left in the groups, and the largest J is the largest |J|.
template <bool Split>
[[gnu::always_inline]] inline bool linear_source_rows(double* j_phi, double& sum, double& peak,
                                                      const double* psi, const LinearRows& rows,
                                                      double psi_axis, double psi_boundary) {
    using math::Lanes;
    using math::load_lanes;
    constexpr std::size_t kW = math::kLanes;
    const std::size_t nz = rows.nz;
    const std::size_t nr = rows.nr;
    const std::size_t stride = rows.stride;
    const double* column_radius = rows.column_radius;
    const double* column_inverse = rows.column_inverse;
    // The first and the second group of block 0 within a row; block b lies `step` further on.
    const std::size_t first_group = Split ? rows.split->odd_start : 0;
    const std::size_t second_group = Split ? rows.split->even_start + 1 : kW;
    constexpr std::size_t step = Split ? kW : 2 * kW;
    const double* radius_first = rows.radius + first_group;
    const double* radius_second = rows.radius + second_group;
    const double* inverse_first = rows.inverse + first_group;
    const double* inverse_second = rows.inverse + second_group;
    const double denominator = psi_boundary - psi_axis;
    // v * 0 is 0 for finite v and NaN otherwise.
    Lanes checks = math::splat(0.0);
    // The running sum of J takes the nodes in row-major order; the +0.0 outside the plasma
    // leaves it as it is, so blocks found outside add nothing.
    double total = 0.0;
    const Lanes zero = math::splat(0.0);
    // Nodes far outside the plasma need no quotient: the difference times the reciprocal of
    // the denominator lies within a few units in the last place of psi_norm, so more than
    // 0.5 + 1e-12 away from 0.5 psi_norm is negative (not -0) or above 1, and finite below
    // 1e290 in size. Such nodes hold +0.0.
    const bool shortcut = std::fabs(denominator) < 1e290;
    const double reciprocal = 1.0 / denominator;
    auto outside = [&](const double* first, const double* second) __attribute__((always_inline)) {
        const Lanes d0 = math::abs_lanes((load_lanes(first) - psi_axis) * reciprocal - 0.5);
        const Lanes d1 = math::abs_lanes((load_lanes(second) - psi_axis) * reciprocal - 0.5);
        const Lanes low = d0 < d1 ? d0 : d1;
        const Lanes high = d0 < d1 ? d1 : d0;
        return math::all_set((low > 0.5 + 1e-12) & (high < 1e290));
    };
    Lanes largest = zero;
    double largest_single = 0.0;
    auto exact = [&](const double* flux, const double* radius, const double* inverse, double* out)
        __attribute__((always_inline)) {
        const Lanes v = (load_lanes(flux) - psi_axis) / denominator;
        const Lanes a = (1.0 - v) * load_lanes(radius);
        const Lanes b = load_lanes(inverse) * (1.0 - v);
        checks += v * 0.0;
        const Lanes current = math::zero_unless((v >= 0.0) & (v < 1.0), a * 0.5 + b * 0.5);
        largest = current > largest ? current : largest;
        math::store_lanes(out, current);
    };
    const std::size_t lead = Split ? 1 : 0;  // column 0 of the split layout comes alone
    const std::size_t blocks = (nr - lead) / (2 * kW);
    for (std::size_t i = 0; i < nz; ++i) {
        const double* flux = psi + i * stride;
        double* out = j_phi + i * stride;
        auto single = [&](std::size_t j) __attribute__((always_inline)) {
            const std::size_t q = Split ? rows.split->column(j) : j;
            const double v = (flux[q] - psi_axis) / denominator;
            if (!std::isfinite(v)) return false;
            out[q] = 0.0;
            if (!(v >= 0.0 && v < 1.0)) return true;
            const NodeCurrent current = linear_density(column_radius[j], column_inverse[j], v);
            if (current.failure != nullptr) return false;
            out[q] = current.value;
            total = total + current.value;
            largest_single = std::max(largest_single, current.value);
            return true;
        };
        if (Split && !single(0)) return false;
        const double* flux_first = flux + first_group;
        const double* flux_second = flux + second_group;
        double* out_first = out + first_group;
        double* out_second = out + second_group;
        // The blocks from first to last - 1 need the quotients; those before and after lie
        // outside (one predictable branch per block while looking for the plasma's ends).
        std::size_t first = 0;
        std::size_t last = blocks;
        if (shortcut) {
            for (; first < last; ++first) {
                const std::size_t at = first * step;
                if (!outside(flux_first + at, flux_second + at)) break;
                math::store_lanes(out_first + at, zero);
                math::store_lanes(out_second + at, zero);
            }
            for (; last > first; --last) {
                const std::size_t at = (last - 1) * step;
                if (!outside(flux_first + at, flux_second + at)) break;
                math::store_lanes(out_first + at, zero);
                math::store_lanes(out_second + at, zero);
            }
        }
        for (std::size_t block = first; block < last; ++block) {
            const std::size_t at = block * step;
            exact(flux_first + at, radius_first + at, inverse_first + at, out_first + at);
            exact(flux_second + at, radius_second + at, inverse_second + at, out_second + at);
            // Read back from the stores: one addition each, in row-major order.
            const double* a = out_first + at;
            const double* b = out_second + at;
            if (Split) {
#pragma GCC unroll 4
                for (std::size_t q = 0; q < kW; ++q) {
                    total = total + a[q];
                    total = total + b[q];
                }
            } else {
#pragma GCC unroll 4
                for (std::size_t q = 0; q < kW; ++q) total = total + a[q];
#pragma GCC unroll 4
                for (std::size_t q = 0; q < kW; ++q) total = total + b[q];
            }
        }
        for (std::size_t j = lead + blocks * 2 * kW; j < nr; ++j) {
            if (!single(j)) return false;
        }
    }
    if (!math::all_zero(checks)) return false;
    sum = total;
    peak = largest_single;
    for (std::size_t lane = 0; lane < kW; ++lane) peak = std::max(peak, largest[lane]);
    return true;
}

ROZUDE_LANE_KERNEL bool linear_source_lanes(double* j_phi, double& sum, double& peak,
                                            const double* psi, const LinearRows& rows,
                                            double psi_axis, double psi_boundary) {
    if (rows.split != nullptr) {
        return linear_source_rows<true>(j_phi, sum, peak, psi, rows, psi_axis, psi_boundary);
    }
    return linear_source_rows<false>(j_phi, sum, peak, psi, rows, psi_axis, psi_boundary);
}

// The largest |J| of a density, for one that the node loop formed.
double largest_magnitude(const double* j_phi, std::size_t count) {
    double peak = 0.0;
    for (std::size_t n = 0; n < count; ++n) peak = std::max(peak, std::fabs(j_phi[n]));
    return peak;
}

// The node loop and the scaling of J to i_target.
template <class Density>
Result<void> build_source_into(std::vector<double>& j_phi, const GridField& psi, double psi_axis,
                               double psi_boundary, double mu0, double i_target,
                               const std::vector<double>& column_inverse, const std::string& prefix,
                               Density density) {
    double sum = 0.0;
    j_phi.assign(psi.values().size(), 0.0);
    if (Result<void> ok =
            source_nodes(j_phi.data(), sum, psi.data(), RowMajor{psi.grid().nr}, psi.grid(),
                         psi_axis, psi_boundary, mu0, column_inverse, prefix, density);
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
    // The lanes loop takes the per-column constants and needs every radius positive and every
    // 1/(R mu0) finite (every row of rr is the first one when those constants exist).
    lanes_ = !column_inverse_.empty();
    for (std::size_t j = 0; j < column_inverse_.size(); ++j) {
        if (!(grid.rr[j] > 0.0) || !std::isfinite(column_inverse_[j])) lanes_ = false;
    }
}

Result<void> SourceUpdate::check(bool psi_finite, double psi_axis, double psi_boundary,
                                 double i_target) const {
    if (Result<void> ok = check_source_grid(grid_); !ok) return ok;
    if (!radius_) return shape_mismatch("grid.rr", grid_.rr, grid_);
    return check_source_values(psi_finite, radius_->finite(), psi_axis, psi_boundary, mu0_,
                               i_target);
}

Result<void> SourceUpdate::run(std::vector<double>& j_phi, const GridField& psi, double psi_axis,
                               double psi_boundary, double i_target, std::vector<double>* rhs,
                               CurrentScaling* deferred) const {
    // The input tests of update_source in their order; psi's shape is its field's.
    if (Result<void> ok = check(psi.finite(), psi_axis, psi_boundary, i_target); !ok) return ok;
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
    const std::size_t nr = grid_.nr;
    j_phi.resize(psi.values().size());
    const LinearRows rows{nullptr,
                          grid_.nz,
                          nr,
                          nr,
                          grid_.rr.data(),
                          column_inverse_.data(),
                          grid_.rr.data(),
                          column_inverse_.data()};
    if (!lanes_ ||
        !linear_source_lanes(j_phi.data(), sum, peak, psi.data(), rows, psi_axis, psi_boundary)) {
        std::fill(j_phi.begin(), j_phi.end(), 0.0);
        if (Result<void> ok =
                source_nodes(j_phi.data(), sum, psi.data(), RowMajor{nr}, grid_, psi_axis,
                             psi_boundary, mu0_, column_inverse_, prefix, linear_density);
            !ok) {
            return ok;
        }
        peak = largest_magnitude(j_phi.data(), j_phi.size());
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

SplitColumns SourceUpdate::split_columns(const math::SplitLayout& layout) const {
    SplitColumns columns;
    columns.layout = layout;
    if (column_inverse_.empty()) return columns;
    columns.radius.assign(layout.stride, 0.0);
    columns.inverse.assign(layout.stride, 0.0);
    for (std::size_t j = 0; j < layout.nr; ++j) {
        columns.radius[layout.column(j)] = grid_.rr[j];
        columns.inverse[layout.column(j)] = column_inverse_[j];
    }
    return columns;
}

Result<CurrentScaling> SourceUpdate::run_split(math::AlignedValues& j_phi, const double* psi,
                                               bool psi_finite, const SplitColumns& columns,
                                               double psi_axis, double psi_boundary,
                                               double i_target) const {
    if (Result<void> ok = check(psi_finite, psi_axis, psi_boundary, i_target); !ok) {
        return ok.failure();
    }
    const std::string prefix = "source update";
    const math::SplitLayout& layout = columns.layout;
    double sum = 0.0;
    double peak = 0.0;
    j_phi.resize(layout.size());
    const LinearRows rows{&layout,
                          layout.nz,
                          layout.nr,
                          layout.stride,
                          columns.radius.data(),
                          columns.inverse.data(),
                          grid_.rr.data(),
                          column_inverse_.data()};
    if (!lanes_ ||
        !linear_source_lanes(j_phi.data(), sum, peak, psi, rows, psi_axis, psi_boundary)) {
        std::fill(j_phi.begin(), j_phi.end(), 0.0);
        if (Result<void> ok =
                source_nodes(j_phi.data(), sum, psi, ByColour{&layout}, grid_, psi_axis,
                             psi_boundary, mu0_, column_inverse_, prefix, linear_density);
            !ok) {
            return ok.failure();
        }
        peak = largest_magnitude(j_phi.data(), j_phi.size());
    }
    const Result<CurrentScaling> scaling = scaling_to_target(sum, grid_, i_target, prefix);
    if (!scaling) return scaling.failure();
    // Rounding is monotonic, so every |J| * scale is finite exactly when the largest is.
    if (scaling->scaled_map && !std::isfinite(peak * scaling->scale)) {
        return config_error(prefix + " output contains non-finite values");
    }
    return *scaling;
}

RozudeError require_params_p() {
    return RozudeError::config("external profile mode requires params_p to be set");
}

RozudeError require_params_ff() {
    return RozudeError::config("external profile mode requires params_ff to be set");
}

}  // namespace rozude::core
