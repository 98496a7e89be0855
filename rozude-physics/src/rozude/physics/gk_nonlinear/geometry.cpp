// Flux-tube geometry: the circular surface R = r0 + r cos(theta), Z = r sin(theta), its Jacobian
// and metric, the field strength and the drift coefficients with the secular shear term.
#include "rozude/physics/gk_nonlinear/geometry.hpp"

#include <cmath>
#include <cstddef>
#include <new>

#include "rozude/base/constants.hpp"
#include "rozude/base/numeric.hpp"

namespace rozude::physics::gk {

using constants::kPi;

// Builds the flux-tube coefficients point by point on a grid of n_theta n_periods angles. Each
// point's position on the circular surface and its theta derivatives give the Jacobian and the
// metric, and the toroidal and poloidal fields give bmag. theta times s_hat enters the two drift
// coefficients as the secular shear term. All eleven arrays are sized before the loop, which fills
// every index once.
FluxTubeGeometry build_flux_tube_geometry(const GkGeometryParams& params) {
    const auto points = checked_mul(params.n_theta, params.n_periods);
    // A product that overflows yields no value and is reported as an allocation failure.
    if (!points) throw std::bad_alloc();
    const std::size_t n = *points;
    const double periods = static_cast<double>(params.n_periods);
    const double start = -kPi * periods;
    // One point or none gives a step of 0. For N = 4 over one period: start -pi, last point 0.75
    // pi, step 1.75 pi / 3, about 0.583 pi.
    const double step = n < 2 ? 0.0
                              : ((1.0 - 1.0 / static_cast<double>(n)) * (periods * kPi) - start) /
                                    static_cast<double>(n - 1);
    const double r = params.a_minor * params.r_over_a;
    const double rb = params.r0 * params.b0;

    FluxTubeGeometry g;
    for (auto* a : {&g.theta, &g.major_radius, &g.height, &g.bmag, &g.jacobian, &g.g_rr, &g.g_rt,
                    &g.g_tt, &g.curvature_drift, &g.grad_b_drift, &g.gradpar})
        a->resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double theta = static_cast<double>(i) * step + start;
        const double c = std::cos(theta);
        const double s = std::sin(theta);
        const double big_r = c * r + params.r0;
        const double d_r = s * (-r);  // dR/dtheta
        const double d_z = c * r;     // dZ/dtheta
        // Analytically this is r c² + r s² = r, so the floor acts only when r is near 0.
        double jac = d_z * c - s * d_r;
        if (std::fabs(jac) < 1e-30) jac = 1e-30;
        const double jac2 = jac * jac;
        const double bt = rb / big_r;
        // With J = r this is about 1/q. The floors keep r = 0 and J q = 0 from dividing by zero.
        const double bp = 1.0 / ((std::fabs(jac) / std::fmax(r, 1e-6)) * params.q + 1e-30);
        const double minus_inv_r = -1.0 / big_r;
        const double shear = theta * params.s_hat;

        g.theta[i] = theta;
        g.major_radius[i] = big_r;
        g.height[i] = s * r;
        g.bmag[i] = std::sqrt(bp * bp + bt * bt);
        g.jacobian[i] = jac;
        g.g_rr[i] = (d_z * d_z + d_r * d_r) / jac2;
        // With d_z = r c and d_r = -r s this is zero up to rounding, and g_rr is 1 when J = r.
        g.g_rt[i] = -(d_z * s + d_r * c) / jac2;
        g.g_tt[i] = (s * s + c * c) / jac2;
        g.curvature_drift[i] = minus_inv_r * (shear * s + c);
        g.grad_b_drift[i] = minus_inv_r * (s - shear * c);
        g.gradpar[i] = 1.0 / (big_r * params.q);
    }
    return g;
}

}  // namespace rozude::physics::gk
