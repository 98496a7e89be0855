// Grid operations of the equilibrium besides the source update: magnetic axis, x-point,
// poloidal field, and the Jacobi and kernel SOR relaxation sweeps.
#include "axis.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "format.hpp"
#include "sor.hpp"
#include "validate_grid.hpp"

namespace rozude::core {

namespace {

// Formats a node as "(i, j)", row index first, for the error messages below.
std::string node_text(std::size_t i, std::size_t j) {
    return "(" + std::to_string(i) + ", " + std::to_string(j) + ")";
}

// Borrows the vector's storage as nz rows of nr values without checking its size, so callers check
// the shape first, and the view is only valid while the vector is neither resized nor destroyed.
math::ConstField view_of(const std::vector<double>& values, const Grid& grid) {
    return {values.data(), static_cast<std::size_t>(grid.nz), static_cast<std::size_t>(grid.nr)};
}

}  // namespace

// Row-major scan for the largest psi; the strict > keeps the first of equal maxima, and NaN never
// wins. With nr = 2 and psi = [1, 3, 3, 2], the 3 at (0, 1) is chosen. With no values scanned, it
// returns the first node's R and Z with psi of minus infinity.
MagneticAxis find_magnetic_axis(const std::vector<double>& psi, const Grid& grid) {
    const std::size_t nz = grid.nz;
    const std::size_t nr = grid.nr;
    double best = -std::numeric_limits<double>::infinity();
    std::size_t best_i = 0;
    std::size_t best_j = 0;
    // Only whole rows that psi actually holds are scanned, up to nz, so a short psi is never read
    // past its end.
    const std::size_t rows = nr == 0 ? 0 : std::min(nz, psi.size() / nr);
    for (std::size_t i = 0; i < rows; ++i) {
        for (std::size_t j = 0; j < nr; ++j) {
            const double v = psi[i * nr + j];
            if (v > best) {
                best = v;
                best_i = i;
                best_j = j;
            }
        }
    }
    return {grid.r[best_j], grid.z[best_i], best};
}

// Inputs are checked in this order: z_min, grid size, psi shape, finite psi, finite axes. The
// first failure is returned. Only nodes with zz below 0.5 * z_min are searched.
Result<XPoint> find_x_point(const std::vector<double>& psi, const Grid& grid, double z_min) {
    if (!std::isfinite(z_min)) {
        return config_error("x-point z_min must be finite, got " + format_float(z_min));
    }
    if (grid.nz < 2 || grid.nr < 2) {
        return config_error("x-point grid requires nz,nr >= 2, got nz=" + std::to_string(grid.nz) +
                            " nr=" + std::to_string(grid.nr));
    }
    if (!has_shape(psi, grid.nz, grid.nr)) {
        return config_error("x-point psi shape mismatch: expected " +
                            format_shape(grid.nz, grid.nr) + ", got " +
                            shape_text(psi, grid.nz, grid.nr));
    }
    if (!all_finite(psi)) return config_error("x-point psi contains non-finite values");
    if (!all_finite(grid.r) || !all_finite(grid.z)) {
        return config_error("x-point grid axes must be finite");
    }
    // The gradient (central inside, one-sided at the edges) is only needed in the search
    // region, so it is formed node by node there, with the same differences as gradient_2d.
    const std::size_t nz = grid.nz;
    const std::size_t nr = grid.nr;
    const double two_dz = grid.dz + grid.dz;
    const double two_dr = grid.dr + grid.dr;
    const double threshold = 0.5 * z_min;
    double smallest = std::numeric_limits<double>::max();
    // Square of the magnitude of the current candidate: sqrt is monotonic, so a node whose
    // squared magnitude is not below it cannot have a strictly smaller magnitude.
    double smallest_m2 = std::numeric_limits<double>::infinity();
    bool found = false;
    std::size_t best_i = 0;
    std::size_t best_j = 0;
    for (std::size_t i = 0; i < nz; ++i) {
        const double* row = psi.data() + i * nr;
        // At the first and last rows hi or lo falls back to the row itself, so hi - lo becomes a
        // one-sided difference and z_step is a single dz. At i = 0, for example, the result is
        // (psi[1][j] - psi[0][j]) / dz.
        const double* hi = psi.data() + (i + 1 < nz ? i + 1 : i) * nr;
        const double* lo = psi.data() + (i > 0 ? i - 1 : i) * nr;
        const double z_step = (i == 0 || i + 1 == nz) ? grid.dz : two_dz;
        for (std::size_t j = 0; j < nr; ++j) {
            const std::size_t n = i * nr + j;
            // Written as !(zz < threshold) so that a NaN zz also leaves the node out of the
            // search.
            if (!(grid.zz[n] < threshold)) continue;
            const double g_z = (hi[j] - lo[j]) / z_step;
            double g_r;
            if (j == 0) {
                g_r = (row[1] - row[0]) / grid.dr;
            } else if (j + 1 == nr) {
                g_r = (row[j] - row[j - 1]) / grid.dr;
            } else {
                g_r = (row[j + 1] - row[j - 1]) / two_dr;
            }
            const double m2 = g_r * g_r + g_z * g_z;
            // Squaring large gradients can overflow to infinity, which is reported with the node
            // instead of being skipped.
            if (!std::isfinite(m2)) {
                return config_error("x-point gradient magnitude became invalid at " +
                                    node_text(i, j));
            }
            if (!(m2 < smallest_m2)) continue;
            const double m = std::sqrt(m2);
            // The strict < means that among equal magnitudes the first node in row-major order is
            // kept.
            if (m < smallest) {
                smallest = m;
                smallest_m2 = m2;
                found = true;
                best_i = i;
                best_j = j;
            }
        }
    }
    // This is reached when no node's zz lies below the threshold.
    if (!found) return config_error("x-point search region is empty for provided z_min threshold");
    const XPoint x{grid.r[best_j], grid.z[best_i], psi[best_i * nr + best_j]};
    if (!std::isfinite(x.r) || !std::isfinite(x.z) || !std::isfinite(x.psi)) {
        return config_error("x-point output contains non-finite values");
    }
    return x;
}

Result<PoloidalField> compute_b_field(const std::vector<double>& psi, const Grid& grid) {
    if (grid.nz < 2 || grid.nr < 2) {
        return config_error("b-field grid requires nz,nr >= 2, got nz=" + std::to_string(grid.nz) +
                            " nr=" + std::to_string(grid.nr));
    }
    // Spacings that are NaN, infinite, or no larger in magnitude than eps are refused, because the
    // gradient divides by them.
    const double eps = 2.220446049250313e-16;
    if (!std::isfinite(grid.dr) || !std::isfinite(grid.dz) || !(std::fabs(grid.dr) > eps) ||
        !(std::fabs(grid.dz) > eps)) {
        return config_error("b-field grid spacing must be finite and non-zero, got dr=" +
                            format_float(grid.dr) + " dz=" + format_float(grid.dz));
    }
    const std::string expected = format_shape(grid.nz, grid.nr);
    if (!has_shape(psi, grid.nz, grid.nr)) {
        return config_error("b-field psi shape mismatch: expected " + expected + ", got " +
                            shape_text(psi, grid.nz, grid.nr));
    }
    if (!has_shape(grid.rr, grid.nz, grid.nr)) {
        return config_error("b-field grid.rr shape mismatch: expected " + expected + ", got " +
                            shape_text(grid.rr, grid.nz, grid.nr));
    }
    if (!has_shape(grid.zz, grid.nz, grid.nr)) {
        return config_error("b-field grid.zz shape mismatch: expected " + expected + ", got " +
                            shape_text(grid.zz, grid.nz, grid.nr));
    }
    if (!all_finite(psi)) return config_error("b-field psi contains non-finite values");
    // The gradient is taken only after psi has passed the shape and finiteness checks.
    math::Gradient2D grad = math::gradient_2d(view_of(psi, grid), grid.dr, grid.dz);
    const std::size_t nz = grid.nz;
    const std::size_t nr = grid.nr;
    PoloidalField field{std::move(grad.d_dz), std::move(grad.d_dr)};
    // The gradient arrays are turned into the field in place: d/dZ into B_R, d/dR into B_Z.
    for (std::size_t i = 0; i < nz; ++i) {
        for (std::size_t j = 0; j < nr; ++j) {
            const std::size_t n = i * nr + j;
            const double r = grid.rr[n];
            // Radii are checked node by node in row-major order, so the error names the first bad
            // node and the partly converted field is discarded.
            if (!std::isfinite(r) || !(r > 0.0)) {
                return config_error("b-field radius must be finite and > 0 at " + node_text(i, j) +
                                    ", got " + format_float(r));
            }
            // Radii below 1e-6 are raised to 1e-6, which caps q at 1e6. The results are B_R =
            // -(dpsi/dZ)/R and B_Z = (dpsi/dR)/R. For example, R = 2 and dpsi/dZ = 4 give B_R =
            // -2.
            const double q = 1.0 / std::max(r, 1e-6);
            field.b_r[n] = (-q) * field.b_r[n];
            field.b_z[n] = q * field.b_z[n];
            // A finite gradient divided by a small radius can still overflow.
            if (!std::isfinite(field.b_r[n]) || !std::isfinite(field.b_z[n])) {
                return config_error("b-field output became non-finite at " + node_text(i, j));
            }
        }
    }
    return field;
}

// out starts as a copy of psi, so the boundary rows and columns keep psi's values. A grid under 3
// x 3, or arrays too short, yields that copy unchanged. The nz < 3 test runs before the divisions,
// so nz is never 0 there.
void jacobi_sweep_into(std::vector<double>& out, const std::vector<double>& psi,
                       const std::vector<double>& rhs, std::size_t nz, std::size_t nr, double h) {
    out = psi;
    // Arrays that do not cover nz x nr are left as they are rather than read out of bounds.
    if (nz < 3 || nr < 3 || psi.size() / nz < nr || rhs.size() / nz < nr) return;
    const double h2 = h * h;
    for (std::size_t i = 1; i + 1 < nz; ++i) {
        const double* up = psi.data() + (i - 1) * nr;
        const double* mid = psi.data() + i * nr;
        const double* down = psi.data() + (i + 1) * nr;
        const double* source = rhs.data() + i * nr;
        double* target = out.data() + i * nr;
        for (std::size_t j = 1; j + 1 < nr; ++j) {
            // Every neighbour is read from psi, never from out, so each new value uses only the
            // previous iterate. The grouping fixes the order of the additions. Neighbours all 1,
            // source 4 and h = 0.5 give (4 - 1) * 0.25 = 0.75.
            target[j] = ((((down[j] + up[j]) + mid[j - 1]) + mid[j + 1]) - source[j] * h2) * 0.25;
        }
    }
}

// Allocating form of jacobi_sweep_into.
std::vector<double> jacobi_sweep(const std::vector<double>& psi, const std::vector<double>& rhs,
                                 std::size_t nz, std::size_t nr, double h) {
    std::vector<double> out;
    jacobi_sweep_into(out, psi, rhs, nz, nr, h);
    return out;
}

// The view points into grid.rr, so the grid must outlive it. z must be non-empty for front() and
// back().
math::StencilGrid stencil_of(const Grid& grid) {
    math::StencilGrid view;
    view.nz = grid.nz;
    view.nr = grid.nr;
    view.dr = grid.dr;
    view.dz = grid.dz;
    view.rr = grid.rr.data();
    view.rr_row_stride = grid.nr;
    view.z_first = grid.z.front();
    view.z_last = grid.z.back();
    const std::size_t row_bytes = static_cast<std::size_t>(grid.nr) * sizeof(double);
    bool same_rows = true;
    // Rows are compared bytewise with the first row, stopping at the first difference. When all
    // rows match, the stride is 0, so one row of radii stands for all of them.
    for (std::size_t i = 1; i < grid.nz && same_rows; ++i) {
        same_rows = std::memcmp(grid.rr.data() + i * grid.nr, grid.rr.data(), row_bytes) == 0;
    }
    if (same_rows) view.rr_row_stride = 0;
    return view;
}

// In-place red-black SOR over interior nodes only. Node (i, j) becomes (1 - omega) * old + omega *
// (t - rhs) / g, where t is the weighted sum of its four neighbours and g is the diagonal 2/dr^2 +
// 2/dz^2. With omega = 1 this reduces to (t - rhs) / g.
void kernel_sor_sweep(math::Field psi, math::ConstField rhs, const math::StencilGrid& view,
                      double omega) {
    const std::size_t nz = psi.rows;
    const std::size_t nr = psi.cols;
    if (nz < 3 || nr < 3) return;
    const double e = 1.0 / (view.dz * view.dz);
    const double f = 1.0 / (view.dr * view.dr);
    const double g = 2.0 / (view.dr * view.dr) + 2.0 / (view.dz * view.dz);
    const double keep = 1.0 - omega;
    // F - M for the neighbour at larger R, F + M for the one at smaller R, R floored at 1e-10.
    math::RadialWeights weights(view, f, 1e-10);
    // The four neighbours of a node have the other parity, so within a pass no update reads
    // another from the same pass. The second pass reads the values the first pass has just
    // written.
    for (std::size_t parity = 0; parity < 2; ++parity) {
        for (std::size_t i = 1; i + 1 < nz; ++i) {
            const double* up = psi.row(i - 1);
            double* mid = psi.row(i);
            const double* down = psi.row(i + 1);
            const double* source = rhs.row(i);
            const double* f_minus_m = nullptr;
            const double* f_plus_m = nullptr;
            weights.row(i, f_minus_m, f_plus_m);
            // First pass: i + j even; second pass: i + j odd.
            for (std::size_t j = 1 + ((i + 1 + parity) & 1); j + 1 < nr; j += 2) {
                double t = f_plus_m[j] * mid[j - 1] + f_minus_m[j] * mid[j + 1];
                t = e * up[j] + t;
                t = e * down[j] + t;
                mid[j] = mid[j] * keep + ((t - source[j]) / g) * omega;
            }
        }
    }
}

// Grids under 3 x 3 and arrays that do not match the grid return silently with psi untouched. Each
// call rebuilds the stencil view, and with it the scan of rr's rows.
void kernel_sor_sweep(std::vector<double>& psi, const std::vector<double>& rhs, const Grid& grid,
                      double omega) {
    if (grid.nz < 3 || grid.nr < 3) return;
    if (!has_shape(psi, grid.nz, grid.nr) || !has_shape(rhs, grid.nz, grid.nr) ||
        !has_shape(grid.rr, grid.nz, grid.nr)) {
        return;  // arrays that do not match the grid are not swept
    }
    kernel_sor_sweep(math::Field{psi.data(), static_cast<std::size_t>(grid.nz),
                                 static_cast<std::size_t>(grid.nr)},
                     view_of(rhs, grid), stencil_of(grid), omega);
}

}  // namespace rozude::core
