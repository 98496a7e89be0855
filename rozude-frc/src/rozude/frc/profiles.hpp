// Numerics of radial profiles on a non-uniform grid: derivative, interpolation, the cut at a
// radius, element-wise integrands, the trapezoid rule, the kinetic s parameter and reductions.
#pragma once

#include <cstdint>
#include <numbers>
#include <span>
#include <utility>
#include <vector>

#include "rozude/base/constants.hpp"
#include "rozude/base/error.hpp"

namespace rozude::frc {

using Profile = std::span<const double>;

// The constants of the FRC formulas.
using constants::kElementaryChargeC;
using constants::kPi;
inline constexpr double kMu0 = constants::kVacuumPermeabilityHPerM;
inline constexpr double kTwoMu0 = 2.0 * kMu0;  // 2 mu0 [H/m], exact (a doubling)
inline constexpr double kLn2 = std::numbers::ln2;
// The model's one ion: 2.014 u [kg], the mass of a deuterium atom to four figures (electron
// included), as the model fixes it; it is not recomputed from the proton or deuteron mass.
// Twice and half of it are exact, and the formulas use them as single constants.
inline constexpr double kIonMassKg = 3.344325680132399e-27;
inline constexpr double kTwoIonMassKg = 2.0 * kIonMassKg;
inline constexpr double kHalfIonMassKg = 0.5 * kIonMassKg;

// Second-order three-point derivative dy/dx, one-sided on the first and last three points.
// Fewer than three points, or a y shorter than x, give zeros.
std::vector<double> nonuniform_gradient(Profile x, Profile y);

// The segment of a grid that holds a radius, found once and applied to any profile on the grid:
// the value at r is t * (v_k - v_(k-1)) + v_(k-1), or v_k itself at an end.
struct Bracket {
    std::size_t k = 0;
    double t = 0.0;
    bool interior = false;  // false: the value is v_k (constant extension)
};
Bracket find_bracket(Profile rho, double r);
// The same bracket by bisection, for a finite strictly increasing grid and a radius not NaN.
Bracket find_bracket_sorted(Profile rho, double r);
double apply_bracket(const Bracket& b, Profile values);

// Piecewise-linear interpolation with constant extension at both ends; a NaN radius gives the
// last value. Empty profiles give NaN.
double interp_profile(Profile rho, Profile values, double r);

// The points with rho_i <= x, closed by (x, interpolated value) when x lies beyond the last of
// them.
Result<std::pair<std::vector<double>, std::vector<double>>> resample_profile(Profile rho,
                                                                             Profile values,
                                                                             double x);

// Element-wise maps over the common length of their profiles.
std::vector<double> elementwise_product(Profile a, Profile b);
std::vector<double> elementwise_difference(Profile a, Profile b);
std::vector<double> cylindrical_integrand(Profile a, Profile b);
std::vector<double> centrifugal_source(Profile a, Profile b, double omega);
std::vector<double> energy_density_integrand(Profile p, Profile b, Profile r, Profile rho_m,
                                             double omega);
std::vector<double> thermal_pressure_from_balance(Profile b, double p_ext);
std::vector<double> ion_mass_density(Profile n);

// The point formulas of the maps, for doubles and for lanes of doubles alike (each lane does the
// same correctly rounded operations), shared with the diagnostics' fused pass.
template <class V>
[[gnu::always_inline]] inline V cylindrical_point(V a, V b) {
    return ((a * 2.0) * kPi) * b;
}
template <class V>
[[gnu::always_inline]] inline V energy_density_point(V p, V b, V r, V rho_m, double omega) {
    const V rotational = ((omega * r) * (omega * r)) * (rho_m * 0.5);
    const V field_and_thermal = (b * b) / kTwoMu0 + p * 1.5;
    return r * (((rotational + field_and_thermal) * 2.0) * kPi);
}

// The derivative's stencils: the first point, an interior point with spacings h1 below and h2
// above it, the last point.
double gradient_first(Profile x, Profile y);
template <class V>
[[gnu::always_inline]] inline V gradient_interior(V h1, V h2, V y_below, V y, V y_above) {
    return y_above * (h1 / (h2 * (h1 + h2))) +
           (y * ((h2 - h1) / (h1 * h2)) - y_below * (h2 / (h1 * (h1 + h2))));
}
double gradient_last(Profile x, Profile y);

// Trapezoid rule over x, summed upward from +0.0; 0.0 for fewer than two points.
double trapezoid_integral(Profile x, Profile y);

// The number of ion gyro-radii across the separatrix, (1/R_s) * integral_0^R_s r / rho_i(r) dr.
Result<double> compute_s_parameter(Profile rho, Profile b_z, double r_s, double t_i_ev);

// Largest |x_i| from 0.0, NaN skipped.
double max_abs(Profile x);
// Sum of (x_i / s)^2 upward from -0.0.
double scaled_sum_of_squares(Profile x, double s);
// First index of the largest element (strictly greater replaces; NaN never wins); 0 if none.
std::uint64_t argmax_index(Profile x);

}  // namespace rozude::frc
