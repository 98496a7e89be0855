// Field solves: velocity moments summed in the order v_par (outer), mu (inner), one Pade factor per
// (kx, ky), and the mean (kx = ky = 0) removed.
#include "rozude/physics/gk_nonlinear/fields.hpp"

#include <cmath>
#include <stdexcept>

namespace rozude::physics::gk {

namespace {

void require_state(const NonlinearGkSolver& solver, std::span<const Complex> f) {
    if (f.size() != solver.state_size())
        throw std::invalid_argument("gyrokinetic distribution of the wrong size");
    if (solver.config.kinetic_electrons && solver.config.n_species < 2)
        throw std::invalid_argument("kinetic electrons need a second species");
}

// One term of the plain velocity moment, scaled component by component: (P w1) w2.
inline Complex weighted(Complex p, double w1, double w2) {
    return {(p.real() * w1) * w2, (p.imag() * w1) * w2};
}

// The moment of one (kx, ky, theta) point: its n_vpar n_mu values are contiguous and already in
// the order v_par outer, mu inner. term(value, iv) gives the summand.
template <class Term>
inline Complex velocity_sum(const Complex* block, std::size_t n_vpar, std::size_t n_mu, Term term) {
    Complex sum(0.0, 0.0);
    for (std::size_t iv = 0; iv < n_vpar; ++iv)
        for (std::size_t im = 0; im < n_mu; ++im) {
            const Complex t = term(block[iv * n_mu + im], iv);
            sum = Complex(sum.real() + t.real(), sum.imag() + t.imag());
        }
    return sum;
}

// The Pade gyroaverage 1/(1 + b/2), b = kperp² rho².
inline double pade(double kperp2, double rho) {
    return 1.0 / (((kperp2 * 0.5) * (rho * rho)) + 1.0);
}

}  // namespace

std::vector<Complex> gk_field_solve(const NonlinearGkSolver& solver, std::span<const Complex> f) {
    require_state(solver, f);
    const GkConfig& c = solver.config;
    const std::size_t nky = c.n_ky;
    const std::size_t n_theta = c.n_theta;
    const std::size_t block = c.n_vpar * c.n_mu;
    const std::size_t points = solver.field_size();
    const Complex* ions = f.data();
    const Complex* electrons = f.data() + (c.n_species > 1 ? points * block : 0);
    const double dv = solver.dv;
    const double dmu = solver.dmu;
    auto density = [&](Complex p, std::size_t) { return weighted(p, dv, dmu); };

    std::vector<Complex> phi(points);
    for (std::size_t p = 0; p < points; ++p) {
        const std::size_t ij = p / n_theta;
        const double g_i = pade(solver.kperp2[ij], solver.rho_i);
        const Complex n_i = velocity_sum(ions + p * block, c.n_vpar, c.n_mu, density);
        if (!c.kinetic_electrons) {
            // Zonal modes (ky = 0) get no adiabatic response.
            const double adiabatic = std::fabs(solver.ky[ij % nky]) > 1e-10 ? 1.0 : 0.0;
            const double d = std::fmax((1.0 - g_i) + adiabatic, 1e-10);
            phi[p] = Complex((g_i * n_i.real()) / d, (g_i * n_i.imag()) / d);
        } else {
            const Complex n_e = velocity_sum(electrons + p * block, c.n_vpar, c.n_mu, density);
            const double g_e = pade(solver.kperp2[ij], solver.rho_e);
            const double d = std::fmax((1.0 - g_e) + (1.0 - g_i), 1e-10);
            phi[p] = Complex(((g_i * n_i.real()) - (n_e.real() * g_e)) / d,
                             ((g_i * n_i.imag()) - (n_e.imag() * g_e)) / d);
        }
    }
    for (std::size_t l = 0; l < n_theta && l < points; ++l) phi[l] = Complex(0.0, 0.0);
    return phi;
}

std::vector<Complex> gk_ampere_solve(const NonlinearGkSolver& solver, std::span<const Complex> f) {
    const GkConfig& c = solver.config;
    const std::size_t points = solver.field_size();
    std::vector<Complex> a_par(points);
    if (!c.electromagnetic) return a_par;
    require_state(solver, f);
    const std::size_t n_theta = c.n_theta;
    const std::size_t block = c.n_vpar * c.n_mu;
    const Complex* ions = f.data();
    const Complex* electrons = f.data() + (c.n_species > 1 ? points * block : 0);
    const double dv = solver.dv;
    const double dmu = solver.dmu;
    const double vte = solver.vte_ratio;
    const std::vector<double>& v_par = solver.v_par;
    auto ion_current = [&](Complex p, std::size_t iv) {
        const Complex pv(p.real() * v_par[iv], p.imag() * v_par[iv]);
        return weighted(pv, dv, dmu);
    };

    for (std::size_t p = 0; p < points; ++p) {
        Complex j = velocity_sum(ions + p * block, c.n_vpar, c.n_mu, ion_current);
        if (c.kinetic_electrons) {
            const Complex* e = electrons + p * block;
            for (std::size_t iv = 0; iv < c.n_vpar; ++iv)
                for (std::size_t im = 0; im < c.n_mu; ++im) {
                    const Complex t = ion_current(e[iv * c.n_mu + im], iv);
                    j = Complex(j.real() - t.real() * vte, j.imag() - t.imag() * vte);
                }
        }
        const double k2 = std::fmax(solver.kperp2[p / n_theta], 1e-10);
        a_par[p] = Complex((j.real() * c.beta) / k2, (j.imag() * c.beta) / k2);
    }
    for (std::size_t l = 0; l < n_theta && l < points; ++l) a_par[l] = Complex(0.0, 0.0);
    return a_par;
}

}  // namespace rozude::physics::gk
