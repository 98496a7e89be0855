// Closed-form solvers: the Shafranov vertical field for radial force balance and the
// least-norm (optionally ridge-regularised) coil currents for a target field.
#include "rozude/core/analytic/analytic.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "rozude/base/constants.hpp"
#include "rozude/base/memory.hpp"

namespace rozude::core {

Result<ShafranovField> shafranov_bv(double r_geo, double a_min, double ip_ma, double beta_p,
                                    double li) {
    if (!std::isfinite(r_geo) || !(r_geo > 0.0)) {
        return config_error("analytic r_geo must be finite and > 0");
    }
    if (!std::isfinite(a_min) || !(a_min > 0.0)) {
        return config_error("analytic a_min must be finite and > 0");
    }
    if (!std::isfinite(ip_ma) || !(ip_ma > 0.0)) {
        return config_error("analytic ip_ma must be finite and > 0");
    }
    if (!std::isfinite(beta_p) || !std::isfinite(li)) {
        return config_error("analytic beta_p and li must be finite");
    }
    ShafranovField out;
    // For example, R = 6.2 and a = 2.0 give ln(24.8), about 3.21; positive inputs keep the log's
    // argument above zero.
    out.term_log = std::log((8.0 * r_geo) / a_min);
    // beta_p + li/2 - 3/2; for example, beta_p = 0.65 and li = 0.85 give 0.65 + 0.425 - 1.5 =
    // -0.425.
    out.term_physics = (beta_p + li * 0.5) + (-1.5);
    // -mu0 I_p / (4 pi R) with mu0 and 4 pi as these exact doubles.
    const double k =
        ((ip_ma * 1e6) * (-constants::kVacuumPermeabilityHPerM)) / (r_geo * constants::kFourPi);
    // Since ip_ma > 0, k is negative, so bv_required has the opposite sign to the bracketed sum.
    out.bv_required = (out.term_log + out.term_physics) * k;
    // Finite inputs can still overflow, for example through an enormous r_geo / a_min ratio.
    if (!std::isfinite(out.bv_required) || !std::isfinite(out.term_log)) {
        return config_error("analytic Shafranov calculation produced non-finite result");
    }
    return out;
}

Result<double> coil_current_factor(std::span<const double> green_func, double target_bv,
                                   double ridge_lambda) {
    if (green_func.empty()) {
        return config_error("analytic green_func must be non-empty");
    }
    if (!std::all_of(green_func.begin(), green_func.end(),
                     [](double g) { return std::isfinite(g); })) {
        return config_error("analytic green_func must contain only finite values");
    }
    if (!std::isfinite(target_bv)) {
        return config_error("analytic target_bv must be finite");
    }
    if (!std::isfinite(ridge_lambda)) {
        return config_error("analytic ridge_lambda must be finite");
    }
    // Squared Euclidean norm of the field-per-ampere vector. For g = {3, 4}, norm_sq = 25; with
    // target_bv = 5 the factor is 0.2, giving currents {0.6, 0.8}, whose weighted sum 1.8 + 3.2
    // reproduces 5.
    double norm_sq = 0.0;
    for (const double g : green_func) {
        norm_sq = norm_sq + g * g;
    }
    // A negative ridge counts as zero and takes the unregularised branch below.
    const double lambda = std::max(ridge_lambda, 0.0);
    double denominator;
    if (lambda > 0.0) {
        // The 1e-12 floor stops a tiny positive lambda with an all-zero g from dividing by nearly
        // zero.
        denominator = std::max(lambda + norm_sq, 1e-12);
    } else {
        // Without a ridge, an all-zero or nearly zero g is refused instead of giving huge or
        // infinite currents.
        if (norm_sq < 1e-20) {
            return config_error("analytic green_func norm is too small for a stable solve");
        }
        denominator = norm_sq;
    }
    return target_bv / denominator;
}

std::vector<double> scaled_coil_currents(std::span<const double> green_func, double factor) {
    std::vector<double> currents;
    // The message is built inside a lambda, so the string is only assembled if the callee invokes
    // it.
    reserve_or_refuse(currents, green_func.size(), [&] {
        return "the currents of " + std::to_string(green_func.size()) +
               " coils cannot be held in memory";
    });
    for (const double g : green_func) {
        currents.push_back(g * factor);
    }
    return currents;
}

Result<std::vector<double>> solve_coil_currents(std::span<const double> green_func,
                                                double target_bv, double ridge_lambda) {
    const Result<double> factor = coil_current_factor(green_func, target_bv, ridge_lambda);
    // Validation and denominator errors pass through unchanged before any currents are allocated.
    if (!factor) return factor.failure();
    return scaled_coil_currents(green_func, *factor);
}

}  // namespace rozude::core
