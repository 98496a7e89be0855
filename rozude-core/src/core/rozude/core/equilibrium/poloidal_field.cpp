// Poloidal magnetic field of a flux map: B_R = -(1/R) dpsi/dZ and B_Z = (1/R) dpsi/dR from the
// central (edge: one-sided) differences of the flux.
#include "rozude/core/equilibrium/poloidal_field.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "rozude/base/format.hpp"
#include "rozude/base/grid_checks.hpp"
#include "rozude/math/gradient.hpp"
#include "rozude/math/lanes.hpp"
#include "rozude/math/sor.hpp"

namespace rozude::core {

namespace {

// The tests that come before the flux's shape: the grid's counts and spacings.
Result<void> check_field_grid(const Grid& grid) {
    if (grid.nz < 2 || grid.nr < 2) {
        return config_error("b-field grid requires nz,nr >= 2, got nz=" + std::to_string(grid.nz) +
                            " nr=" + std::to_string(grid.nr));
    }
    const double eps = 2.220446049250313e-16;
    if (!std::isfinite(grid.dr) || !std::isfinite(grid.dz) || !(std::fabs(grid.dr) > eps) ||
        !(std::fabs(grid.dz) > eps)) {
        return config_error("b-field grid spacing must be finite and non-zero, got dr=" +
                            format_float(grid.dr) + " dz=" + format_float(grid.dz));
    }
    return {};
}

// "b-field <name> shape mismatch: expected (nz, nr), got (rows, cols)".
Unexpected<RozudeError> shape_mismatch(const char* name, const std::vector<double>& values,
                                       const Grid& grid) {
    return config_error(std::string("b-field ") + name + " shape mismatch: expected " +
                        format_shape(grid.nz, grid.nr) + ", got " +
                        shape_text(values, grid.nz, grid.nr));
}

// The field from the gradient in place when every row of the radius mesh is the first one: the
// factor 1/max(R, 1e-6) once per column (into `factor`, nr values), four nodes at a time. Returns
// false, the arrays then partly turned, when some radius or some field value fails its test; the
// caller then forms the field node by node (from the gradient again) for the first failing node
// and its message. Built in versions, it must not throw (lanes.hpp): the caller allocates.
ROZUDE_LANE_KERNEL bool field_by_columns(PoloidalField& field, const Grid& grid, double* factor) {
    const std::size_t nz = grid.nz;
    const std::size_t nr = grid.nr;
    for (std::size_t j = 0; j < nr; ++j) {
        const double r = grid.rr[j];
        if (!std::isfinite(r) || !(r > 0.0)) return false;
        factor[j] = 1.0 / std::max(r, 1e-6);
    }
    // v * 0 is 0 for finite v and NaN otherwise.
    math::Lanes checks = math::splat(0.0);
    double check_one = 0.0;
    for (std::size_t i = 0; i < nz; ++i) {
        double* b_r = field.b_r.data() + i * nr;
        double* b_z = field.b_z.data() + i * nr;
        std::size_t j = 0;
        for (; j + math::kLanes <= nr; j += math::kLanes) {
            const math::Lanes q = math::load_lanes(factor + j);
            const math::Lanes radial = (-q) * math::load_lanes(b_r + j);
            const math::Lanes vertical = q * math::load_lanes(b_z + j);
            math::store_lanes(b_r + j, radial);
            math::store_lanes(b_z + j, vertical);
            checks += radial * 0.0 + vertical * 0.0;
        }
        for (; j < nr; ++j) {
            const double q = factor[j];
            b_r[j] = (-q) * b_r[j];
            b_z[j] = q * b_z[j];
            check_one += b_r[j] * 0.0 + b_z[j] * 0.0;
        }
    }
    return math::all_zero(checks) && check_one == 0.0;
}

}  // namespace

Result<PoloidalField> compute_b_field(const std::vector<double>& psi, const Grid& grid) {
    if (Result<void> ok = check_field_grid(grid); !ok) return ok.failure();
    const std::optional<GridField> field = GridField::scan(psi, grid);
    if (!field) return shape_mismatch("psi", psi, grid);
    return compute_b_field(*field);
}

Result<PoloidalField> compute_b_field(const GridField& psi) {
    const Grid& grid = psi.grid();
    if (Result<void> ok = check_field_grid(grid); !ok) return ok.failure();
    if (!has_shape(grid.rr, grid.nz, grid.nr)) return shape_mismatch("grid.rr", grid.rr, grid);
    if (!has_shape(grid.zz, grid.nz, grid.nr)) return shape_mismatch("grid.zz", grid.zz, grid);
    if (!psi.finite()) return config_error("b-field psi contains non-finite values");
    math::Gradient2D grad = math::gradient_2d(psi.view(), grid.dr, grid.dz);
    const std::size_t nz = grid.nz;
    const std::size_t nr = grid.nr;
    PoloidalField field{std::move(grad.d_dz), std::move(grad.d_dr)};
    // The gradient arrays are turned into the field in place: d/dZ into B_R, d/dR into B_Z.
    if (rows_repeat_first(grid.rr, grid.nz, grid.nr)) {
        std::vector<double> factor(nr);
        if (field_by_columns(field, grid, factor.data())) return field;
        grad = math::gradient_2d(psi.view(), grid.dr, grid.dz);
        field = PoloidalField{std::move(grad.d_dz), std::move(grad.d_dr)};
    }
    for (std::size_t i = 0; i < nz; ++i) {
        for (std::size_t j = 0; j < nr; ++j) {
            const std::size_t n = i * nr + j;
            const double r = grid.rr[n];
            if (!std::isfinite(r) || !(r > 0.0)) {
                return config_error("b-field radius must be finite and > 0 at " +
                                    format_node(i, j) + ", got " + format_float(r));
            }
            const double q = 1.0 / std::max(r, 1e-6);
            field.b_r[n] = (-q) * field.b_r[n];
            field.b_z[n] = q * field.b_z[n];
            if (!std::isfinite(field.b_r[n]) || !std::isfinite(field.b_z[n])) {
                return config_error("b-field output became non-finite at " + format_node(i, j));
            }
        }
    }
    return field;
}

}  // namespace rozude::core
