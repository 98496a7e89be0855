// Native checks of the multigrid solver on a manufactured Grad-Shafranov problem: residual
// reduction per V-cycle on odd and even grids, Dirichlet border kept bit for bit, cycle counting.
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "check.hpp"
#include "rozude/math/multigrid.hpp"
#include "rozude/math/sor.hpp"

namespace m = rozude::math;

namespace {

const double r_lo = 1.0, r_hi = 3.0, z_lo = -1.0, z_hi = 1.0;

double known_flux(double r, double z) { return r * r * std::sin(z) + r; }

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
    const double a = 1.0 / (r.spacing * r.spacing);
    const double b = 1.0 / (z.spacing * z.spacing);
    for (std::size_t i = 0; i < nz; ++i) {
        for (std::size_t j = 0; j < nr; ++j) {
            const bool border = i == 0 || j == 0 || i + 1 == nz || j + 1 == nr;
            if (border) {
                p.psi_bc[i * nr + j] = p.exact[i * nr + j];
                continue;
            }
            const double k = 1.0 / (2.0 * r.values[j] * r.spacing);
            const auto e = [&](std::size_t ii, std::size_t jj) { return p.exact[ii * nr + jj]; };
            p.source[i * nr + j] = (a + k) * e(i, j - 1) + (a - k) * e(i, j + 1) +
                                   b * (e(i - 1, j) + e(i + 1, j)) - (2.0 * a + 2.0 * b) * e(i, j);
        }
    }
    return p;
}

m::MultigridVcycleOutput run(const Problem& p, std::uint64_t cycles, double tol) {
    return m::multigrid_vcycle(m::ConstField{p.source.data(), p.nz, p.nr},
                               m::ConstField{p.psi_bc.data(), p.nz, p.nr}, r_lo, r_hi, z_lo, z_hi,
                               cycles, tol);
}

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
    const m::MultigridResult res =
        m::multigrid_solve(m::Field{psi.data(), n, n}, m::ConstField{p.source.data(), n, n}, grid,
                           m::MultigridConfig{}, cycles, 0.0);
    CHECK(res.residual_history.size() == cycles + 1);
    CHECK(res.n_cycles == cycles && !res.converged);
    return std::pow(res.residual_history.front() / res.residual_history.back(),
                    1.0 / static_cast<double>(cycles));
}

void odd_grid_converges_fast_even_grid_slower() {
    const double odd = reduction_per_cycle(33, 4);
    const double even = reduction_per_cycle(32, 4);
    CHECK(odd > 10.0);
    CHECK(even < odd / 2.0);

    for (const std::size_t n : {33u, 32u, 65u}) {
        const Problem p = manufactured(n, n);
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

void non_finite_flux_never_converged() {
    // A NaN in the source makes the flux NaN at some nodes; the residual maximum passes over
    // NaN, but the result must not claim convergence.
    Problem p = manufactured(9, 9);
    p.source[4 * 9 + 4] = std::numeric_limits<double>::quiet_NaN();
    const m::MultigridVcycleOutput out = run(p, 3, 1e300);
    bool finite = true;
    for (const double v : out.psi) finite = finite && std::isfinite(v);
    CHECK(!finite);
    CHECK(!out.converged);
    CHECK(out.n_cycles == 3);

    Problem nan_border = manufactured(9, 9);
    nan_border.psi_bc[0] = std::numeric_limits<double>::quiet_NaN();
    CHECK(!run(nan_border, 0, 1e300).converged);
}

}  // namespace

int main() {
    odd_grid_converges_fast_even_grid_slower();
    rectangular_grid();
    cycle_counting();
    non_finite_flux_never_converged();
    return rozude_test::finish("test_multigrid");
}
