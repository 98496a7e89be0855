// The right-hand side's tables: drift frequencies per (theta, v_par, mu), Maxwellian and drive
// profiles per (v_par, mu), dissipation factors per (kx, ky), and the Sugama moment inverse.
#include "rozude/physics/gk_nonlinear/tables.hpp"

#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "rozude/physics/gk_nonlinear/terms.hpp"

namespace rozude::physics::gk {

RhsTables::RhsTables(const NonlinearGkSolver& s) {
    const GkConfig& c = s.config;
    const std::size_t nv = c.n_vpar;
    const std::size_t nm = c.n_mu;
    // Row-major (theta, v_par, mu): index (t nv + v) nm + m. Each entry reads only the
    // theta-dependent geometry and the grid values.
    omega_d.resize(c.n_theta * nv * nm);
    for (std::size_t t = 0; t < c.n_theta; ++t)
        for (std::size_t v = 0; v < nv; ++v)
            for (std::size_t m = 0; m < nm; ++m)
                omega_d[(t * nv + v) * nm + m] = drift_frequency(
                    s.curvature_drift[t], s.grad_b_drift[t], s.bmag_norm[t], s.v_par[v], s.mu[m]);

    // The ratio's denominator is floored at 0.1, and rln <= 0 gives eta = 0, so both drives reduce
    // to 1. With the built-in values, 6.9 / 2.2 gives about 3.14; with rln = 0.05 the floor gives
    // 6.9 / 0.1 = 69.
    const double eta_i = c.rln > 0.0 ? c.rlt_i / std::fmax(c.rln, 0.1) : 0.0;
    const double eta_e = c.rln > 0.0 ? c.rlt_e / std::fmax(c.rln, 0.1) : 0.0;
    energy.resize(nv * nm);
    f_maxwell.resize(nv * nm);
    drive_ion.resize(nv * nm);
    drive_electron.resize(nv * nm);
    for (std::size_t v = 0; v < nv; ++v)
        for (std::size_t m = 0; m < nm; ++m) {
            const std::size_t k = v * nm + m;
            const double e = s.mu[m] + (s.v_par[v] * s.v_par[v]) * 0.5;
            // The drive is (E - 1.5) eta + 1, so it equals 1 at E = 1.5. The subtraction is
            // written as the addition of -1.5.
            const double shifted = e + (-1.5);
            energy[k] = e;
            f_maxwell[k] = maxwellian(e);
            drive_ion[k] = shifted * eta_i + 1.0;
            drive_electron[k] = shifted * eta_e + 1.0;
        }

    const double minus_nu = -c.collision_freq;
    // Integer halving before the power: hyper_order 4 gives kperp² squared, and 5 also gives
    // exponent 2.
    const double exponent = static_cast<double>(static_cast<std::int32_t>(c.hyper_order / 2));
    krook.resize(s.kperp2.size());
    hyper.resize(s.kperp2.size());
    for (std::size_t ij = 0; ij < s.kperp2.size(); ++ij) {
        krook[ij] = s.kperp2[ij] * minus_nu;
        hyper[ij] = std::pow(s.kperp2[ij], exponent) * (-c.hyper_coeff);
    }

    sugama = c.collision_model == "sugama";
    // Any other model string leaves sugama_nu and sugama_inverse empty.
    if (!sugama) return;
    sugama_nu.resize(nv * nm);
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s11 = 0.0, s12 = 0.0, s22 = 0.0;
    const double w = s.dmu * s.dv;
    for (std::size_t v = 0; v < nv; ++v)
        for (std::size_t m = 0; m < nm; ++m) {
            const std::size_t k = v * nm + m;
            const double vp = s.v_par[v];
            const double vp2 = vp * vp;
            const double mu2 = s.mu[m] + s.mu[m];
            const double vsq = vp2 + mu2;
            // With vsq = v_par² + 2 mu, the speed factor vsq^-1.5 is taken at vsq >= 0.1 and
            // capped at 10, so small speeds cannot blow it up. mu = 0 gives nu_D = 0.
            sugama_nu[k] =
                (mu2 / std::fmax(vsq, 0.01)) *
                (std::fmin(1.0 / std::pow(std::fmax(vsq, 0.1), 1.5), 10.0) * c.collision_freq);
            const double e = energy[k];
            const double f = f_maxwell[k];
            // These sums form the symmetric Gram matrix [[s0, s1, s2], [s1, s11, s12], [s2, s12,
            // s22]] of 1, v_par and E under the weight F w.
            s0 += f * w;
            s1 += (vp * f) * w;
            s2 += (e * f) * w;
            s11 += (vp2 * f) * w;
            s12 += ((vp * e) * f) * w;
            s22 += ((e * e) * f) * w;
        }
    auto determinant = [&] {
        // Cofactor expansion of that 3x3 matrix along its first row.
        return ((s11 * s22 - s12 * s12) * s0 - (s1 * s22 - s2 * s12) * s1) +
               s2 * (s12 * s1 - s11 * s2);
    };
    double det = determinant();
    // Only an exactly zero determinant triggers the one retry, which adds 1e-14 to the diagonal. A
    // nearly singular matrix passes unchanged.
    if (det == 0.0) {
        s0 += 1e-14;
        s11 += 1e-14;
        s22 += 1e-14;
        det = determinant();
        if (det == 0.0)
            throw std::logic_error("Sugama moment matrix is singular after regularisation");
    }
    // The adjugate divided by det, in the order inv00, inv01, inv02, inv11, inv12, inv22. Symmetry
    // makes the other three entries repeats.
    sugama_inverse = {(s11 * s22 - s12 * s12) / det, (s2 * s12 - s1 * s22) / det,
                      (s12 * s1 - s11 * s2) / det,   (s22 * s0 - s2 * s2) / det,
                      (s1 * s2 - s0 * s12) / det,    (s11 * s0 - s1 * s1) / det};
}

}  // namespace rozude::physics::gk
