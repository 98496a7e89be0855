// Poloidal magnetic field of a flux map: B_R = -(1/R) dpsi/dZ and B_Z = (1/R) dpsi/dR from the
// central (edge: one-sided) differences of the flux.
#include "rozude/core/equilibrium/poloidal_field.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "rozude/base/format.hpp"
#include "rozude/base/grid_checks.hpp"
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
