// Grid operations of the equilibrium besides the source update: magnetic axis, x-point,
// poloidal field, and the Jacobi and kernel SOR relaxation sweeps.
#include "rozude/core/equilibrium/axis.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "rozude/base/format.hpp"
#include "rozude/math/lanes.hpp"
#include "rozude/math/sor.hpp"
#include "rozude/base/grid_checks.hpp"

namespace rozude::core {

namespace {

std::string node_text(std::size_t i, std::size_t j) {
    return "(" + std::to_string(i) + ", " + std::to_string(j) + ")";
}

math::ConstField view_of(const std::vector<double>& values, const Grid& grid) {
    return {values.data(), static_cast<std::size_t>(grid.nz), static_cast<std::size_t>(grid.nr)};
}

// Squared gradient magnitudes of a whole row with the divisions of the x-point search replaced
// by products with the reciprocal steps, into out[0..nr); their smallest value, and whether
// every one lies below 1e300 (none NaN).
struct ApproximateRow {
    double low;
    bool all_moderate;
};

ROZUDE_LANE_KERNEL ApproximateRow approximate_row(const double* mid, const double* up,
                                                  const double* down, std::size_t nr,
                                                  double per_z, double per_r, double per_edge,
                                                  double* out) {
    using math::Lanes;
    out[0] = ((mid[1] - mid[0]) * per_edge) * ((mid[1] - mid[0]) * per_edge) +
             ((up[0] - down[0]) * per_z) * ((up[0] - down[0]) * per_z);
    const double last_r = (mid[nr - 1] - mid[nr - 2]) * per_edge;
    const double last_z = (up[nr - 1] - down[nr - 1]) * per_z;
    out[nr - 1] = last_r * last_r + last_z * last_z;
    Lanes low = math::splat(std::min(out[0], out[nr - 1]));
    Lanes moderate = math::splat(out[0] < 1e300 && out[nr - 1] < 1e300 ? 0.0 : 1.0);
    std::size_t j = 1;
    for (; j + math::kLanes < nr; j += math::kLanes) {
        const Lanes g_z = (math::load_lanes(up + j) - math::load_lanes(down + j)) * per_z;
        const Lanes g_r = (math::load_lanes(mid + j + 1) - math::load_lanes(mid + j - 1)) * per_r;
        const Lanes m2 = g_r * g_r + g_z * g_z;
        math::store_lanes(out + j, m2);
        low = m2 < low ? m2 : low;
        moderate += m2 < 1e300 ? math::splat(0.0) : math::splat(1.0);
    }
    for (; j + 1 < nr; ++j) {
        const double g_r = (mid[j + 1] - mid[j - 1]) * per_r;
        const double g_z = (up[j] - down[j]) * per_z;
        out[j] = g_r * g_r + g_z * g_z;
        low[0] = std::min(low[0], out[j]);
        if (!(out[j] < 1e300)) moderate[0] += 1.0;
    }
    double smallest = low[0];
    for (std::size_t lane = 1; lane < math::kLanes; ++lane) {
        smallest = std::min(smallest, low[lane]);
    }
    return {smallest, math::all_zero(moderate)};
}

// Whether an approximation (see approximate_row) shows the exact squared magnitude to be
// finite and not below `bound`.
bool clearly_above(double approximation, double bound) {
    return approximation > bound * (1.0 + 1e-12) && approximation > 1e-290 &&
           approximation < 1e300;
}

// clearly_above for four approximations at once: whether it holds for every one.
[[gnu::always_inline]] inline bool clearly_above_all(const math::Lanes& approximation,
                                                     double bound) {
    return math::all_set((approximation > bound * (1.0 + 1e-12)) & (approximation > 1e-290) &
                         (approximation < 1e300));
}

}  // namespace

LaneMaximum::LaneMaximum(std::size_t first_node, std::size_t node_stride)
    : best(math::splat(-std::numeric_limits<double>::infinity())),
      where(math::splat(kNone)),
      first(first_node),
      stride(node_stride) {}

MagneticAxis first_maximum(std::initializer_list<const LaneMaximum*> lanes,
                           const std::vector<double>& psi, std::size_t done, std::size_t count,
                           const Grid& grid) {
    // The first node holding the overall maximum is the earliest of the lanes' nodes equal to
    // it: a lane whose maximum is smaller holds no value equal to the overall one.
    double best_value = -std::numeric_limits<double>::infinity();
    std::size_t best_n = 0;
    bool found = false;
    for (const LaneMaximum* m : lanes) {
        for (std::size_t lane = 0; lane < math::kLanes; ++lane) {
            if (m->where[lane] == LaneMaximum::kNone) continue;
            const auto at = static_cast<std::size_t>(m->where[lane]) * m->stride + m->first + lane;
            if (!found || m->best[lane] > best_value ||
                (m->best[lane] == best_value && at < best_n)) {
                best_value = psi[at];
                best_n = at;
                found = true;
            }
        }
    }
    // The nodes after those of the lanes, one by one.
    for (std::size_t n = done; n < count; ++n) {
        if (psi[n] > best_value) {
            best_value = psi[n];
            best_n = n;
        }
    }
    const std::size_t nr = grid.nr == 0 ? 1 : grid.nr;
    return {grid.r[best_n % nr], grid.z[best_n / nr], best_value};
}

ROZUDE_LANE_KERNEL MagneticAxis find_magnetic_axis(const std::vector<double>& psi,
                                                   const Grid& grid) {
    const std::size_t nr = grid.nr;
    const std::size_t rows = nr == 0 ? 0 : std::min<std::size_t>(grid.nz, psi.size() / nr);
    const std::size_t count = rows * nr;
    // Four independent groups of lanes, so that the comparisons do not wait on each other.
    constexpr std::size_t kStride = 4 * math::kLanes;
    constexpr std::size_t kStep = math::kLanes;
    LaneMaximum m0(0, kStride);
    LaneMaximum m1(kStep, kStride);
    LaneMaximum m2(2 * kStep, kStride);
    LaneMaximum m3(3 * kStep, kStride);
    const double* values = psi.data();
    std::size_t n = 0;
    math::Lanes call = math::splat(0.0);
    for (; n + kStride <= count; n += kStride) {
        m0.take(math::load_lanes(values + n), call);
        m1.take(math::load_lanes(values + n + kStep), call);
        m2.take(math::load_lanes(values + n + 2 * kStep), call);
        m3.take(math::load_lanes(values + n + 3 * kStep), call);
        call += 1.0;
    }
    return first_maximum({&m0, &m1, &m2, &m3}, psi, n, count, grid);
}

XPointRegion x_point_region(const Grid& grid, double z_min) {
    XPointRegion region;
    const std::size_t nz = grid.nz;
    const std::size_t nr = grid.nr;
    region.rows.assign(nz, XPointRegion::kNone);
    // A mesh that does not cover the grid has no node to search.
    if (!has_shape(grid.zz, grid.nz, grid.nr)) return region;
    const double threshold = 0.5 * z_min;
    for (std::size_t i = 0; i < nz; ++i) {
        std::size_t inside = 0;
        for (std::size_t j = 0; j < nr; ++j) {
            if (grid.zz[i * nr + j] < threshold) ++inside;
        }
        region.rows[i] = inside == 0    ? XPointRegion::kNone
                         : inside == nr ? XPointRegion::kAll
                                        : XPointRegion::kSome;
    }
    return region;
}

Result<XPoint> find_x_point(const std::vector<double>& psi, const Grid& grid, double z_min) {
    return find_x_point(psi, grid, z_min, x_point_region(grid, z_min), false);
}

ROZUDE_LANE_KERNEL Result<XPoint> find_x_point(const std::vector<double>& psi, const Grid& grid,
                                               double z_min, const XPointRegion& region,
                                               bool psi_known_finite) {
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
    if (!psi_known_finite && !all_finite(psi)) {
        return config_error("x-point psi contains non-finite values");
    }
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
    std::vector<double> row_m2(nr);
    for (std::size_t i = 0; i < nz && i < region.rows.size(); ++i) {
        const unsigned char kind = region.rows[i];
        if (kind == XPointRegion::kNone) continue;
        const double* row = psi.data() + i * nr;
        const double* hi = psi.data() + (i + 1 < nz ? i + 1 : i) * nr;
        const double* lo = psi.data() + (i > 0 ? i - 1 : i) * nr;
        const double z_step = (i == 0 || i + 1 == nz) ? grid.dz : two_dz;
        auto m2_at = [&](std::size_t j) {
            const double g_z = (hi[j] - lo[j]) / z_step;
            double g_r;
            if (j == 0) {
                g_r = (row[1] - row[0]) / grid.dr;
            } else if (j + 1 == nr) {
                g_r = (row[j] - row[j - 1]) / grid.dr;
            } else {
                g_r = (row[j + 1] - row[j - 1]) / two_dr;
            }
            return g_r * g_r + g_z * g_z;
        };
        // A whole row first gets its squared magnitudes from the differences times the
        // reciprocal steps. Those are within a few units in the last place of the quotients,
        // so a node whose approximation lies above the candidate by a margin of 1e-12 (away
        // from underflow and overflow) has a finite magnitude that is not below it: only the
        // other nodes need the quotients.
        const bool whole_row = kind == XPointRegion::kAll;
        const double* approximations = nullptr;
        if (whole_row) {
            const ApproximateRow approximate = approximate_row(
                row, hi, lo, nr, 1.0 / z_step, 1.0 / two_dr, 1.0 / grid.dr, row_m2.data());
            if (approximate.all_moderate && clearly_above(approximate.low, smallest_m2)) continue;
            approximations = row_m2.data();
        }
        for (std::size_t j = 0; j < nr; ++j) {
            if (whole_row) {
                // Four approximations at a time while all of them are clearly above.
                while (j + math::kLanes <= nr &&
                       clearly_above_all(math::load_lanes(approximations + j), smallest_m2)) {
                    j += math::kLanes;
                }
                if (j == nr || clearly_above(approximations[j], smallest_m2)) continue;
            } else if (!(grid.zz[i * nr + j] < threshold)) {
                continue;
            }
            const double m2 = m2_at(j);
            if (!std::isfinite(m2)) {
                return config_error("x-point gradient magnitude became invalid at " +
                                    node_text(i, j));
            }
            if (!(m2 < smallest_m2)) continue;
            const double m = std::sqrt(m2);
            if (m < smallest) {
                smallest = m;
                smallest_m2 = m2;
                found = true;
                best_i = i;
                best_j = j;
            }
        }
    }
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
    math::Gradient2D grad = math::gradient_2d(view_of(psi, grid), grid.dr, grid.dz);
    const std::size_t nz = grid.nz;
    const std::size_t nr = grid.nr;
    PoloidalField field{std::move(grad.d_dz), std::move(grad.d_dr)};
    // The gradient arrays are turned into the field in place: d/dZ into B_R, d/dR into B_Z.
    for (std::size_t i = 0; i < nz; ++i) {
        for (std::size_t j = 0; j < nr; ++j) {
            const std::size_t n = i * nr + j;
            const double r = grid.rr[n];
            if (!std::isfinite(r) || !(r > 0.0)) {
                return config_error("b-field radius must be finite and > 0 at " + node_text(i, j) +
                                    ", got " + format_float(r));
            }
            const double q = 1.0 / std::max(r, 1e-6);
            field.b_r[n] = (-q) * field.b_r[n];
            field.b_z[n] = q * field.b_z[n];
            if (!std::isfinite(field.b_r[n]) || !std::isfinite(field.b_z[n])) {
                return config_error("b-field output became non-finite at " + node_text(i, j));
            }
        }
    }
    return field;
}

ROZUDE_LANE_KERNEL void jacobi_interior(std::vector<double>& out, const std::vector<double>& psi,
                                        const std::vector<double>& rhs, std::size_t nz,
                                        std::size_t nr, double h) {
    // Arrays that do not cover nz x nr are left as they are rather than read out of bounds.
    if (nz < 3 || nr < 3 || psi.size() / nz < nr || rhs.size() / nz < nr || out.size() / nz < nr) {
        return;
    }
    const double h2 = h * h;
    for (std::size_t i = 1; i + 1 < nz; ++i) {
        const double* up = psi.data() + (i - 1) * nr;
        const double* mid = psi.data() + i * nr;
        const double* down = psi.data() + (i + 1) * nr;
        const double* source = rhs.data() + i * nr;
        double* target = out.data() + i * nr;
        std::size_t j = 1;
        for (; j + math::kLanes < nr; j += math::kLanes) {
            using math::load_lanes;
            math::store_lanes(target + j,
                              ((((load_lanes(down + j) + load_lanes(up + j)) +
                                 load_lanes(mid + j - 1)) +
                                load_lanes(mid + j + 1)) -
                               load_lanes(source + j) * h2) *
                                  0.25);
        }
        for (; j + 1 < nr; ++j) {
            target[j] = ((((down[j] + up[j]) + mid[j - 1]) + mid[j + 1]) - source[j] * h2) * 0.25;
        }
    }
}

void jacobi_sweep_into(std::vector<double>& out, const std::vector<double>& psi,
                       const std::vector<double>& rhs, std::size_t nz, std::size_t nr, double h) {
    out = psi;
    jacobi_interior(out, psi, rhs, nz, nr, h);
}

std::vector<double> jacobi_sweep(const std::vector<double>& psi, const std::vector<double>& rhs,
                                 std::size_t nz, std::size_t nr, double h) {
    std::vector<double> out;
    jacobi_sweep_into(out, psi, rhs, nz, nr, h);
    return out;
}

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
    for (std::size_t i = 1; i < grid.nz && same_rows; ++i) {
        same_rows = std::memcmp(grid.rr.data() + i * grid.nr, grid.rr.data(), row_bytes) == 0;
    }
    if (same_rows) view.rr_row_stride = 0;
    return view;
}

ROZUDE_LANE_KERNEL void kernel_sor_sweep(math::Field psi, math::ConstField rhs,
                                         const math::StencilGrid& view, double omega) {
    if (psi.rows < 3 || psi.cols < 3) return;
    // F - M for the neighbour at larger R, F + M for the one at smaller R, R floored at 1e-10.
    math::RadialWeights weights(view, 1.0 / (view.dr * view.dr), 1e-10);
    const KernelSorUpdate update(view, omega);
    // First pass: i + j even; second pass: i + j odd.
    math::red_black_colour(psi, rhs, weights, 0, update);
    math::red_black_colour(psi, rhs, weights, 1, update);
}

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
