// Native checks of the multigrid solver on a manufactured Grad-Shafranov problem: residual
// reduction per V-cycle on odd and even grids, Dirichlet border kept bit for bit, cycle counting.
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "check.hpp"
#include "heap_peak.hpp"
#include "rozude/math/multigrid.hpp"
#include "rozude/math/sor.hpp"

namespace m = rozude::math;

namespace {

// The radius range starts at 1, so the 1/(2 r dr) weight in the stencil stays finite at every
// node, including the first column.
const double r_lo = 1.0, r_hi = 3.0, z_lo = -1.0, z_hi = 1.0;

// The manufactured solution: since the source below is the discrete operator applied to samples of
// this field, those samples solve the discrete problem exactly, and a converged solve should
// reproduce them to rounding.
double known_flux(double r, double z) { return r * r * std::sin(z) + r; }

// Row-major with i along z and j along r: node (i, j) sits at index i * nr + j, as in every loop
// below.
struct Problem {
    std::size_t nz, nr;
    std::vector<double> exact, source, psi_bc;
};

// Source = discrete L applied to the known flux; psi_bc = known flux on the border, 0 inside.
Problem manufactured(std::size_t nr, std::size_t nz) {
    const m::UniformAxis r = m::uniform_axis(nr, r_lo, r_hi);
    const m::UniformAxis z = m::uniform_axis(nz, z_lo, z_hi);
    Problem p{nz, nr, std::vector<double>(nz * nr), std::vector<double>(nz * nr, 0.0),
              std::vector<double>(nz * nr, 0.0)};
    for (std::size_t i = 0; i < nz; ++i) {
        for (std::size_t j = 0; j < nr; ++j)
            p.exact[i * nr + j] = known_flux(r.values[j], z.values[i]);
    }
    // The operator is d2/dr2 - (1/r) d/dr + d2/dz2 by central differences: a and b weigh the
    // second differences, and k the first difference in r.
    const double a = 1.0 / (r.spacing * r.spacing);
    const double b = 1.0 / (z.spacing * z.spacing);
    for (std::size_t i = 0; i < nz; ++i) {
        for (std::size_t j = 0; j < nr; ++j) {
            // Border nodes carry the known flux in psi_bc and keep a zero source; interior nodes
            // of psi_bc stay 0, so the solve starts from zero inside.
            const bool border = i == 0 || j == 0 || i + 1 == nz || j + 1 == nr;
            if (border) {
                p.psi_bc[i * nr + j] = p.exact[i * nr + j];
                continue;
            }
            // The -(1/r) d/dr term moves +k onto the inner neighbour j - 1 and -k onto the outer
            // neighbour j + 1; at r = 1 with dr = 0.25, k = 2.
            const double k = 1.0 / (2.0 * r.values[j] * r.spacing);
            const auto e = [&](std::size_t ii, std::size_t jj) { return p.exact[ii * nr + jj]; };
            p.source[i * nr + j] = (a + k) * e(i, j - 1) + (a - k) * e(i, j + 1) +
                                   b * (e(i - 1, j) + e(i + 1, j)) - (2.0 * a + 2.0 * b) * e(i, j);
        }
    }
    return p;
}

// Runs the stand-alone solve on the fixed domain, with `cycles` as the cycle cap and `tol` as the
// residual goal.
m::MultigridVcycleOutput run(const Problem& p, std::uint64_t cycles, double tol) {
    return m::multigrid_vcycle(p.source, p.psi_bc, p.nz, p.nr, r_lo, r_hi, z_lo, z_hi, cycles, tol);
}

// memcmp compares bytes, so 0.0 against -0.0 or NaNs with different payloads count as different;
// the border must come back bit for bit.
bool border_identical(const std::vector<double>& a, const std::vector<double>& b, std::size_t nz,
                      std::size_t nr) {
    for (std::size_t i = 0; i < nz; ++i) {
        for (std::size_t j = 0; j < nr; ++j) {
            const bool border = i == 0 || j == 0 || i + 1 == nz || j + 1 == nr;
            if (border && std::memcmp(&a[i * nr + j], &b[i * nr + j], sizeof(double)) != 0)
                return false;
        }
    }
    return true;
}

// Geometric mean reduction factor of the residual per cycle over the first `cycles` cycles.
double reduction_per_cycle(std::size_t n, std::uint64_t cycles) {
    const Problem p = manufactured(n, n);
    const m::UniformAxis r = m::uniform_axis(n, r_lo, r_hi);
    const m::UniformAxis z = m::uniform_axis(n, z_lo, z_hi);
    m::StencilGrid grid{
        n, n, r.spacing, z.spacing, r.values.data(), 0, z.values.front(), z.values.back()};
    std::vector<double> psi = p.psi_bc;
    // A tolerance of 0 never counts as converged, so exactly `cycles` cycles run and the history
    // holds the starting residual plus one value per cycle.
    const m::MultigridResult res =
        m::multigrid_solve(m::Field{psi.data(), n, n}, m::ConstField{p.source.data(), n, n}, grid,
                           m::MultigridConfig{}, cycles, 0.0);
    CHECK(res.residual_history.size() == cycles + 1);
    CHECK(res.n_cycles == cycles && !res.converged);
    // The factor is (first / last)^(1 / cycles): a residual falling from 1 to 1e-4 over 4 cycles
    // gives 10 per cycle.
    return std::pow(res.residual_history.front() / res.residual_history.back(),
                    1.0 / static_cast<double>(cycles));
}

void odd_grid_converges_fast_even_grid_slower() {
    // Coarsening takes n - n / 2 points, so 33 goes 33, 17, 9, 5, 3 with every coarse node on a
    // fine one, while 32 goes 32, 16, 8, 4.
    const double odd = reduction_per_cycle(33, 4);
    const double even = reduction_per_cycle(32, 4);
    CHECK(odd > 10.0);
    CHECK(even < odd / 2.0);

    for (const std::size_t n : {33u, 32u, 65u}) {
        const Problem p = manufactured(n, n);
        // Because the source is exact for the discrete operator, a residual below 1e-9 should also
        // bring the error against the known flux below 1e-9.
        const m::MultigridVcycleOutput out = run(p, 200, 1e-9);
        CHECK(out.converged);
        CHECK(out.residual < 1e-9);
        double err = 0.0;
        for (std::size_t k = 0; k < out.psi.size(); ++k)
            err = std::max(err, std::fabs(out.psi[k] - p.exact[k]));
        CHECK(err < 1e-9);
        CHECK(border_identical(out.psi, p.psi_bc, n, n));
    }
}

void rectangular_grid() {
    // 129 x 65 (nr x nz) stops coarsening at 9 x 5.
    const Problem p = manufactured(129, 65);
    // Only convergence and the untouched border are checked here, not the error or the rate.
    const m::MultigridVcycleOutput out = run(p, 100, 1e-8);
    CHECK(out.converged);
    CHECK(border_identical(out.psi, p.psi_bc, 65, 129));
}

void cycle_counting() {
    const Problem p = manufactured(17, 17);
    // No cycle: a copy of psi_bc and the initial residual.
    const m::MultigridVcycleOutput none = run(p, 0, 1e300);
    CHECK(none.n_cycles == 0 && none.converged && none.psi == p.psi_bc);
    const m::MultigridVcycleOutput none_strict = run(p, 0, 1e-6);
    CHECK(none_strict.n_cycles == 0 && !none_strict.converged && none_strict.residual > 1.0);

    // Already converged start still costs one cycle.
    Problem solved = p;
    solved.psi_bc = p.exact;
    const m::MultigridVcycleOutput one = run(solved, 10, 1.0);
    CHECK(one.n_cycles == 1 && one.converged);

    // tol 0 never converges.
    const m::MultigridVcycleOutput all = run(p, 7, 0.0);
    CHECK(all.n_cycles == 7 && !all.converged);

    // 2 x 2: nothing to relax; residual 0, converged after one cycle.
    const Problem tiny = manufactured(2, 2);
    const m::MultigridVcycleOutput t = run(tiny, 5, 1e-6);
    CHECK(t.n_cycles == 1 && t.converged && t.residual == 0.0 && t.psi == tiny.psi_bc);
}

// The V-cycle written out on row-major arrays from the description of the method (the
// row-major SOR sweep as smoother, the residual, full weighting, bilinear prolongation), against
// which the cycles of the library, which store every level by colour, are compared bit for bit.
void plain_cycle(std::vector<double>& psi, const std::vector<double>& rhs, const m::StencilGrid& g,
                 const m::MultigridConfig& config) {
    const std::size_t p = g.nz;
    const std::size_t q = g.nr;
    auto smooth = [&](std::size_t sweeps) {
        for (std::size_t s = 0; s < sweeps; ++s) {
            m::sor_red_black_sweep(m::Field{psi.data(), p, q}, m::ConstField{rhs.data(), p, q}, g,
                                   config.omega);
        }
    };
    // The coarsest level only smooths, once either side is at or below min_size; there is no
    // residual or transfer there.
    if (q <= config.min_size || p <= config.min_size) {
        smooth(config.coarse_smooth);
        return;
    }
    smooth(config.pre_smooth);
    std::vector<double> res(p * q, 0.0);
    const double a = 1.0 / (g.dr * g.dr);
    const double b = 1.0 / (g.dz * g.dz);
    const double gg = 2.0 / (g.dz * g.dz) + 2.0 / (g.dr * g.dr);
    // The residual is rhs - L psi on the interior only; border entries of res stay 0.
    for (std::size_t i = 1; i + 1 < p; ++i) {
        for (std::size_t j = 1; j + 1 < q; ++j) {
            const double r = g.radius(i, j);
            const double k = 1.0 / ((r + r) * g.dr);
            const auto at = [&](std::size_t ii, std::size_t jj) { return psi[ii * q + jj]; };
            // The grouping and order of these sums fix the rounding; since the result is compared
            // bit for bit with the library, regrouping them can make the memcmp fail.
            res[i * q + j] =
                rhs[i * q + j] - (((a - k) * at(i, j + 1) + b * (at(i - 1, j) + at(i + 1, j)) +
                                   (a + k) * at(i, j - 1)) -
                                  gg * at(i, j));
        }
    }
    // The coarse size is the fine size rounded up by half: 33 gives 17 and 32 gives 16; coarse
    // node (ci, cj) sits on fine node (2 ci, 2 cj).
    const std::size_t nr_c = q - q / 2;
    const std::size_t nz_c = p - p / 2;
    // The coarse axis spans the first and last radius of row 0, so with uneven rows only the
    // finest level uses per-row radii; for q = 32 its 16 points have spacing span / 15 rather than
    // twice span / 31.
    const m::UniformAxis r_axis = m::uniform_axis(nr_c, g.radius(0, 0), g.radius(0, q - 1));
    const m::UniformAxis z_axis = m::uniform_axis(nz_c, g.z_first, g.z_last);
    const m::StencilGrid coarse = m::grid_on_axes(r_axis, z_axis);
    std::vector<double> rc(nz_c * nr_c, 0.0);
    const auto f = [&](std::size_t i, std::size_t j) { return res[i * q + j]; };
    for (std::size_t ci = 0; ci < nz_c; ++ci) {
        for (std::size_t cj = 0; cj < nr_c; ++cj) {
            const std::size_t i = 2 * ci;
            const std::size_t j = 2 * cj;
            // Coarse border nodes take the fine value straight; only interior coarse nodes read
            // neighbours, and for them 2 ci + 1 stays within the fine grid for odd and even sizes
            // alike.
            if (ci == 0 || ci + 1 == nz_c || cj == 0 || cj + 1 == nr_c) {
                rc[ci * nr_c + cj] = f(i, j);
                continue;
            }
            const double s = f(i - 1, j) + f(i + 1, j) + f(i, j - 1) + f(i, j + 1);
            // Full weighting with weights 4 at the centre, 2 at the sides and 1 at the corners,
            // summing to 16; 0.0625 is 1/16.
            rc[ci * nr_c + cj] = (f(i, j) * 4.0 + (s + s) + f(i - 1, j - 1) + f(i - 1, j + 1) +
                                  f(i + 1, j - 1) + f(i + 1, j + 1)) *
                                 0.0625;
        }
    }
    // The coarse correction starts at zero and is found by the same cycle, one level down.
    std::vector<double> ec(nz_c * nr_c, 0.0);
    plain_cycle(ec, rc, coarse, config);
    std::vector<double> e(p * q, 0.0);
    const auto c = [&](std::size_t i, std::size_t j) { return ec[i * nr_c + j]; };
    for (std::size_t ci = 0; ci < nz_c; ++ci) {
        for (std::size_t cj = 0; cj < nr_c; ++cj) {
            // Bilinear prolongation: nodes on coarse points copy, nodes between two coarse points
            // take half their sum, nodes between four take a quarter.
            e[2 * ci * q + 2 * cj] += c(ci, cj);
            if (cj + 1 < nr_c) e[2 * ci * q + 2 * cj + 1] += 0.5 * (c(ci, cj + 1) + c(ci, cj));
            if (ci + 1 < nz_c) e[(2 * ci + 1) * q + 2 * cj] += 0.5 * (c(ci + 1, cj) + c(ci, cj));
            if (ci + 1 < nz_c && cj + 1 < nr_c) {
                e[(2 * ci + 1) * q + 2 * cj + 1] +=
                    0.25 * (c(ci, cj + 1) + c(ci, cj) + c(ci + 1, cj) + c(ci + 1, cj + 1));
            }
        }
    }
    // Only interior nodes are corrected, which keeps the Dirichlet border bit for bit; for even
    // sizes the last fine column gets no correction.
    for (std::size_t i = 1; i + 1 < p; ++i) {
        for (std::size_t j = 1; j + 1 < q; ++j) psi[i * q + j] += e[i * q + j];
    }
    smooth(config.post_smooth);
}

// The library's cycles against the plain one: odd and even counts, rectangles, a grid just
// above and one at the coarsening limit, grids without interior, and a radius mesh whose rows
// differ (per-row weights on the finest level); psi and rhs of mixed signs and sizes.
void cycles_match_the_plain_cycle() {
    struct Shape {
        std::size_t nr;
        std::size_t nz;
    };
    const Shape shapes[] = {{33, 33}, {32, 32}, {65, 17}, {17, 66}, {6, 6},  {5, 9},
                            {7, 40},  {2, 2},   {3, 12},  {1, 7},   {70, 3}, {37, 23}};
    for (const Shape& shape : shapes) {
        // Each shape runs on a plain radius mesh and on one where rows differ.
        for (const bool uneven_rows : {false, true}) {
            const m::UniformAxis r = m::uniform_axis(shape.nr, r_lo, r_hi);
            const m::UniformAxis z = m::uniform_axis(shape.nz, z_lo, z_hi);
            m::StencilGrid grid = m::grid_on_axes(r, z);
            std::vector<double> mesh;
            if (uneven_rows) {
                for (std::size_t i = 0; i < shape.nz; ++i) {
                    for (std::size_t j = 0; j < shape.nr; ++j) {
                        // Row i scales the radii by 1, 1.01 or 1.02 as i % 3 cycles.
                        mesh.push_back(r.values[j] * (1.0 + 0.01 * static_cast<double>(i % 3)));
                    }
                }
                // The grid then points into mesh, which must stay alive for as long as the grid is
                // used.
                grid.rr = mesh.data();
                grid.rr_row_stride = shape.nr;
            }
            const std::size_t count = shape.nz * shape.nr;
            std::vector<double> psi(count);
            std::vector<double> rhs(count);
            for (std::size_t n = 0; n < count; ++n) {
                // Every seventh value is scaled by 1000, giving psi values of very different
                // sizes.
                psi[n] = std::sin(0.37 * static_cast<double>(n)) * (n % 7 == 0 ? 1e3 : 1.0);
                rhs[n] = std::cos(0.11 * static_cast<double>(n * n % 97)) - 0.5;
            }
            std::vector<double> plain = psi;
            std::vector<double> library = psi;
            const m::MultigridConfig config{};
            for (int cycle = 0; cycle < 2; ++cycle) {
                plain_cycle(plain, rhs, grid, config);
                m::vcycle(m::Field{library.data(), shape.nz, shape.nr},
                          m::ConstField{rhs.data(), shape.nz, shape.nr}, grid, config);
            }
            // Two cycles from each must agree to the last bit.
            CHECK(std::memcmp(plain.data(), library.data(), count * sizeof(double)) == 0);

            // The solve: cycles, residuals and convergence of the same cycle.
            std::vector<double> solved = psi;
            // Three cycles at a tolerance of 0, so all three run; the history is rebuilt from the
            // plain cycle and compared exactly with ==.
            const m::MultigridResult result = m::multigrid_solve(
                m::Field{solved.data(), shape.nz, shape.nr},
                m::ConstField{rhs.data(), shape.nz, shape.nr}, grid, config, 3, 0.0);
            std::vector<double> again = psi;
            std::vector<double> history{
                m::gs_residual_max(m::ConstField{again.data(), shape.nz, shape.nr},
                                   m::ConstField{rhs.data(), shape.nz, shape.nr}, grid)};
            for (int cycle = 0; cycle < 3; ++cycle) {
                plain_cycle(again, rhs, grid, config);
                history.push_back(
                    m::gs_residual_max(m::ConstField{again.data(), shape.nz, shape.nr},
                                       m::ConstField{rhs.data(), shape.nz, shape.nr}, grid));
            }
            CHECK(std::memcmp(solved.data(), again.data(), count * sizeof(double)) == 0);
            CHECK(result.residual_history == history);
        }
    }
}

// A cycle that takes the interior's starting values from another array (psi holding only the
// border and the gaps, NaN inside) gives the cycle on a copy of that array, also when the first
// wavefront has fewer than two passes or none.
void cycle_from_a_start_matches_a_copy() {
    struct Case {
        std::size_t nr;
        std::size_t nz;
        std::size_t pre_smooth;
        std::size_t coarse_smooth;
        std::size_t min_size;
    };
    // Cases with no pre-smoothing or one sweep, no coarse sweeps, and min_size 100, which by the
    // rule plain_cycle follows makes the finest level the coarsest.
    const Case cases[] = {{17, 13, 3, 50, 5}, {33, 33, 3, 50, 5}, {6, 9, 1, 50, 5},
                          {17, 13, 0, 50, 5}, {9, 6, 3, 50, 100}, {9, 6, 3, 0, 100},
                          {4, 4, 3, 50, 5},   {2, 5, 3, 50, 5}};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const Case& c : cases) {
        const m::UniformAxis r = m::uniform_axis(c.nr, r_lo, r_hi);
        const m::UniformAxis z = m::uniform_axis(c.nz, z_lo, z_hi);
        const m::StencilGrid grid = m::grid_on_axes(r, z);
        m::MultigridConfig config{};
        config.pre_smooth = c.pre_smooth;
        config.coarse_smooth = c.coarse_smooth;
        config.min_size = c.min_size;
        m::MultigridLevels from_start(grid, config);
        m::MultigridLevels from_copy(grid, config);
        const m::SplitLayout& layout = from_start.layout();
        const std::size_t count = c.nz * c.nr;
        std::vector<double> psi(count);
        std::vector<double> rhs(count);
        for (std::size_t n = 0; n < count; ++n) {
            psi[n] = std::sin(0.37 * static_cast<double>(n));
            rhs[n] = std::cos(0.11 * static_cast<double>(n)) - 0.5;
        }
        // split_rows turns the row-major arrays into the library's layout, whose size can exceed
        // nz * nr.
        m::AlignedValues start(layout.size());
        m::AlignedValues split_rhs(layout.size());
        m::split_rows(psi.data(), layout, start.data());
        m::split_rows(rhs.data(), layout, split_rhs.data());
        m::AlignedValues copy = start;
        // Only the interior is NaN. Since the result must equal the copy bit for bit, no NaN may
        // survive, so every interior start must come from `start`.
        m::AlignedValues border = start;
        for (std::size_t i = 1; i + 1 < c.nz; ++i) {
            for (std::size_t j = 1; j + 1 < c.nr; ++j) border[layout.index(i, j)] = nan;
        }
        from_start.vcycle(border.data(), split_rhs.data(), nullptr, nullptr, start.data());
        from_copy.vcycle(copy.data(), split_rhs.data());
        // The comparison covers the whole layout, gaps included.
        CHECK(std::memcmp(border.data(), copy.data(), layout.size() * sizeof(double)) == 0);
    }
}

// A smoothing factor outside [1, 2) is refused before psi is touched, as the sweep refuses it.
void cycle_refuses_a_bad_factor() {
    const Problem p = manufactured(9, 9);
    const m::UniformAxis r = m::uniform_axis(9, r_lo, r_hi);
    const m::UniformAxis z = m::uniform_axis(9, z_lo, z_hi);
    const m::StencilGrid grid = m::grid_on_axes(r, z);
    std::vector<double> psi = p.psi_bc;
    m::MultigridConfig config{};
    // 2.0 is the excluded upper bound, so it must be refused.
    config.omega = 2.0;
    bool thrown = false;
    try {
        m::vcycle(m::Field{psi.data(), 9, 9}, m::ConstField{p.source.data(), 9, 9}, grid, config);
    } catch (const std::logic_error& e) {
        thrown = std::string(e.what()) == "omega must be finite and satisfy 1.0 <= omega < 2.0";
    }
    // psi must equal psi_bc afterwards, so nothing was written before the throw.
    CHECK(thrown && psi == p.psi_bc);
}

void non_finite_flux_never_converged() {
    // A NaN in the source makes the flux NaN at some nodes; the residual maximum passes over
    // NaN, but the result must not claim convergence.
    Problem p = manufactured(9, 9);
    // Node (4, 4) is the centre of the 9 x 9 interior.
    p.source[4 * 9 + 4] = std::numeric_limits<double>::quiet_NaN();
    const m::MultigridVcycleOutput out = run(p, 3, 1e300);
    bool finite = true;
    for (const double v : out.psi) finite = finite && std::isfinite(v);
    CHECK(!finite);
    CHECK(!out.converged);
    CHECK(out.n_cycles == 3);

    Problem nan_border = manufactured(9, 9);
    nan_border.psi_bc[0] = std::numeric_limits<double>::quiet_NaN();
    // With zero cycles and a tolerance of 1e300, only the NaN on the border can stop the flag from
    // being set.
    CHECK(!run(nan_border, 0, 1e300).converged);
}

}  // namespace

// The stand-alone solve charges what it allocates beside the two arrays it takes over
// (heap_peak.hpp), on odd, even, short, tall and coarsest-only grids.
void vcycle_charges_its_work() {
    const std::array<std::size_t, 2> shapes[] = {{65, 65}, {64, 40}, {400, 9}, {9, 400}, {5, 5}};
    for (const auto& [nr, nz] : shapes) {
        Problem p = manufactured(nr, nz);
        // The call's budget must be opened before mark_heap and the mark set before the solve, as
        // heap_peak.hpp requires.
        const rozude::CallBudget call;
        rozude_test::mark_heap();
        // source and psi_bc are moved in; they were allocated before the mark, so only what the
        // solve allocates beyond them counts against its charges.
        const m::MultigridVcycleOutput out = m::multigrid_vcycle(
            std::move(p.source), std::move(p.psi_bc), nz, nr, r_lo, r_hi, z_lo, z_hi, 2, 0.0);
        // charges_match allows a shortfall of up to 16 KiB and charges up to the peak beyond the
        // mark plus a tenth plus 16 KiB: a 1,000,000-byte peak allows 1,116,384 bytes charged.
        CHECK(out.n_cycles == 2 && rozude_test::charges_match());
    }
}

// Failed CHECKs do not stop the run; finish reports the result as the exit status.
int main() {
    odd_grid_converges_fast_even_grid_slower();
    rectangular_grid();
    cycle_counting();
    non_finite_flux_never_converged();
    cycles_match_the_plain_cycle();
    cycle_from_a_start_matches_a_copy();
    cycle_refuses_a_bad_factor();
    vcycle_charges_its_work();
    return rozude_test::finish("test_multigrid");
}
