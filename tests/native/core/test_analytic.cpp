// Native checks of the closed-form solvers: exact tuples of the Shafranov field and coil
// currents, and the order of their input checks.
#include <cmath>
#include <limits>
#include <vector>

#include "check.hpp"
#include "rozude/core/analytic/analytic.hpp"

using rozude::core::shafranov_bv;
using rozude::core::solve_coil_currents;

namespace {

const double nan_value = std::numeric_limits<double>::quiet_NaN();
const double inf_value = std::numeric_limits<double>::infinity();

// Turns a result into comparable text; a success yields "<no error>", which matches no expected
// message, so a call that wrongly succeeds fails CHECK_TEXT instead of passing.
template <class T>
std::string error_text(const rozude::Result<T>& result) {
    return result.has_value() ? std::string("<no error>") : result.error().message();
}

void shafranov_exact_values() {
    // Reference values evaluated with the same operation order in double precision.
    const auto big = shafranov_bv(6.2, 2.0, 15.0, 0.5, 0.8);
    CHECK(big.has_value());
    // Exact equality: the expected values agree with term_log = ln(8 r / a) = ln 24.8,
    // term_physics = 0.5 + 0.8 / 2 - 1.5 = -0.6, and bv_required = -0.1 · 15 / 6.2 · (term_log +
    // term_physics), so any change in operation order breaks these checks.
    CHECK(big->bv_required == -0.6316557225413556);
    CHECK(big->term_log == 3.2108436531709366);
    CHECK(big->term_physics == -0.6);

    const auto unit = shafranov_bv(1.0, 1.0, 1.0, 0.5, 0.8);
    CHECK(unit.has_value());
    // Unit radii: term_log is ln 8, and bv_required = -0.1 · (2.0794... - 0.6).
    CHECK(unit->bv_required == -0.14794415416798357);
    CHECK(unit->term_log == 2.0794415416798357);
    CHECK(unit->term_physics == -0.6);

    // Negative beta_p and li are allowed.
    CHECK(shafranov_bv(6.2, 2.0, 15.0, -1.0, -2.0).has_value());
}

void shafranov_checks_in_order() {
    CHECK_TEXT(error_text(shafranov_bv(0.0, 2.0, 15.0, 0.5, 0.8)),
               "Configuration error: analytic r_geo must be finite and > 0");
    // A NaN r_geo beside a negative ip_ma is reported as r_geo, so the radius is checked before
    // the current.
    CHECK_TEXT(error_text(shafranov_bv(nan_value, 2.0, -1.0, 0.5, 0.8)),
               "Configuration error: analytic r_geo must be finite and > 0");
    CHECK_TEXT(error_text(shafranov_bv(6.2, -inf_value, 15.0, 0.5, 0.8)),
               "Configuration error: analytic a_min must be finite and > 0");
    // ip_ma is reported before the NaN beta_p; beta_p and li share the last input message.
    CHECK_TEXT(error_text(shafranov_bv(6.2, 2.0, 0.0, nan_value, 0.8)),
               "Configuration error: analytic ip_ma must be finite and > 0");
    CHECK_TEXT(error_text(shafranov_bv(6.2, 2.0, 15.0, 0.5, nan_value)),
               "Configuration error: analytic beta_p and li must be finite");
    // 8 r / a overflows to infinity: the logarithm is not finite.
    CHECK_TEXT(error_text(shafranov_bv(1e308, 1e-308, 15.0, 0.5, 0.8)),
               "Configuration error: analytic Shafranov calculation produced non-finite result");
}

void coil_currents_exact_values() {
    const std::vector<double> g{3.0, 4.0};
    const auto plain = solve_coil_currents(g, 5.0, 0.0);
    CHECK(plain.has_value());
    // With no ridge the currents are g · target / |g|² = (3, 4) · 5 / 25 = (0.6, 0.8); the first
    // component's last-bit rounding is part of the expected value.
    CHECK(plain->size() == 2 && (*plain)[0] == 0.6000000000000001 && (*plain)[1] == 0.8);

    // A ridge of 25 doubles the denominator to 50, halving both currents.
    const auto ridge = solve_coil_currents(g, 5.0, 25.0);
    CHECK(ridge.has_value());
    CHECK(ridge->size() == 2 && (*ridge)[0] == 0.30000000000000004 && (*ridge)[1] == 0.4);

    const std::vector<double> zeros{0.0, 0.0};
    // An all-zero green_func passes once the ridge alone lifts the denominator enough, giving zero
    // currents.
    const auto tiny_ridge = solve_coil_currents(zeros, 1.0, 0.001);
    CHECK(tiny_ridge.has_value() && (*tiny_ridge)[0] == 0.0 && (*tiny_ridge)[1] == 0.0);
}

void coil_currents_checks_in_order() {
    const std::vector<double> zeros{0.0, 0.0};
    const std::string too_small =
        "Configuration error: analytic green_func norm is too small for a stable solve";
    CHECK_TEXT(error_text(solve_coil_currents(zeros, 1.0, 0.0)), too_small);
    // A negative ridge_lambda does not rescue an all-zero green_func.
    CHECK_TEXT(error_text(solve_coil_currents(zeros, 1.0, -1.0)), too_small);
    CHECK_TEXT(error_text(solve_coil_currents({}, 1.0, 0.0)),
               "Configuration error: analytic green_func must be non-empty");
    // Each pair of bad inputs names the earlier check: green_func values before target_bv, and
    // target_bv before ridge_lambda.
    const std::vector<double> with_inf{1.0, inf_value};
    CHECK_TEXT(error_text(solve_coil_currents(with_inf, nan_value, 0.0)),
               "Configuration error: analytic green_func must contain only finite values");
    const std::vector<double> g{3.0, 4.0};
    CHECK_TEXT(error_text(solve_coil_currents(g, inf_value, nan_value)),
               "Configuration error: analytic target_bv must be finite");
    CHECK_TEXT(error_text(solve_coil_currents(g, 1.0, nan_value)),
               "Configuration error: analytic ridge_lambda must be finite");
}

}  // namespace

int main() {
    shafranov_exact_values();
    shafranov_checks_in_order();
    coil_currents_exact_values();
    coil_currents_checks_in_order();
    return rozude_test::finish("test_analytic");
}
