// The Sugama-type operator: a three-point second difference in v_par weighted by the deflection
// frequency, then the Maxwellian fit that takes out its density, momentum and energy moments.
#include "rozude/physics/gk_nonlinear/collisions.hpp"

#include "rozude/physics/gk_nonlinear/terms.hpp"

namespace rozude::physics::gk {

// Computes the collision term of one (kx, ky, theta) block, stored with v_par outer and mu inner
// at k = v n_mu + m. The nu-weighted second difference fills c first. Its density, v_par and
// energy moments, weighted by dmu dv, then pass through the packed inverse in tb.sugama_inverse to
// give coefficients c0, c1 and c2. Finally the Maxwellian times c0 + c1 v_par + c2 energy is
// subtracted from every point.
void sugama_block(const NonlinearGkSolver& s, const RhsTables& tb, const Dims& d, const Complex* f,
                  Complex* c) {
    const std::size_t nv = d.n_vpar;
    const std::size_t nm = d.n_mu;
    const double dv2 = s.dv * s.dv;
    const double w = s.dmu * s.dv;
    // The difference loop never writes the first and last v_par rows, but the moment sums and the
    // correction read them, so they start at zero.
    for (std::size_t k = 0; k < d.block; ++k) c[k] = Complex(0.0, 0.0);
    for (std::size_t v = 1; v + 1 < nv; ++v)
        for (std::size_t m = 0; m < nm; ++m) {
            const std::size_t k = v * nm + m;
            // For f = 1, 3, 7 at v - 1, v, v + 1 the difference is 7 - 6 + 1 = 2.
            const Complex second = plus(minus(f[k + nm], scaled(f[k], 2.0)), f[k - nm]);
            c[k] = scaled(Complex(second.real() / dv2, second.imag() / dv2), tb.sugama_nu[k]);
        }
    Complex m0(0.0, 0.0), m1(0.0, 0.0), m2(0.0, 0.0);
    for (std::size_t v = 0; v < nv; ++v)
        for (std::size_t m = 0; m < nm; ++m) {
            const std::size_t k = v * nm + m;
            const Complex tw = scaled(c[k], w);
            m0 = plus(m0, tw);
            m1 = plus(m1, scaled(tw, s.v_par[v]));
            m2 = plus(m2, scaled(tw, tb.energy[k]));
        }
    // Six entries of a symmetric 3 x 3 matrix, row by row over the upper triangle: rows (0 1 2),
    // (1 3 4), (2 4 5).
    const double* inv = tb.sugama_inverse.data();
    auto combine = [&](double a, double b, double e) {
        return plus(plus(scaled(m0, a), scaled(m1, b)), scaled(m2, e));
    };
    const Complex c0 = combine(inv[0], inv[1], inv[2]);
    const Complex c1 = combine(inv[1], inv[3], inv[4]);
    const Complex c2 = combine(inv[2], inv[4], inv[5]);
    for (std::size_t v = 0; v < nv; ++v)
        for (std::size_t m = 0; m < nm; ++m) {
            const std::size_t k = v * nm + m;
            const Complex fit = plus(scaled(c2, tb.energy[k]), plus(scaled(c1, s.v_par[v]), c0));
            c[k] = minus(c[k], scaled(fit, tb.f_maxwell[k]));
        }
}

}  // namespace rozude::physics::gk
