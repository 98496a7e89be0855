// Native checks of the pedestal forward model, its Jacobians and RMSE, the row-to-matrix
// conversion and the damped Levenberg-Marquardt step, including their labelled error texts.
#include <Eigen/Dense>
#include <cmath>
#include <vector>

#include "check.hpp"
#include "rozude/core/inverse/inverse.hpp"
#include "rozude/core/inverse/jacobian.hpp"

using namespace rozude;
using namespace rozude::core;
using rozude::math::RowMatrix;

namespace {

const PedestalParams kDefault = DEFAULT_INITIAL_PARAMS;

std::string error_text(const rozude::RozudeError& e) { return e.message(); }

void check_forward_model() {
    const std::vector<double> probes{0.9, 0.0, 1.0};
    auto f = inverse_forward_model(probes, kDefault, kDefault);
    CHECK(f.has_value());
    // At x = ped_top: tanh 0 and no core term, so each profile gives exactly 0.5.
    CHECK((*f)[0] == 1.0);
    CHECK((*f)[1] < 2.4 && 2.4 - (*f)[1] < 1e-9);
    // Beyond ped_top the core term is cut at 0.
    const double edge = (std::tanh((0.9 - 1.0) / 0.08) + 1.0) * 0.5;
    CHECK((*f)[2] == edge + edge);

    const std::vector<double> outside{0.5, 1.0000001};
    PedestalParams bad = kDefault;
    bad.ped_top = -1.0;
    auto e = inverse_forward_model(outside, bad, kDefault);
    CHECK_TEXT(error_text(e.error()),
               "Configuration error: probe_psi_norm values must be finite and within [0, 1]");
    bad = kDefault;
    bad.ped_width = -0.1;
    CHECK_TEXT(error_text(inverse_forward_model(probes, kDefault, bad).error()),
               "Configuration error: params_ff.ped_width must be finite and > 0, got -0.1");
}

void check_rmse() {
    const std::vector<double> a{1.0, 2.0};
    CHECK(*checked_rmse(a, a, "x") == 0.0);
    const std::vector<double> big{1e200};
    const std::vector<double> neg{-1e200};
    CHECK_TEXT(error_text(checked_rmse(big, neg, "inverse residual").error()),
               "Linear algebra error: inverse residual rmse became non-finite");
    const std::vector<double> none;
    CHECK_TEXT(error_text(checked_rmse(none, none, "inverse residual").error()),
               "Configuration error: inverse residual vectors must be non-empty");
    CHECK_TEXT(error_text(checked_rmse(a, big, "l").error()),
               "Configuration error: l length mismatch: prediction=2, measurements=1");
    const std::vector<double> with_nan{1.0, NAN};
    CHECK_TEXT(error_text(checked_rmse(a, with_nan, "l").error()),
               "Configuration error: l inputs must be finite");
}

void check_jacobians() {
    PedestalParams p{.ped_top = 0.85, .ped_width = 0.06, .ped_height = 1.3, .core_alpha = 0.4};
    PedestalParams ff{.ped_top = 0.95, .ped_width = 0.1, .ped_height = 0.7, .core_alpha = -0.2};
    std::vector<double> probes;
    // Off the kinks of the core term at x = ped_top, where one-sided differences see a jump.
    for (int i = 0; i < 20; ++i) {
        probes.push_back(i / 20.0 + 0.013);
    }
    probes.push_back(0.0);
    probes.push_back(1.0);
    auto an = analytical_jacobian(p, ff, probes);
    auto fd = finite_difference_jacobian(p, ff, probes, 1e-6);
    CHECK(an.has_value() && fd.has_value());
    for (std::size_t i = 0; i < probes.size(); ++i) {
        for (std::size_t j = 0; j < 8; ++j) {
            const double scale = std::max(1.0, std::fabs((*an)[i][j]));
            // One-sided differences: truncation error of order fd_step times the curvature.
            CHECK(std::fabs((*an)[i][j] - (*fd)[i][j]) < 2e-3 * scale);
        }
        // Linear columns (height, core_alpha) agree to the rounding of the quotient.
        for (std::size_t j : {0u, 3u, 4u, 7u}) {
            CHECK(std::fabs((*an)[i][j] - (*fd)[i][j]) < 1e-8);
        }
    }
    // At x = ped_top of params_p: height 0.5, top 0.5·ped_height/E (+ no core for x ≥ T), width 0.
    const std::vector<double> at_top{0.85};
    auto row = (*analytical_jacobian(p, ff, at_top))[0];
    CHECK(row[0] == 0.5);
    CHECK(row[1] == (1.0 * (1.3 * 0.5)) / 0.06);
    CHECK(row[2] == 0.0);
    CHECK(row[3] == 0.0);

    CHECK_TEXT(error_text(finite_difference_jacobian(p, ff, probes, 0.0).error()),
               "Configuration error: jacobian fd_step must be finite and > 0");
    PedestalParams bad = p;
    bad.core_alpha = INFINITY;
    CHECK_TEXT(error_text(analytical_jacobian(bad, ff, probes).error()),
               "Configuration error: params_p.ped_height/core_alpha must be finite");
}

void check_rows_to_matrix() {
    JacobianRows rows{std::vector<double>(8, 1.0), std::vector<double>(7, 1.0)};
    CHECK_TEXT(error_text(jacobian_rows_to_matrix(rows, "inverse jacobian").error()),
               "Configuration error: inverse jacobian column count mismatch: expected 8");
    CHECK_TEXT(error_text(jacobian_rows_to_matrix({}, "inverse jacobian").error()),
               "Configuration error: inverse jacobian must contain at least one row");
    rows[1].push_back(NAN);
    CHECK_TEXT(error_text(jacobian_rows_to_matrix(rows, "j").error()),
               "Configuration error: j contains non-finite values");
    rows[1].back() = 2.0;
    auto m = jacobian_rows_to_matrix(rows, "j");
    CHECK(m->rows == 2 && m->cols == 8 && (*m)(1, 7) == 2.0 && (*m)(0, 0) == 1.0);
}

void check_lm_step() {
    // A well-conditioned 12 x 8 system: the step is the damped least-squares solution.
    RowMatrix j(12, 8);
    std::vector<double> r(12);
    for (std::size_t i = 0; i < 12; ++i) {
        for (std::size_t k = 0; k < 8; ++k) {
            j(i, k) = std::sin(static_cast<double>(3 * i + 7 * k + 1));
        }
        r[i] = 0.05 * std::cos(static_cast<double>(i));
    }
    auto delta = levenberg_marquardt_step(j, r, 1e-4, "inverse.delta");
    CHECK(delta.has_value() && delta->size() == 8);
    Eigen::Map<const Eigen::Matrix<double, 12, 8, Eigen::RowMajor>> jm(j.values.data());
    Eigen::Map<const Eigen::VectorXd> rv(r.data(), 12);
    const Eigen::MatrixXd normal = jm.transpose() * jm + 1e-4 * Eigen::MatrixXd::Identity(8, 8);
    const Eigen::VectorXd want = -normal.ldlt().solve(jm.transpose() * rv);
    for (std::size_t k = 0; k < 8; ++k) {
        CHECK(std::fabs((*delta)[k] - want(static_cast<Eigen::Index>(k))) < 1e-10);
    }
    // A large residual is clamped element by element.
    std::vector<double> big(12, 100.0);
    auto clamped = levenberg_marquardt_step(j, big, 1e-4, "inverse.delta");
    for (double v : *clamped) {
        CHECK(v >= -0.5 && v <= 0.5);
    }

    CHECK_TEXT(error_text(levenberg_marquardt_step(RowMatrix(0, 8), {}, 1e-4, "d").error()),
               "Linear algebra error: d jacobian shape mismatch: got (0, 8), expected (_, 8)");
    CHECK_TEXT(error_text(levenberg_marquardt_step(RowMatrix(2, 7), r, 1e-4, "d").error()),
               "Linear algebra error: d jacobian shape mismatch: got (2, 7), expected (_, 8)");
    const std::vector<double> short_r(3, 0.0);
    CHECK_TEXT(error_text(levenberg_marquardt_step(j, short_r, 1e-4, "d").error()),
               "Linear algebra error: d residual length mismatch: residual=3, jacobian_rows=12");
    CHECK_TEXT(error_text(levenberg_marquardt_step(j, r, -0.5, "d").error()),
               "Linear algebra error: d lambda must be finite and > 0, got -0.5");
    RowMatrix bad = j;
    bad(3, 3) = INFINITY;
    CHECK_TEXT(error_text(levenberg_marquardt_step(bad, r, 1e-4, "d").error()),
               "Linear algebra error: d jacobian/residual inputs must be finite");

    const std::vector<double> seven(7, 0.0);
    CHECK_TEXT(error_text(check_delta_finite(seven, "inverse.delta").error()),
               "Linear algebra error: inverse.delta has unexpected dimension: got 7, expected 8");
    std::vector<double> eight(8, 0.0);
    eight[5] = NAN;
    CHECK_TEXT(error_text(check_delta_finite(eight, "inverse.delta").error()),
               "Linear algebra error: inverse.delta contains non-finite values");
}

void check_modes_and_repr() {
    CHECK(parse_jacobian_mode("FD") == JacobianMode::FiniteDifference);
    CHECK(parse_jacobian_mode("Finite-Difference") == JacobianMode::FiniteDifference);
    CHECK(parse_jacobian_mode("ANALYTICAL") == JacobianMode::Analytical);
    CHECK(!parse_jacobian_mode("analytic") && !parse_jacobian_mode("") &&
          !parse_jacobian_mode("finite difference"));
    InverseResult result;
    result.converged = true;
    result.iterations = 3;
    result.residual = 1.5e-7;
    CHECK_TEXT(inverse_result_repr(result),
               "InverseResult(converged=true, iters=3, residual=1.500e-7)");
    result.converged = false;
    result.residual = 0.0;
    CHECK_TEXT(inverse_result_repr(result),
               "InverseResult(converged=false, iters=3, residual=0.000e0)");
}

}  // namespace

int main() {
    check_forward_model();
    check_rmse();
    check_jacobians();
    check_rows_to_matrix();
    check_lm_step();
    check_modes_and_repr();
    return rozude_test::finish("test_inverse");
}
