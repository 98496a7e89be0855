// Field solves: velocity moments summed in the order v_par (outer), mu (inner), one Pade factor per
// (kx, ky), and the mean (kx = ky = 0) removed.
#include "rozude/physics/gk_nonlinear/fields.hpp"

#include <cmath>

#include "rozude/physics/gk_nonlinear/state_check.hpp"

namespace rozude::physics::gk {

namespace {

// One term of the plain velocity moment, scaled component by component: (P w1) w2.
inline Complex weighted(Complex p, double w1, double w2) {
    // Turns the distribution into the potential and the parallel vector potential. FieldMoments
    // keeps one sum per point: the ion density, the electron density only with kinetic electrons,
    // and the v_par current only when electromagnetic, each summed v_par outer and mu inner.
    // potential() and a_par() apply the per-pair Pade factors or the Ampere division, then zero
    // the first n_theta points, which are pair 0. gk_field_solve and gk_ampere_solve check the
    // distribution, feed every ion and electron block to a fresh FieldMoments through add_state,
    // and read the result.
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
            // Real and imaginary parts are summed separately, one term at a time in the loops'
            // order.
            sum = Complex(sum.real() + t.real(), sum.imag() + t.imag());
        }
    return sum;
}

// The Pade gyroaverage 1/(1 + b/2), b = kperp² rho².
inline double pade(double kperp2, double rho) {
    // For kperp² = 2 and rho = 1 the factor is 1/(1 + 1) = 0.5; kperp² = 0 gives 1.
    return 1.0 / (((kperp2 * 0.5) * (rho * rho)) + 1.0);
}

}  // namespace

FieldMoments::FieldMoments(const NonlinearGkSolver& solver) : solver_(solver) {
    const std::size_t points = solver.field_size();
    ion_density_.resize(points);
    // The electron and current vectors stay empty unless their flag is set, and every later read
    // of them sits behind the same flag.
    if (solver.config.kinetic_electrons) electron_density_.resize(points);
    if (solver.config.electromagnetic) current_.resize(points);
}

void FieldMoments::add_block(std::size_t species, std::size_t point, const Complex* block) {
    const GkConfig& c = solver_.config;
    const double dv = solver_.dv;
    const double dmu = solver_.dmu;
    auto density = [&](Complex p, std::size_t) { return weighted(p, dv, dmu); };
    const std::vector<double>& v_par = solver_.v_par;
    auto current = [&](Complex p, std::size_t iv) {
        const Complex pv(p.real() * v_par[iv], p.imag() * v_par[iv]);
        return weighted(pv, dv, dmu);
    };
    if (species == 0) {
        // Each call assigns rather than adds, so a point's moments come from the last block given
        // for it.
        ion_density_[point] = velocity_sum(block, c.n_vpar, c.n_mu, density);
        if (c.electromagnetic) current_[point] = velocity_sum(block, c.n_vpar, c.n_mu, current);
    } else if (species == 1 && c.kinetic_electrons) {
        electron_density_[point] = velocity_sum(block, c.n_vpar, c.n_mu, density);
        if (c.electromagnetic) {
            // The electrons' current continues the ions' sum, element by element.
            Complex j = current_[point];
            // current_[point] must already hold the ions' sum. If the ion block came later, its
            // assignment would overwrite the electrons' share.
            const double vte = solver_.vte_ratio;
            for (std::size_t iv = 0; iv < c.n_vpar; ++iv)
                for (std::size_t im = 0; im < c.n_mu; ++im) {
                    const Complex t = current(block[iv * c.n_mu + im], iv);
                    // Each electron term is weighted by vte_ratio and subtracted.
                    j = Complex(j.real() - t.real() * vte, j.imag() - t.imag() * vte);
                }
            current_[point] = j;
        }
    }
}

std::vector<Complex> FieldMoments::potential() const {
    const GkConfig& c = solver_.config;
    const std::size_t nky = c.n_ky;
    const std::size_t n_theta = c.n_theta;
    const std::size_t points = solver_.field_size();
    std::vector<Complex> phi(points);
    for (std::size_t p = 0; p < points; ++p) {
        // Points run pair-major with theta inner, so dividing by n_theta gives the kx-ky pair
        // whose kperp² and ky apply.
        const std::size_t ij = p / n_theta;
        const double g_i = pade(solver_.kperp2[ij], solver_.rho_i);
        const Complex n_i = ion_density_[p];
        if (!c.kinetic_electrons) {
            // Zonal modes (ky = 0) get no adiabatic response.
            const double adiabatic = std::fabs(solver_.ky[ij % nky]) > 1e-10 ? 1.0 : 0.0;
            // Where ky = 0 and kperp² = 0, the Pade factor is 1 and the denominator 0, so the
            // 1e-10 floor keeps the division finite. For ky ≠ 0, kperp² = 2 and rho_i = 1: g_i =
            // 0.5, d = 1.5 and phi = N_i / 3.
            const double d = std::fmax((1.0 - g_i) + adiabatic, 1e-10);
            phi[p] = Complex((g_i * n_i.real()) / d, (g_i * n_i.imag()) / d);
        } else {
            const Complex n_e = electron_density_[p];
            const double g_e = pade(solver_.kperp2[ij], solver_.rho_e);
            // With kinetic electrons the denominator holds both species' 1 - G terms, and no
            // adiabatic term enters.
            const double d = std::fmax((1.0 - g_e) + (1.0 - g_i), 1e-10);
            phi[p] = Complex(((g_i * n_i.real()) - (n_e.real() * g_e)) / d,
                             ((g_i * n_i.imag()) - (n_e.imag() * g_e)) / d);
        }
    }
    // Points 0 to n_theta - 1 are every theta of pair 0. The bound on points stops the loop when
    // the grid holds fewer.
    for (std::size_t l = 0; l < n_theta && l < points; ++l) phi[l] = Complex(0.0, 0.0);
    return phi;
}

std::vector<Complex> FieldMoments::a_par() const {
    const GkConfig& c = solver_.config;
    const std::size_t points = solver_.field_size();
    std::vector<Complex> a(points);
    // Electrostatic runs return zeros here without touching current_, which was never sized.
    if (!c.electromagnetic) return a;
    for (std::size_t p = 0; p < points; ++p) {
        // The floor matters only where kperp² is below 1e-10. For pair 0 the result is overwritten
        // with zero anyway.
        const double k2 = std::fmax(solver_.kperp2[p / c.n_theta], 1e-10);
        const Complex j = current_[p];
        a[p] = Complex((j.real() * c.beta) / k2, (j.imag() * c.beta) / k2);
    }
    for (std::size_t l = 0; l < c.n_theta && l < points; ++l) a[l] = Complex(0.0, 0.0);
    return a;
}

namespace {

// Every block of the state that a field solve reads, into `moments`.
void add_state(const NonlinearGkSolver& solver, std::span<const Complex> f, FieldMoments& moments) {
    const GkConfig& c = solver.config;
    const std::size_t block = c.n_vpar * c.n_mu;
    const std::size_t points = solver.field_size();
    // Only species 0 and 1 can feed a field, and any further species are skipped. Block s of point
    // p starts at (s points + p) n_vpar n_mu, and the ions are added first, as the electrons'
    // current requires.
    const std::size_t species = c.n_species > 1 ? 2 : 1;
    for (std::size_t s = 0; s < species; ++s)
        for (std::size_t p = 0; p < points; ++p)
            moments.add_block(s, p, f.data() + (s * points + p) * block);
}

}  // namespace

std::vector<Complex> gk_field_solve(const NonlinearGkSolver& solver, std::span<const Complex> f) {
    // The distribution is checked before any of its blocks is read.
    require_accepted(check_gk_distribution(solver, f));
    FieldMoments moments(solver);
    add_state(solver, f, moments);
    return moments.potential();
}

std::vector<Complex> gk_ampere_solve(const NonlinearGkSolver& solver, std::span<const Complex> f) {
    // Zeros are returned before the check, so an electrostatic call does not validate f.
    if (!solver.config.electromagnetic) return std::vector<Complex>(solver.field_size());
    require_accepted(check_gk_distribution(solver, f));
    FieldMoments moments(solver);
    add_state(solver, f, moments);
    return moments.a_par();
}

}  // namespace rozude::physics::gk
