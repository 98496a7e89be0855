// Construction of the gyrokinetic solver record: wavenumbers in FFT order, the non-periodic theta
// grid and the velocity grids, the two-thirds box mask, the connection tables, the geometry and the
// Rosenbluth-Hinton zonal damping.
#include "rozude/physics/gk_nonlinear/solver.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <new>

#include "rozude/base/constants.hpp"
#include "rozude/base/numeric.hpp"

namespace rozude::physics::gk {

namespace {

using constants::kPi;
using constants::kTwoPi;

std::size_t product(std::initializer_list<std::uint64_t> sizes) {
    std::size_t n = 1;
    for (const std::uint64_t s : sizes) {
        const auto next = checked_mul(n, s);
        if (!next) throw std::bad_alloc();
        n = *next;
    }
    return n;
}

// Entry m is (m~ 2 pi)/L with m~ = m up to n/2 (the Nyquist index counts as positive), m - n above.
std::vector<double> wavenumbers(std::uint64_t n, double length) {
    std::vector<double> k(n);
    for (std::uint64_t m = 0; m < n; ++m) {
        const double signed_m = m <= n / 2 ? static_cast<double>(m) : -static_cast<double>(n - m);
        k[m] = (signed_m * kTwoPi) / length;
    }
    return k;
}

// n points i d - offset with d = extent/(n - 1); d = 0 below two points.
std::vector<double> grid(std::uint64_t n, double offset, double extent) {
    const double d = n < 2 ? 0.0 : extent / static_cast<double>(n - 1);
    std::vector<double> g(n);
    for (std::uint64_t i = 0; i < n; ++i) g[i] = static_cast<double>(i) * d - offset;
    return g;
}

// Spacing as the difference of the first two stored values (not the step), 1.0 below two points.
double spacing(const std::vector<double>& g) { return g.size() < 2 ? 1.0 : g[1] - g[0]; }

// Two thirds of the largest |k| of a table; values that are not numbers are skipped.
double two_thirds_cut(const std::vector<double>& k) {
    double largest = 0.0;
    for (const double v : k) largest = std::fmax(largest, std::fabs(v));
    return (largest + largest) / 3.0;
}

}  // namespace

std::size_t NonlinearGkSolver::field_size() const {
    return product({config.n_kx, config.n_ky, config.n_theta});
}
std::size_t NonlinearGkSolver::species_size() const {
    return product({config.n_kx, config.n_ky, config.n_theta, config.n_vpar, config.n_mu});
}
std::size_t NonlinearGkSolver::state_size() const {
    return product(
        {config.n_species, config.n_kx, config.n_ky, config.n_theta, config.n_vpar, config.n_mu});
}

NonlinearGkSolver make_gk_solver(const GkConfig& config) {
    NonlinearGkSolver s;
    s.config = config;
    const std::uint64_t nkx = config.n_kx;
    const std::uint64_t nky = config.n_ky;
    const std::size_t planes = product({nkx, nky});
    const std::size_t zonal_size = product({nkx, nky, config.n_theta, config.n_vpar, config.n_mu});

    s.kx = wavenumbers(nkx, config.lx);
    s.ky = wavenumbers(nky, config.ly);
    s.kperp2.resize(planes);
    for (std::size_t i = 0; i < nkx; ++i)
        for (std::size_t j = 0; j < nky; ++j)
            s.kperp2[i * nky + j] = s.ky[j] * s.ky[j] + s.kx[i] * s.kx[i];

    // theta covers one turn from -pi without its periodic end point: its last value is
    // pi (1 - 1/n), so the spacing is not 2 pi / n.
    const double n_theta = static_cast<double>(config.n_theta);
    s.theta = grid(config.n_theta, kPi, (1.0 - 1.0 / n_theta) * kPi + kPi);
    s.v_par = grid(config.n_vpar, config.v_max, config.v_max + config.v_max);
    const double mu_step =
        config.n_mu < 2 ? 0.0 : config.mu_max / static_cast<double>(config.n_mu - 1);
    s.mu.resize(config.n_mu);
    for (std::size_t m = 0; m < s.mu.size(); ++m) s.mu[m] = static_cast<double>(m) * mu_step;
    s.dtheta = spacing(s.theta);
    s.dv = spacing(s.v_par);
    s.dmu = spacing(s.mu);

    s.dealias_mask.assign(planes, 1);
    if (config.dealias == "2/3") {
        const double kx_cut = two_thirds_cut(s.kx);
        const double ky_cut = two_thirds_cut(s.ky);
        for (std::size_t i = 0; i < nkx; ++i)
            for (std::size_t j = 0; j < nky; ++j)
                if (std::fabs(s.kx[i]) > kx_cut || std::fabs(s.ky[j]) > ky_cut)
                    s.dealias_mask[i * nky + j] = 0;
    }

    s.connection_phase_plus.resize(planes);
    s.connection_phase_minus.resize(planes);
    for (std::size_t i = 0; i < nkx; ++i) {
        const double x = (static_cast<double>(i) * config.lx) / static_cast<double>(nkx);
        for (std::size_t j = 0; j < nky; ++j) {
            const double phase = (s.ky[j] * config.s_hat) * x;
            const double c = std::cos(phase);
            const double sn = std::sin(phase);
            s.connection_phase_plus[i * nky + j] = Complex(c, sn);
            s.connection_phase_minus[i * nky + j] = Complex(c, -sn);
        }
    }

    s.geometry = build_flux_tube_geometry(
        {config.r0, config.a_minor, 0.5, config.q, config.s_hat, config.b0, config.n_theta, 1});
    s.gradpar = s.geometry.gradpar;
    s.curvature_drift = s.geometry.curvature_drift;
    s.grad_b_drift = s.geometry.grad_b_drift;
    double bmag_sum = 0.0;
    for (const double b : s.geometry.bmag) bmag_sum += b;
    const double bmag_mean = bmag_sum / static_cast<double>(s.geometry.bmag.size());
    s.bmag_norm.resize(s.geometry.bmag.size());
    for (std::size_t i = 0; i < s.bmag_norm.size(); ++i)
        s.bmag_norm[i] = s.geometry.bmag[i] / bmag_mean;

    s.rho_i = 1.4142135623730951;
    s.rho_e = std::sqrt(2.0 * config.mass_ratio);
    s.vte_ratio = std::sqrt(1.0 / std::fmax(config.mass_ratio, 1e-6));
    // Rosenbluth-Hinton residual RH = 1/(1 + 1.6 q²/sqrt(eps)); the zonal modes relax at
    // (1 - RH)/(q/sqrt(eps)).
    const double eps = (config.a_minor * 0.5) / std::fmax(config.r0, 0.01);
    const double sqrt_eps = std::fmax(std::sqrt(eps), 0.01);
    const double u = ((config.q * config.q) * 1.6) / sqrt_eps;
    const double rh = 1.0 / (u + 1.0);
    s.zonal_damping = (1.0 - rh) / (config.q / sqrt_eps);

    // True on the whole ky = 0 column, for every kx, theta, v_par and mu.
    s.zonal_mask.assign(zonal_size, 0);
    const std::size_t block = product({config.n_theta, config.n_vpar, config.n_mu});
    for (std::size_t i = 0; i < nkx; ++i)
        for (std::size_t j = 0; j < nky; ++j)
            if (std::fabs(s.ky[j]) < 1e-10) {
                auto* first = s.zonal_mask.data() + (i * nky + j) * block;
                std::fill(first, first + block, std::uint8_t{1});
            }
    return s;
}

}  // namespace rozude::physics::gk
