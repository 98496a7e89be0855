// Closed-form solvers: the Shafranov vertical field for radial force balance and the
// least-norm (optionally ridge-regularised) coil currents for a target field.
#pragma once

#include <span>
#include <vector>

#include "rozude/base/error.hpp"

namespace rozude::core {

struct ShafranovField {
    double bv_required = 0.0;   // vertical field [T]
    double term_log = 0.0;      // ln(8 R / a)
    double term_physics = 0.0;  // beta_p + li/2 - 3/2
};

// Vertical field holding a plasma of major radius r_geo [m], minor radius a_min [m] and current
// ip_ma [MA] in radial force balance: B_v = -mu0 I_p / (4 pi R) (ln(8R/a) + beta_p + li/2 - 3/2).
Result<ShafranovField> shafranov_bv(double r_geo, double a_min, double ip_ma, double beta_p,
                                    double li);

// The tests of the coil-current solve in their order, and the factor target_bv / (|g|^2 + lambda)
// that scales every coil's field per ampere into its current.
Result<double> coil_current_factor(std::span<const double> green_func, double target_bv,
                                   double ridge_lambda);

// I_i = g_i factor, charged to the call first ("the currents of N coils cannot be held in
// memory").
std::vector<double> scaled_coil_currents(std::span<const double> green_func, double factor);

// Currents of least norm with sum_i g_i I_i = target_bv: I = g target_bv / (|g|^2 + lambda),
// lambda = max(ridge_lambda, 0).
Result<std::vector<double>> solve_coil_currents(std::span<const double> green_func,
                                                double target_bv, double ridge_lambda);

}  // namespace rozude::core
