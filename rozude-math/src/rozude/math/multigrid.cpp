// Geometric multigrid for the toroidal Grad-Shafranov equation L psi = rhs: V-cycles with
// red-black smoothing, full-weighting restriction and bilinear prolongation.
#include "rozude/math/multigrid.hpp"

#include <cmath>

#include "rozude/math/lanes.hpp"
#include "rozude/math/sor.hpp"

namespace rozude::math {

namespace {

void smooth(Field psi, ConstField rhs, const StencilGrid& grid, double omega, std::size_t sweeps) {
    for (std::size_t s = 0; s < sweeps; ++s) {
        sor_red_black_sweep(psi, rhs, grid, omega);
    }
}

// res = rhs - L psi on the interior; the border stays 0.
ROZUDE_LANE_KERNEL std::vector<double> fine_residual(ConstField psi, ConstField rhs,
                                                     const StencilGrid& grid) {
    const std::size_t p = grid.nz;
    const std::size_t q = grid.nr;
    std::vector<double> res(p * q, 0.0);
    if (p < 3 || q < 3) return res;
    const double a = 1.0 / (grid.dr * grid.dr);
    const double b = 1.0 / (grid.dz * grid.dz);
    const double g = 2.0 / (grid.dz * grid.dz) + 2.0 / (grid.dr * grid.dr);
    RadialWeights weights(grid, a);
    for (std::size_t i = 1; i + 1 < p; ++i) {
        const double* up = psi.row(i - 1);
        const double* mid = psi.row(i);
        const double* down = psi.row(i + 1);
        const double* source = rhs.row(i);
        const double* outer = nullptr;
        const double* inner = nullptr;
        weights.row(i, outer, inner);
        double* out = res.data() + i * q;
        auto residual = [&](const auto& centre, const auto& left, const auto& right,
                            const auto& above, const auto& below, const auto& f,
                            const auto& w_outer, const auto& w_inner) {
            return f - ((w_outer * right + b * (above + below) + w_inner * left) - g * centre);
        };
        std::size_t j = 1;
        for (; j + kLanes < q; j += kLanes) {
            store_lanes(out + j, residual(load_lanes(mid + j), load_lanes(mid + j - 1),
                                          load_lanes(mid + j + 1), load_lanes(up + j),
                                          load_lanes(down + j), load_lanes(source + j),
                                          load_lanes(outer + j), load_lanes(inner + j)));
        }
        for (; j + 1 < q; ++j) {
            out[j] = residual(mid[j], mid[j - 1], mid[j + 1], up[j], down[j], source[j], outer[j],
                              inner[j]);
        }
    }
    return res;
}

// Coarse residual: injection on the coarse border, full weighting (4, 2, 1)/16 inside.
std::vector<double> restrict_residual(const std::vector<double>& res, std::size_t q,
                                      std::size_t nz_c, std::size_t nr_c) {
    std::vector<double> rc(nz_c * nr_c, 0.0);
    auto f = [&](std::size_t i, std::size_t j) { return res[i * q + j]; };
    for (std::size_t ci = 0; ci < nz_c; ++ci) {
        const bool border_row = ci == 0 || ci == nz_c - 1;
        for (std::size_t cj = 0; cj < nr_c; ++cj) {
            const std::size_t i = 2 * ci;
            const std::size_t j = 2 * cj;
            if (border_row || cj == 0 || cj == nr_c - 1) {
                rc[ci * nr_c + cj] = f(i, j);
                continue;
            }
            const double s = f(i - 1, j) + f(i + 1, j) + f(i, j - 1) + f(i, j + 1);
            rc[ci * nr_c + cj] = (f(i, j) * 4.0 + (s + s) + f(i - 1, j - 1) + f(i - 1, j + 1) +
                                  f(i + 1, j - 1) + f(i + 1, j + 1)) *
                                 0.0625;
        }
    }
    return rc;
}

// Bilinear prolongation of the coarse correction ec, added to the interior of the fine psi.
// Every fine node receives exactly one of the four interpolation forms (coarse node, between
// two columns, between two rows, cell centre), so the prolongated correction at a node is
// 0.0 + value; psi then gains that sum, with the same roundings as a separate correction array.
void add_prolonged_correction(Field psi, const std::vector<double>& ec, std::size_t nr_c) {
    const std::size_t p = psi.rows;
    const std::size_t q = psi.cols;
    auto c = [&](std::size_t i, std::size_t j) { return ec[i * nr_c + j]; };
    for (std::size_t i = 1; i + 1 < p; ++i) {
        double* out = psi.row(i);
        const std::size_t ci = i / 2;
        if (i % 2 == 0) {
            for (std::size_t j = 2; j + 1 < q; j += 2) out[j] += 0.0 + c(ci, j / 2);
            for (std::size_t j = 1; j + 1 < q; j += 2) {
                const std::size_t cj = j / 2;
                out[j] += 0.0 + 0.5 * (c(ci, cj + 1) + c(ci, cj));
            }
        } else {
            for (std::size_t j = 2; j + 1 < q; j += 2) {
                const std::size_t cj = j / 2;
                out[j] += 0.0 + 0.5 * (c(ci + 1, cj) + c(ci, cj));
            }
            for (std::size_t j = 1; j + 1 < q; j += 2) {
                const std::size_t cj = j / 2;
                out[j] +=
                    0.0 + 0.25 * (c(ci, cj + 1) + c(ci, cj) + c(ci + 1, cj) + c(ci + 1, cj + 1));
            }
        }
    }
}

}  // namespace

void vcycle(Field psi, ConstField rhs, const StencilGrid& grid, const MultigridConfig& config) {
    const std::size_t p = grid.nz;
    const std::size_t q = grid.nr;
    if (q <= config.min_size || p <= config.min_size) {
        smooth(psi, rhs, grid, config.omega, config.coarse_smooth);
        return;
    }
    smooth(psi, rhs, grid, config.omega, config.pre_smooth);

    const std::vector<double> res = fine_residual(psi, rhs, grid);

    // Coarse level: ceil(n/2) points over the same extents as the fine axes' end points.
    const std::size_t nr_c = q - q / 2;
    const std::size_t nz_c = p - p / 2;
    const UniformAxis r_axis = uniform_axis(nr_c, grid.radius(0, 0), grid.radius(0, q - 1));
    const UniformAxis z_axis = uniform_axis(nz_c, grid.z_first, grid.z_last);
    const StencilGrid coarse = grid_on_axes(r_axis, z_axis);

    const std::vector<double> rc = restrict_residual(res, q, nz_c, nr_c);
    std::vector<double> ec(nz_c * nr_c, 0.0);
    vcycle(field_of(ec, nz_c, nr_c), field_of(rc, nz_c, nr_c), coarse, config);

    add_prolonged_correction(psi, ec, nr_c);
    smooth(psi, rhs, grid, config.omega, config.post_smooth);
}

namespace {

bool all_finite(ConstField values) {
    const std::size_t n = values.size();
    for (std::size_t k = 0; k < n; ++k) {
        if (!std::isfinite(values.data[k])) return false;
    }
    return true;
}

}  // namespace

MultigridResult multigrid_solve(Field psi, ConstField rhs, const StencilGrid& grid,
                                const MultigridConfig& config, std::uint64_t max_cycles, double tol,
                                Interrupt& stop) {
    MultigridResult result;
    double r = gs_residual_max(psi, rhs, grid);
    result.residual_history.push_back(r);
    // A cycle costs about as much as ten sweeps of the finest level.
    const auto cycle_work = static_cast<std::int64_t>(10 * psi.size());
    // The residual's maximum passes over NaN nodes, so a flux that has gone non-finite could
    // otherwise look converged: convergence also requires every value of psi to be finite.
    for (std::uint64_t k = 1; k <= max_cycles; ++k) {
        if (stop.poll(cycle_work)) {
            result.n_cycles = k - 1;
            result.final_residual = r;
            result.interrupted = true;
            return result;
        }
        vcycle(psi, rhs, grid, config);
        r = gs_residual_max(psi, rhs, grid);
        result.residual_history.push_back(r);
        if (r < tol && all_finite(psi)) {
            result.n_cycles = k;
            result.final_residual = r;
            result.converged = true;
            return result;
        }
    }
    result.n_cycles = max_cycles;
    result.final_residual = r;
    result.converged = r < tol && all_finite(psi);
    return result;
}

MultigridVcycleOutput multigrid_vcycle(ConstField source, ConstField psi_bc, double r_min,
                                       double r_max, double z_min, double z_max,
                                       std::uint64_t max_cycles, double tol, Interrupt& stop) {
    const std::size_t nz = psi_bc.rows;
    const std::size_t nr = psi_bc.cols;
    const UniformAxis r_axis = uniform_axis(nr, r_min, r_max);
    const UniformAxis z_axis = uniform_axis(nz, z_min, z_max);
    const StencilGrid grid = grid_on_axes(r_axis, z_axis);

    MultigridVcycleOutput out;
    out.psi.assign(psi_bc.data, psi_bc.data + psi_bc.size());
    const std::vector<double> rhs(source.data, source.data + source.size());
    const MultigridResult solved = multigrid_solve(field_of(out.psi, nz, nr), field_of(rhs, nz, nr),
                                                   grid, MultigridConfig{}, max_cycles, tol, stop);
    out.residual = solved.final_residual;
    out.n_cycles = solved.n_cycles;
    out.converged = solved.converged;
    out.interrupted = solved.interrupted;
    return out;
}

}  // namespace rozude::math
