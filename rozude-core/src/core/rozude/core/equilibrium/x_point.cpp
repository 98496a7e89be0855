// X-point of a flux map: the node of weakest poloidal-flux gradient in the lower part of the
// grid, with the rows of that search region formed once per grid.
#include "rozude/core/equilibrium/x_point.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "rozude/base/format.hpp"
#include "rozude/base/grid_checks.hpp"
#include "rozude/math/gradient.hpp"
#include "rozude/math/lanes.hpp"

namespace rozude::core {

namespace {

// Squared gradient magnitudes of a whole row with the divisions of the x-point search replaced
// by products with the reciprocal steps, into out[0..nr); their smallest value, and whether
// every one lies below 1e300 (none NaN).
struct ApproximateRow {
    double low;
    bool all_moderate;
};

ROZUDE_LANE_KERNEL ApproximateRow approximate_row(const double* mid, const double* up,
                                                  const double* down, std::size_t nr, double per_z,
                                                  double per_r, double per_edge, double* out) {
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

// approximate_row on rows in a split layout, into out[0..nr) in row-major order: eight columns
// at a time, the even ones taking their radial differences from the odd part of the row and the
// odd ones from the even part, four of each interleaved into their columns.
ROZUDE_LANE_KERNEL ApproximateRow approximate_split_row(const double* mid, const double* up,
                                                        const double* down,
                                                        const math::SplitLayout& layout,
                                                        double per_z, double per_r, double per_edge,
                                                        double* out) {
    using math::Lanes;
    using math::load_lanes;
    const std::size_t nr = layout.nr;
    const double* even_mid = mid + layout.even_start;
    const double* odd_mid = mid + layout.odd_start;
    auto at = [&](const double* row, std::size_t j) __attribute__((always_inline)) {
        return row[layout.column(j)];
    };
    auto edge = [&](std::size_t j, std::size_t from, std::size_t to)
        __attribute__((always_inline)) {
        const double g_r = (at(mid, to) - at(mid, from)) * per_edge;
        const double g_z = (at(up, j) - at(down, j)) * per_z;
        return g_r * g_r + g_z * g_z;
    };
    out[0] = edge(0, 0, 1);
    out[nr - 1] = edge(nr - 1, nr - 2, nr - 1);
    Lanes low = math::splat(std::min(out[0], out[nr - 1]));
    Lanes moderate = math::splat(out[0] < 1e300 && out[nr - 1] < 1e300 ? 0.0 : 1.0);
    auto interior = [&](std::size_t j) __attribute__((always_inline)) {
        const double g_r = (at(mid, j + 1) - at(mid, j - 1)) * per_r;
        const double g_z = (at(up, j) - at(down, j)) * per_z;
        const double m2 = g_r * g_r + g_z * g_z;
        out[j] = m2;
        low[0] = std::min(low[0], m2);
        if (!(m2 < 1e300)) moderate[0] += 1.0;
    };
    if (nr >= 3) interior(1);
    // Columns 2m .. 2m + 7: even values m .. m + 3 between odd values m - 1 .. m + 3, odd
    // values m .. m + 3 between even values m .. m + 4.
    std::size_t m = 1;
    for (; 2 * m + 8 < nr; m += math::kLanes) {
        auto m2_of = [&](std::size_t own, const double* other, std::size_t left)
            __attribute__((always_inline)) {
            const Lanes g_z = (load_lanes(up + own + m) - load_lanes(down + own + m)) * per_z;
            const Lanes g_r =
                (load_lanes(other + m - left + 1) - load_lanes(other + m - left)) * per_r;
            const Lanes m2 = g_r * g_r + g_z * g_z;
            low = m2 < low ? m2 : low;
            moderate += m2 < 1e300 ? math::splat(0.0) : math::splat(1.0);
            return m2;
        };
        const Lanes even = m2_of(layout.even_start, odd_mid, 1);
        const Lanes odd = m2_of(layout.odd_start, even_mid, 0);
        math::store_lanes(out + 2 * m, __builtin_shufflevector(even, odd, 0, 4, 1, 5));
        math::store_lanes(out + 2 * m + 4, __builtin_shufflevector(even, odd, 2, 6, 3, 7));
    }
    for (std::size_t j = 2 * m; j + 1 < nr; ++j) interior(j);
    double smallest = low[0];
    for (std::size_t lane = 1; lane < math::kLanes; ++lane) {
        smallest = std::min(smallest, low[lane]);
    }
    return {smallest, math::all_zero(moderate)};
}

// Whether an approximation (see approximate_row) shows the exact squared magnitude to be
// finite and not below `bound`.
bool clearly_above(double approximation, double bound) {
    return approximation > bound * (1.0 + 1e-12) && approximation > 1e-290 && approximation < 1e300;
}

// clearly_above for four approximations at once: whether it holds for every one.
[[gnu::always_inline]] inline bool clearly_above_all(const math::Lanes& approximation,
                                                     double bound) {
    return math::all_set((approximation > bound * (1.0 + 1e-12)) & (approximation > 1e-290) &
                         (approximation < 1e300));
}

// The tests that come before the flux's shape: the threshold and the grid's counts.
Result<void> check_search(double z_min, const Grid& grid) {
    if (!std::isfinite(z_min)) {
        return config_error("x-point z_min must be finite, got " + format_float(z_min));
    }
    if (grid.nz < 2 || grid.nr < 2) {
        return config_error("x-point grid requires nz,nr >= 2, got nz=" + std::to_string(grid.nz) +
                            " nr=" + std::to_string(grid.nr));
    }
    return {};
}

}  // namespace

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
    if (Result<void> ok = check_search(z_min, grid); !ok) return ok.failure();
    const std::optional<GridField> field = GridField::scan(psi, grid);
    if (!field) {
        return config_error("x-point psi shape mismatch: expected " +
                            format_shape(grid.nz, grid.nr) + ", got " +
                            shape_text(psi, grid.nz, grid.nr));
    }
    return find_x_point(*field, z_min, x_point_region(grid, z_min));
}

namespace {

// The flux in row-major order for search_x_point.
struct RowMajorFlux {
    const double* values;
    std::size_t nr;

    const double* row(std::size_t i) const { return values + i * nr; }
    std::size_t place(std::size_t j) const { return j; }
    ApproximateRow approximate(const double* mid, const double* up, const double* down,
                               double per_z, double per_r, double per_edge, double* out) const {
        return approximate_row(mid, up, down, nr, per_z, per_r, per_edge, out);
    }
};

// The flux in a split layout for search_x_point.
struct SplitFlux {
    const double* values;
    const math::SplitLayout* layout;

    const double* row(std::size_t i) const { return values + i * layout->stride; }
    std::size_t place(std::size_t j) const { return layout->column(j); }
    ApproximateRow approximate(const double* mid, const double* up, const double* down,
                               double per_z, double per_r, double per_edge, double* out) const {
        return approximate_split_row(mid, up, down, *layout, per_z, per_r, per_edge, out);
    }
};

// The search of find_x_point after its tests, on the flux of the grid laid out as `flux` says.
template <class Flux>
[[gnu::always_inline]] inline Result<XPoint> search_x_point(const Grid& grid, double z_min,
                                                            const XPointRegion& region,
                                                            const Flux& flux, const XPoint* hint) {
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
    double best_psi = 0.0;
    auto at = [&](const double* values, std::size_t j) __attribute__((always_inline)) {
        return values[flux.place(j)];
    };
    // The squared magnitude at node (i, j) from the differences divided by the steps.
    auto m2_at = [&](std::size_t i, std::size_t j) __attribute__((always_inline)) {
        const double* hi = flux.row(i + 1 < nz ? i + 1 : i);
        const double* lo = flux.row(i > 0 ? i - 1 : i);
        const double* row = flux.row(i);
        const double z_step = (i == 0 || i + 1 == nz) ? grid.dz : two_dz;
        const double g_z = (at(hi, j) - at(lo, j)) / z_step;
        double g_r;
        if (j == 0) {
            g_r = (at(row, 1) - at(row, 0)) / grid.dr;
        } else if (j + 1 == nr) {
            g_r = (at(row, j) - at(row, j - 1)) / grid.dr;
        } else {
            g_r = (at(row, j + 1) - at(row, j - 1)) / two_dr;
        }
        return g_r * g_r + g_z * g_z;
    };
    // The bound of the hint: the first smallest magnitude is not above it (the hint's node is
    // searched too), so nodes clearly above it are passed over like nodes clearly above the
    // candidate. Nodes of equal magnitude are not clearly above and are searched.
    double bound_m2 = std::numeric_limits<double>::infinity();
    if (hint != nullptr && hint->row < nz && hint->column < nr && hint->row < region.rows.size()) {
        const unsigned char kind = region.rows[hint->row];
        const bool inside =
            kind == XPointRegion::kAll ||
            (kind == XPointRegion::kSome && grid.zz[hint->row * nr + hint->column] < threshold);
        const double m2 = inside ? m2_at(hint->row, hint->column) : bound_m2;
        if (std::isfinite(m2)) bound_m2 = m2;
    }
    std::vector<double> row_m2(nr);
    for (std::size_t i = 0; i < nz && i < region.rows.size(); ++i) {
        const unsigned char kind = region.rows[i];
        if (kind == XPointRegion::kNone) continue;
        const double* hi = flux.row(i + 1 < nz ? i + 1 : i);
        const double* lo = flux.row(i > 0 ? i - 1 : i);
        const double* row = flux.row(i);
        const double z_step = (i == 0 || i + 1 == nz) ? grid.dz : two_dz;
        // A whole row first gets its squared magnitudes from the differences times the
        // reciprocal steps. Those are within a few units in the last place of the quotients,
        // so a node whose approximation lies above the candidate by a margin of 1e-12 (away
        // from underflow and overflow) has a finite magnitude that is not below it: only the
        // other nodes need the quotients.
        const bool whole_row = kind == XPointRegion::kAll;
        const double* approximations = nullptr;
        if (whole_row) {
            const ApproximateRow approximate = flux.approximate(
                row, hi, lo, 1.0 / z_step, 1.0 / two_dr, 1.0 / grid.dr, row_m2.data());
            if (approximate.all_moderate &&
                clearly_above(approximate.low, std::min(smallest_m2, bound_m2))) {
                continue;
            }
            approximations = row_m2.data();
        }
        for (std::size_t j = 0; j < nr; ++j) {
            if (whole_row) {
                // Four approximations at a time while all of them are clearly above.
                const double passed = std::min(smallest_m2, bound_m2);
                while (j + math::kLanes <= nr &&
                       clearly_above_all(math::load_lanes(approximations + j), passed)) {
                    j += math::kLanes;
                }
                if (j == nr || clearly_above(approximations[j], passed)) continue;
            } else if (!(grid.zz[i * nr + j] < threshold)) {
                continue;
            }
            const double m2 = m2_at(i, j);
            if (!std::isfinite(m2)) {
                return config_error("x-point gradient magnitude became invalid at " +
                                    format_node(i, j));
            }
            if (!(m2 < smallest_m2)) continue;
            const double m = std::sqrt(m2);
            if (m < smallest) {
                smallest = m;
                smallest_m2 = m2;
                found = true;
                best_i = i;
                best_j = j;
                best_psi = at(row, j);
            }
        }
    }
    if (!found) return config_error("x-point search region is empty for provided z_min threshold");
    const XPoint x{grid.r[best_j], grid.z[best_i], best_psi, best_i, best_j};
    if (!std::isfinite(x.r) || !std::isfinite(x.z) || !std::isfinite(x.psi)) {
        return config_error("x-point output contains non-finite values");
    }
    return x;
}

// The tests of find_x_point on a flux bound to the grid, in their order.
Result<void> check_flux(const Grid& grid, double z_min, bool finite) {
    if (Result<void> ok = check_search(z_min, grid); !ok) return ok;
    if (!finite) return config_error("x-point psi contains non-finite values");
    if (!all_finite(grid.r) || !all_finite(grid.z)) {
        return config_error("x-point grid axes must be finite");
    }
    return {};
}

}  // namespace

ROZUDE_LANE_KERNEL Result<XPoint> find_x_point(const GridField& psi, double z_min,
                                               const XPointRegion& region, const XPoint* hint) {
    const Grid& grid = psi.grid();
    if (Result<void> ok = check_flux(grid, z_min, psi.finite()); !ok) return ok.failure();
    return search_x_point(grid, z_min, region, RowMajorFlux{psi.data(), grid.nr}, hint);
}

ROZUDE_LANE_KERNEL Result<XPoint> find_x_point(const double* psi, const math::SplitLayout& layout,
                                               bool finite, const Grid& grid, double z_min,
                                               const XPointRegion& region, const XPoint* hint) {
    if (Result<void> ok = check_flux(grid, z_min, finite); !ok) return ok.failure();
    return search_x_point(grid, z_min, region, SplitFlux{psi, &layout}, hint);
}

}  // namespace rozude::core
