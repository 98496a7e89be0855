// Point functions of the gyrokinetic right-hand side, one per term, each the value of its term at
// one (kx, ky, theta, v_par, mu) point in the operation order that makes results repeat bit for
// bit. The drivers in rhs.cpp and term_by_term.cpp own the loops; tables.hpp holds what they read.
#pragma once

#include <cmath>

#include "rozude/physics/gk_nonlinear/solver.hpp"

namespace rozude::physics::gk {

// Complex values are (re, im) pairs and every product is written out: a complex times a real
// scales each component, and no library complex multiply (with its infinity recovery) runs.
inline Complex scaled(Complex a, double s) { return {a.real() * s, a.imag() * s}; }
inline Complex plus(Complex a, Complex b) { return {a.real() + b.real(), a.imag() + b.imag()}; }
inline Complex minus(Complex a, Complex b) { return {a.real() - b.real(), a.imag() - b.imag()}; }

// (i k) a, the product with a purely imaginary number: (0 re - k im, 0 im + k re).
inline Complex times_i(double k, Complex a) {
    return {0.0 * a.real() - k * a.imag(), 0.0 * a.imag() + k * a.real()};
}

// E x B bracket in real space: gy px - gx py, with gx, gy, px, py the derivative fields.
inline Complex exb_point(Complex gx, Complex gy, Complex px, Complex py) {
    const Complex a(gy.real() * px.real() - gy.imag() * px.imag(),
                    gy.real() * px.imag() + gy.imag() * px.real());
    const Complex b(gx.real() * py.real() - gx.imag() * py.imag(),
                    gx.real() * py.imag() + gx.imag() * py.real());
    return minus(a, b);
}

// Parallel streaming, the fourth-order central difference along theta times v_par gradpar:
// ((((8 Y1 - Y2) - 8 Z1) + Z2) w) / d12, then times the species' speed scale. Y2, Y1 are f at
// theta + 2, + 1 and Z1, Z2 at theta - 1, - 2.
inline double streaming_component(double y2, double y1, double z1, double z2, double w, double d12,
                                  double scale) {
    return (((((8.0 * y1 - y2) - 8.0 * z1) + z2) * w) / d12) * scale;
}
inline Complex streaming_point(Complex y2, Complex y1, Complex z1, Complex z2, double w, double d12,
                               double scale) {
    return {streaming_component(y2.real(), y1.real(), z1.real(), z2.real(), w, d12, scale),
            streaming_component(y2.imag(), y1.imag(), z1.imag(), z2.imag(), w, d12, scale)};
}

// Magnetic drift frequency at one (theta, v_par, mu): (grad_b |xi| + curvature xi²) times twice
// the energy, xi² = v_par² / (v_par² + 2 mu B) taken as 0 where it is negative, NaN or the
// denominator is at most 1e-30 (v_par = mu = 0 gives 0, not NaN).
inline double drift_frequency(double curvature, double grad_b, double b, double v_par, double mu) {
    const double vp2 = v_par * v_par;
    const double h = vp2 * 0.5;
    const double mb = mu * b;
    const double den = (mb + mb) + vp2;
    double x = vp2 / den;
    if (x < 0.0 || std::isnan(x)) x = 0.0;
    if (!(1e-30 < den)) x = 0.0;
    const double e2 = (h + mb) + (h + mb);
    return ((grad_b * std::sqrt(std::fmax(x, 0.0))) + (curvature * x)) * e2;
}

// (i ky omega_d) f, with the imaginary number's part formed as ky times omega_d.
inline Complex drift_point(Complex f, double ky_omega) {
    return {-(ky_omega * f.imag()), ky_omega * f.real()};
}

// Gradient drive (-i a chi) F with a = (±ky rln) w: (a Im chi) F, (-a Re chi) F.
inline Complex drive_point(Complex chi, double a, double maxwellian) {
    return {(a * chi.imag()) * maxwellian, ((-a) * chi.real()) * maxwellian};
}

// The Maxwellian exp(-E)/pi^1.5 of the drive and of the Sugama operator.
inline double maxwellian(double energy) { return std::exp(-energy) / 5.568327996831708; }

}  // namespace rozude::physics::gk
