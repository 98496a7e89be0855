// The diagnostics stage's passes over the grid: every derived profile, largest magnitude and
// integral of an FRC equilibrium in one pass, then the residuals' sums of squares in a second.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "rozude/base/interrupt.hpp"
#include "rozude/frc/profiles.hpp"

namespace rozude::frc {

// What the pass reads: the sheet's profiles on a validated grid (at least four strictly
// increasing radii) and the scalars the derived profiles need.
struct PassInputs {
    // dbz_dr_analytic may be the buffer the analytic pressure gradient is written to: each point
    // reads it before writing there.
    Profile rho, psi, b_z, j_theta, p, dbz_dr_analytic;
    double psi_axis = 0.0;          // psi_0
    double span = 0.0;              // psi(R_s) - psi_0
    double thermal_energy_j = 0.0;  // (T_i + T_e) e
    double beta_floor = 0.0;        // fmax(p_ext, tolerance)
    double p_ext = 0.0;
    double theta_dot = 0.0;
    double ion_momentum = 0.0;     // sqrt((T_i 2 m_i) e), the s parameter's divisor
    std::size_t inner_points = 0;  // the points with rho_i <= R_s
};

// Where it writes, one value per grid point each. The vectors of `grow` have room for the grid
// (their buffers, which the pointers below address, do not move) and are extended block by block
// just before the block is written: zero-filled while the block is in the cache rather than in a
// pass of their own.
struct PassProfiles {
    std::array<std::vector<double>*, 10> grow;
    double* ampere_residual;
    double* psi_normalized;
    double* flux_derivative_residual;
    double* density_m3;
    double* beta;
    double* pressure_balance_residual;
    double* pressure_gradient_analytic;
    double* pressure_gradient_residual;
    double* force_balance_residual;
    double* centrifugal_source;
    double* rotation_force_balance_residual;
};

// Largest magnitudes (NaN skipped, 0.0 when none), as max_abs gives them.
enum class Peak : std::size_t {
    bz_gradient,  // dB_z/dr
    j_theta,
    psi_normalized_mismatch,
    r_bz,          // r B_z
    psi_gradient,  // dpsi/dr
    pressure,
    density,
    beta,
    pressure_gradient,  // dp/dr
    pressure_gradient_analytic,
    j_bz,  // J_theta B_z
    centrifugal,
    ampere,
    flux_derivative,
    pressure_balance,
    pressure_gradient_residual,
    force_balance,
    rotation_force_balance,
    count
};

// Trapezoid integrals in index order from +0.0: over the whole grid, and over the inner profile
// (up to the last point inside R_s; the closing segment to R_s is the caller's).
enum class Integral : std::size_t {
    sheet_current,     // J_theta
    energy,            // energy_density_integrand
    pressure,          // cylindrical_integrand(p, rho)
    inner_beta,        // cylindrical_integrand(r, beta)
    inner_density,     // cylindrical_integrand(r, n)
    inner_pressure,    // cylindrical_integrand(p, r)
    inner_deficit,     // cylindrical_integrand(p_ext - B_z^2/(2 mu0), r)
    inner_gyro_ratio,  // r e |B_z| / (m_i v_th)
    count
};

struct PassFigures {
    std::array<double, static_cast<std::size_t>(Peak::count)> peak{};
    std::array<double, static_cast<std::size_t>(Integral::count)> integral{};
    // The inner integrands at the last inner point, which the closing segment starts from.
    std::array<double, static_cast<std::size_t>(Integral::count)> inner_last{};
    std::uint64_t pressure_argmax = 0;
    bool inner_monotonic = true;  // psi_normalized over the inner points
    bool inner_bounded = true;
    bool interrupted = false;

    double operator[](Peak k) const { return peak[static_cast<std::size_t>(k)]; }
    double operator[](Integral k) const { return integral[static_cast<std::size_t>(k)]; }
};

// The first pass. `tolerance` bounds the monotonic and bounds checks of psi_normalized.
PassFigures profile_pass(const PassInputs& in, const PassProfiles& out, double tolerance,
                         Interrupt& stop);

// Sums of (x_i / s)^2 in index order from -0.0, for six profiles of length n at once.
struct SquaresTask {
    const double* x;
    double scale;
};
std::array<double, 6> scaled_sums_of_squares(const std::array<SquaresTask, 6>& tasks, std::size_t n,
                                             Interrupt& stop);

}  // namespace rozude::frc
