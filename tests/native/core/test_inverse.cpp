// Native checks of the pedestal forward model, its Jacobians and RMSE, the row-to-matrix
// conversion and the damped Levenberg-Marquardt step, including their labelled error texts, and
// of the fit against the plain loop of these routines, bit for bit.
#include <Eigen/Dense>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "check.hpp"
#include "heap_peak.hpp"
#include "rozude/base/text.hpp"
#include "rozude/core/inverse/inverse.hpp"
#include "rozude/core/inverse/jacobian.hpp"
#include "rozude/core/profiles/pedestal.hpp"

using namespace rozude;
using namespace rozude::core;
using rozude::math::RowMatrix;

namespace {

// The expectations below are written for this record: the edge value at probe 1.0 is rebuilt from
// a top of 0.9 and a width of 0.08, and the same record serves as both params_p and params_ff.
const PedestalParams kDefault = DEFAULT_INITIAL_PARAMS;

// Lets every failure check compare the full rendered message, category prefix included, with
// CHECK_TEXT.
std::string error_text(const rozude::RozudeError& e) { return e.message(); }

void check_forward_model() {
    const std::vector<double> probes{0.9, 0.0, 1.0};
    auto f = inverse_forward_model(probes, kDefault, kDefault);
    CHECK(f.has_value());
    // At x = ped_top: tanh 0 and no core term, so each profile gives exactly 0.5.
    CHECK((*f)[0] == 1.0);
    // At x = 0 the sum of the two profiles comes within 1e-9 of 2.4 from below, so this check uses
    // a tolerance where the check at the top uses equality.
    CHECK((*f)[1] < 2.4 && 2.4 - (*f)[1] < 1e-9);
    // Beyond ped_top the core term is cut at 0.
    const double edge = (std::tanh((0.9 - 1.0) / 0.08) + 1.0) * 0.5;
    // Both profiles share one record, so the response at 1.0 is twice the edge value, and exact
    // equality pins the sum to this order of operations.
    CHECK((*f)[2] == edge + edge);

    // Both the probes (1.0000001 exceeds 1) and params_p (negative top) are invalid here; the
    // expected text names the probes, so the probes are validated before the parameter records.
    const std::vector<double> outside{0.5, 1.0000001};
    PedestalParams bad = kDefault;
    bad.ped_top = -1.0;
    auto e = inverse_forward_model(outside, bad, kDefault);
    CHECK_TEXT(error_text(e.error()),
               "Configuration error: probe_psi_norm values must be finite and within [0, 1]");
    bad = kDefault;
    bad.ped_width = -0.1;
    // Here only params_ff is bad, and the message names that record and field and prints the
    // offending value.
    CHECK_TEXT(error_text(inverse_forward_model(probes, kDefault, bad).error()),
               "Configuration error: params_ff.ped_width must be finite and > 0, got -0.1");
}

void check_rmse() {
    const std::vector<double> a{1.0, 2.0};
    // Identical vectors must give exactly zero, not merely a small value.
    CHECK(*checked_rmse(a, a, "x") == 0.0);
    const std::vector<double> big{1e200};
    const std::vector<double> neg{-1e200};
    // Each input is finite, but the difference 2e200 squared overflows to infinity; that is
    // reported as a linear algebra error, unlike the NaN input below, which is a configuration
    // error.
    CHECK_TEXT(error_text(checked_rmse(big, neg, "inverse residual").error()),
               "Linear algebra error: inverse residual rmse became non-finite");
    const std::vector<double> none;
    CHECK_TEXT(error_text(checked_rmse(none, none, "inverse residual").error()),
               "Configuration error: inverse residual vectors must be non-empty");
    // The first argument is reported as the prediction and the second as the measurements: a has 2
    // entries, big has 1.
    CHECK_TEXT(error_text(checked_rmse(a, big, "l").error()),
               "Configuration error: l length mismatch: prediction=2, measurements=1");
    const std::vector<double> with_nan{1.0, NAN};
    CHECK_TEXT(error_text(checked_rmse(a, with_nan, "l").error()),
               "Configuration error: l inputs must be finite");
}

void check_jacobians() {
    // Two distinct records, one with a negative core_alpha, so a column mix-up between params_p
    // and params_ff shows in the comparison.
    PedestalParams p{.ped_top = 0.85, .ped_width = 0.06, .ped_height = 1.3, .core_alpha = 0.4};
    PedestalParams ff{.ped_top = 0.95, .ped_width = 0.1, .ped_height = 0.7, .core_alpha = -0.2};
    std::vector<double> probes;
    // Off the kinks of the core term at x = ped_top, where one-sided differences see a jump.
    for (int i = 0; i < 20; ++i) {
        // The probes run from 0.013 to 0.963 in steps of 0.05, so none falls on either ped_top
        // (0.85 = 17/20 becomes 0.863, and 0.95 becomes 0.963).
        probes.push_back(i / 20.0 + 0.013);
    }
    probes.push_back(0.0);
    probes.push_back(1.0);
    auto an = analytical_jacobian(p, ff, probes);
    auto fd = finite_difference_jacobian(p, ff, probes, 1e-6);
    CHECK(an.has_value() && fd.has_value());
    for (std::size_t i = 0; i < probes.size(); ++i) {
        // Columns follow the delta order used by the fit: 0 to 3 are height, top, width and
        // core_alpha of params_p, and 4 to 7 the same for params_ff.
        for (std::size_t j = 0; j < 8; ++j) {
            // The tolerance is absolute for derivatives below 1 in magnitude and relative above
            // that; for example, a derivative of 40 may differ by up to 0.08.
            const double scale = std::max(1.0, std::fabs((*an)[i][j]));
            // One-sided differences: truncation error of order fd_step times the curvature.
            CHECK(std::fabs((*an)[i][j] - (*fd)[i][j]) < 2e-3 * scale);
        }
        // Linear columns (height, core_alpha) agree to the rounding of the quotient.
        for (std::size_t j : {0u, 3u, 4u, 7u}) {
            // 1e-8 applies to columns 0, 3, 4 and 7 only, the derivatives in which the response is
            // linear.
            CHECK(std::fabs((*an)[i][j] - (*fd)[i][j]) < 1e-8);
        }
    }
    // At x = ped_top of params_p: height 0.5, top 0.5·ped_height/E (+ no core for x ≥ T), width 0.
    const std::vector<double> at_top{0.85};
    auto row = (*analytical_jacobian(p, ff, at_top))[0];
    // These are exact comparisons, so the analytical derivative must use the same operation order
    // as each expression on the right.
    CHECK(row[0] == 0.5);
    // The product and quotient are grouped as the analytical code is expected to evaluate them, so
    // the value matches bit for bit: 1.0·(1.3·0.5)/0.06.
    CHECK(row[1] == (1.0 * (1.3 * 0.5)) / 0.06);
    CHECK(row[2] == 0.0);
    CHECK(row[3] == 0.0);

    // A zero step would divide by zero in the quotient, so it is refused before any evaluation.
    CHECK_TEXT(error_text(finite_difference_jacobian(p, ff, probes, 0.0).error()),
               "Configuration error: jacobian fd_step must be finite and > 0");
    PedestalParams bad = p;
    bad.core_alpha = INFINITY;
    // A single message covers both the height and the core_alpha fields, and is given here for an
    // infinite core_alpha.
    CHECK_TEXT(error_text(analytical_jacobian(bad, ff, probes).error()),
               "Configuration error: params_p.ped_height/core_alpha must be finite");
}

void check_rows_to_matrix() {
    // The first row is valid and the second is one entry short; the message always expects 8,
    // whatever the first row's length.
    JacobianRows rows{std::vector<double>(8, 1.0), std::vector<double>(7, 1.0)};
    CHECK_TEXT(error_text(jacobian_rows_to_matrix(rows, "inverse jacobian").error()),
               "Configuration error: inverse jacobian column count mismatch: expected 8");
    CHECK_TEXT(error_text(jacobian_rows_to_matrix({}, "inverse jacobian").error()),
               "Configuration error: inverse jacobian must contain at least one row");
    // Pushing NaN brings row 1 to 8 entries, so the column check passes and the finiteness check
    // is the one that fires.
    rows[1].push_back(NAN);
    CHECK_TEXT(error_text(jacobian_rows_to_matrix(rows, "j").error()),
               "Configuration error: j contains non-finite values");
    rows[1].back() = 2.0;
    auto m = jacobian_rows_to_matrix(rows, "j");
    // Entry (1, 7) being the 2.0 written last in row 1 confirms that rows map to matrix rows in
    // order.
    CHECK(m->rows == 2 && m->cols == 8 && (*m)(1, 7) == 2.0 && (*m)(0, 0) == 1.0);
}

void check_lm_step() {
    // A well-conditioned 12 x 8 system: the step is the damped least-squares solution.
    RowMatrix j(12, 8);
    std::vector<double> r(12);
    for (std::size_t i = 0; i < 12; ++i) {
        for (std::size_t k = 0; k < 8; ++k) {
            // Deterministic entries with no special structure, so with 12 rows against 8 columns
            // the system is well conditioned.
            j(i, k) = std::sin(static_cast<double>(3 * i + 7 * k + 1));
        }
        r[i] = 0.05 * std::cos(static_cast<double>(i));
    }
    auto delta = levenberg_marquardt_step(j, r, 1e-4, "inverse.delta");
    CHECK(delta.has_value() && delta->size() == 8);
    // This view assumes that RowMatrix keeps its 12·8 values contiguous in row-major order, which
    // is how the reference solve below reads them.
    Eigen::Map<const Eigen::Matrix<double, 12, 8, Eigen::RowMajor>> jm(j.values.data());
    Eigen::Map<const Eigen::VectorXd> rv(r.data(), 12);
    const Eigen::MatrixXd normal = jm.transpose() * jm + 1e-4 * Eigen::MatrixXd::Identity(8, 8);
    // The reference solves (JᵀJ + λI)·δ = −Jᵀr with λ = 1e-4, so the step points against the
    // residual.
    const Eigen::VectorXd want = -normal.ldlt().solve(jm.transpose() * rv);
    for (std::size_t k = 0; k < 8; ++k) {
        CHECK(std::fabs((*delta)[k] - want(static_cast<Eigen::Index>(k))) < 1e-10);
    }
    // A large residual is clamped element by element.
    std::vector<double> big(12, 100.0);
    // A residual of 100 in every row drives the undamped solution far past the bound, and every
    // component must then lie in [−0.5, 0.5].
    auto clamped = levenberg_marquardt_step(j, big, 1e-4, "inverse.delta");
    for (double v : *clamped) {
        CHECK(v >= -0.5 && v <= 0.5);
    }

    // An empty Jacobian is refused as a shape mismatch, and the message shows the row count with a
    // placeholder for the expected one.
    CHECK_TEXT(error_text(levenberg_marquardt_step(RowMatrix(0, 8), {}, 1e-4, "d").error()),
               "Linear algebra error: d jacobian shape mismatch: got (0, 8), expected (_, 8)");
    CHECK_TEXT(error_text(levenberg_marquardt_step(RowMatrix(2, 7), r, 1e-4, "d").error()),
               "Linear algebra error: d jacobian shape mismatch: got (2, 7), expected (_, 8)");
    const std::vector<double> short_r(3, 0.0);
    // The residual must have one entry per Jacobian row: 3 against 12 here.
    CHECK_TEXT(error_text(levenberg_marquardt_step(j, short_r, 1e-4, "d").error()),
               "Linear algebra error: d residual length mismatch: residual=3, jacobian_rows=12");
    CHECK_TEXT(error_text(levenberg_marquardt_step(j, r, -0.5, "d").error()),
               "Linear algebra error: d lambda must be finite and > 0, got -0.5");
    RowMatrix bad = j;
    // One infinite entry among the 96 is enough to refuse the whole step.
    bad(3, 3) = INFINITY;
    CHECK_TEXT(error_text(levenberg_marquardt_step(bad, r, 1e-4, "d").error()),
               "Linear algebra error: d jacobian/residual inputs must be finite");

    const std::vector<double> seven(7, 0.0);
    // check_delta_finite tests the length before the values, so a 7-entry delta is reported by its
    // dimension.
    CHECK_TEXT(error_text(check_delta_finite(seven, "inverse.delta").error()),
               "Linear algebra error: inverse.delta has unexpected dimension: got 7, expected 8");
    std::vector<double> eight(8, 0.0);
    eight[5] = NAN;
    CHECK_TEXT(error_text(check_delta_finite(eight, "inverse.delta").error()),
               "Linear algebra error: inverse.delta contains non-finite values");
}

void check_modes_and_repr() {
    // Matching ignores case and treats a hyphen like an underscore, as "Finite-Difference" shows,
    // while a space, an abbreviation and an empty string are refused.
    CHECK(parse_jacobian_mode("FD") == JacobianMode::FiniteDifference);
    CHECK(parse_jacobian_mode("Finite-Difference") == JacobianMode::FiniteDifference);
    CHECK(parse_jacobian_mode("ANALYTICAL") == JacobianMode::Analytical);
    CHECK(!parse_jacobian_mode("analytic") && !parse_jacobian_mode("") &&
          !parse_jacobian_mode("finite difference"));
    // A mode of any length is compared where it lies and quoted up to a bound: the refusal costs
    // its message, not copies of the caller's text.
    const std::string long_mode(std::size_t{16} << 20, 'A');
    const std::vector<double> three{0.1, 0.5, 0.9};
    // The peak counter is reset here, so the bound below measures only what reconstruct allocates
    // while refusing the 16 MiB mode text.
    rozude_test::mark_heap();
    auto refused = reconstruct(three, three, long_mode, std::nullopt, std::nullopt);
    // The allocation bound is skipped when kSanitized is set; otherwise a refusal must stay under
    // 16 KiB above the mark.
    CHECK(rozude_test::kSanitized ||
          rozude_test::heap_count().peak - rozude_test::heap_count().marked < 16 * 1024);
    // The error quotes only the first kQuotedTextBytes characters of the mode, followed by "..."
    // before the closing quote.
    CHECK(!refused && refused.error().message() == "Unknown jacobian_mode '" +
                                                       std::string(kQuotedTextBytes, 'A') +
                                                       "...'. Use 'analytical' or "
                                                       "'finite_difference'.");
    InverseResult result;
    result.converged = true;
    result.iterations = 3;
    result.residual = 1.5e-7;
    // The residual is printed with three decimals and an unpadded exponent, so 1.5e-7 becomes
    // 1.500e-7 and zero becomes 0.000e0.
    CHECK_TEXT(inverse_result_repr(result),
               "InverseResult(converged=true, iters=3, residual=1.500e-7)");
    result.converged = false;
    result.residual = 0.0;
    CHECK_TEXT(inverse_result_repr(result),
               "InverseResult(converged=false, iters=3, residual=0.000e0)");
}

// ---- the fit against the plain loop -------------------------------------------------------------

// What a case of the fit table shows in the plain loop, checked so that a row keeps showing it.
struct PlainStats {
    bool invalid_trial = false;  // a trial record failed check_pedestal_params
    bool all_rejected = false;   // an iteration rejected all 8 trials
};

// The fit as written: every iteration evaluates the model, the Jacobian, the damped step and the
// trials with the public routines, nothing carried over. Inputs pass the fit's validation.
Result<InverseResult> plain_fit(std::span<const double> probes,
                                std::span<const double> measurements, PedestalParams p,
                                PedestalParams ff, JacobianMode mode, PlainStats& stats) {
    // The trial scale starts at 0.6 and carries over from one iteration to the next; only an
    // accepted trial grows it and only a rejected one shrinks it.
    double scale = 0.6;
    std::uint64_t iterations = 0;
    bool converged = false;
    while (iterations < 40) {
        auto prediction = inverse_forward_model(probes, p, ff);
        if (!prediction) return prediction.failure();
        // The residual vector feeds the step, while checked_rmse both validates the inputs and
        // supplies the convergence measure.
        const std::vector<double> residual = residual_vector(*prediction, measurements);
        auto rmse = checked_rmse(*prediction, measurements, "inverse residual");
        if (!rmse) return rmse.failure();
        // The count rises before the convergence test, so a start that already fits reports 1
        // iteration rather than 0.
        ++iterations;
        if (*rmse < 1e-6) {
            converged = true;
            break;
        }
        // Analytical and finite-difference Jacobians go through the same conversion and step, so
        // the two modes differ only in these rows; the finite-difference step is 1e-6.
        auto rows = mode == JacobianMode::Analytical
                        ? analytical_jacobian(p, ff, probes)
                        : finite_difference_jacobian(p, ff, probes, 1e-6);
        if (!rows) return rows.failure();
        auto matrix = jacobian_rows_to_matrix(*rows, "inverse jacobian");
        if (!matrix) return matrix.failure();
        auto delta = levenberg_marquardt_step(*matrix, residual, 1e-4, "inverse.delta");
        if (!delta) return delta.failure();
        const std::vector<double>& d = *delta;
        bool accepted = false;
        for (int trial = 0; trial < 8 && !accepted; ++trial) {
            // Delta entries map as 0 height, 1 top, 2 width and 3 core_alpha for params_p, then 4
            // to 7 in the same order for params_ff.
            const PedestalParams tp{.ped_top = p.ped_top + scale * d[1],
                                    .ped_width = p.ped_width + scale * d[2],
                                    .ped_height = p.ped_height + scale * d[0],
                                    .core_alpha = p.core_alpha + scale * d[3]};
            const PedestalParams tff{.ped_top = ff.ped_top + scale * d[5],
                                     .ped_width = ff.ped_width + scale * d[6],
                                     .ped_height = ff.ped_height + scale * d[4],
                                     .core_alpha = ff.core_alpha + scale * d[7]};
            // A trial with an invalid record is rejected without evaluating the model, and it
            // halves the scale just as a worse residual does.
            if (check_pedestal_params(tp, "params_p") && check_pedestal_params(tff, "params_ff")) {
                auto f = inverse_forward_model(probes, tp, tff);
                if (!f) return f.failure();
                auto trial_rmse = checked_rmse(*f, measurements, "inverse trial residual");
                if (!trial_rmse) return trial_rmse.failure();
                // An equal RMSE is accepted, so a step that changes nothing still counts as
                // progress.
                if (*trial_rmse <= *rmse) {
                    p = tp;
                    ff = tff;
                    // The scale grows by 1.2 up to 1.0, for example 0.6, 0.72, 0.864, then 1.0;
                    // the continue ends the trial loop because accepted is set.
                    scale = std::min(1.2 * scale, 1.0);
                    accepted = true;
                    continue;
                }
            } else {
                stats.invalid_trial = true;
            }
            // After eight rejections in one iteration the scale has fallen by a factor of 256, for
            // example from 0.6 to about 0.0023.
            scale = 0.5 * scale;
        }
        if (!accepted) {
            // An iteration with no accepted trial ends the fit unconverged, before the
            // 40-iteration limit.
            stats.all_rejected = true;
            break;
        }
    }
    // The final residual is recomputed from the final records under its own label, so an overflow
    // here names "inverse final residual".
    auto prediction = inverse_forward_model(probes, p, ff);
    if (!prediction) return prediction.failure();
    auto rmse = checked_rmse(*prediction, measurements, "inverse final residual");
    if (!rmse) return rmse.failure();
    return InverseResult{p, ff, converged, iterations, *rmse};
}

// Comparing bytes treats 0.0 and −0.0 as different and makes identical NaNs equal, which == does
// not, so the fit must reproduce the plain loop bit for bit.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool same_record(const PedestalParams& a, const PedestalParams& b) {
    return same_bits(a.ped_top, b.ped_top) && same_bits(a.ped_width, b.ped_width) &&
           same_bits(a.ped_height, b.ped_height) && same_bits(a.core_alpha, b.core_alpha);
}

// The arguments run height, top, width, alpha, which is not the field order of PedestalParams.
PedestalParams record(double height, double top, double width, double alpha) {
    return {.ped_top = top, .ped_width = width, .ped_height = height, .core_alpha = alpha};
}

std::vector<double> evenly(std::size_t m) {
    std::vector<double> x(m);
    for (std::size_t i = 0; i < m; ++i) {
        // A single probe sits at 0.5 instead of dividing by m − 1 = 0; for m = 3 the probes are 0,
        // 0.5 and 1.
        x[i] = m == 1 ? 0.5 : static_cast<double>(i) / static_cast<double>(m - 1);
    }
    return x;
}

// The model of two records plus a deterministic ripple of amplitude `noise`.
std::vector<double> measured(const std::vector<double>& probes, const PedestalParams& p,
                             const PedestalParams& ff, double noise) {
    std::vector<double> values = *inverse_forward_model(probes, p, ff);
    for (std::size_t i = 0; i < values.size(); ++i) {
        // The ripple sin(7.3·i + 0.4) depends only on the index, so each run builds the same
        // measurements.
        values[i] += noise * std::sin(7.3 * static_cast<double>(i) + 0.4);
    }
    return values;
}

void check_fit_matches_plain() {
    enum class Shows { Nothing, Converges, FortyIterations, AllRejected, InvalidTrial, Failure };
    struct Case {
        const char* what;
        std::vector<double> probes;
        std::vector<double> measurements;
        PedestalParams p0;
        PedestalParams ff0;
        Shows shows;
        const char* failure;  // the text when `shows` is Failure, in both modes unless noted
    };
    const PedestalParams true_p = record(1.15, 0.93, 0.045, 0.35);
    const PedestalParams true_ff = record(0.85, 0.90, 0.060, 0.25);
    const PedestalParams start_p = record(1.0, 0.92, 0.05, 0.3);
    const PedestalParams start_ff = record(0.8, 0.88, 0.07, 0.2);
    // Measured exactly on a huge core term at 0.8 and off by 1 at 0.95: a finite RMSE whose
    // Jacobian (core_alpha · dg/dtop) overflows.
    const double huge_core = (1.0 - (0.8 / 0.9) * (0.8 / 0.9)) * 1.7e308;

    // Each case runs in both Jacobian modes; `shows` names the loop behaviour that the case is
    // there to exercise.
    std::vector<Case> cases{
        {"200 probes, distinct starts", evenly(200), measured(evenly(200), true_p, true_ff, 0.0),
         start_p, start_ff, Shows::Nothing, nullptr},
        {"measured at the start", evenly(33), measured(evenly(33), start_p, start_ff, 0.0), start_p,
         start_ff, Shows::Converges, nullptr},
        {"noisy, ends with all trials rejected", evenly(41),
         measured(evenly(41), true_p, true_ff, 0.3), start_p, start_ff, Shows::AllRejected,
         nullptr},
        {"a width a step drives below zero", evenly(30),
         measured(evenly(30), record(1.0, 0.5, 0.3, 0.1), true_ff, 0.0),
         record(1.0, 0.9, 0.004, 0.3), start_ff, Shows::InvalidTrial, nullptr},
        {"40 accepted iterations",
         {0.25, 0.5, 0.8},
         {1.0, 1e150, 1e150},
         record(0.9, 0.5, 0.3, 1e154),
         record(0.3, 0.9, 0.08, 0.2),
         Shows::FortyIterations,
         nullptr},
        {"response overflows at the start",
         {0.8},
         {-1.7e308},
         record(1.7e308, 1.2, 0.001, 0.05),
         record(1.7e308, 0.9, 0.01, 1e150),
         Shows::Failure,
         "Configuration error: forward model response contains non-finite values"},
        {"residual overflows at the start",
         {0.0, 0.1, 0.5, 0.9, 1.0},
         {0.0, 1e150, -2.5, -1.7e308, 1e150},
         record(0.5, 0.9, 0.05, 0.3),
         record(0.05, 0.9, 0.08, 0.2),
         Shows::Failure,
         "Linear algebra error: inverse residual rmse became non-finite"},
        {"a trial residual overflows",
         {1.0},
         {1.0},
         record(0.3, 0.5, 0.3, 1e200),
         record(1.0, 0.5, 0.01, 0.2),
         Shows::Failure,
         "Linear algebra error: inverse trial residual rmse became non-finite"},
        {"the Jacobian overflows",
         {0.8, 0.95},
         {huge_core, 1.0},
         record(1.0, 0.9, 0.05, 1.7e308),
         start_ff,
         Shows::Failure,
         nullptr /* the mode's Jacobian text, below */},
    };
    // Few probes: lane groups with a single-value tail, and rank-deficient Jacobians.
    for (const std::size_t m : {1u, 2u, 3u, 5u, 7u, 9u}) {
        // Sizes 1 to 9 give at most 9 rows for 8 unknowns, with a noise of 1e-3 so the fit does
        // not converge at once.
        cases.push_back({"few probes", evenly(m), measured(evenly(m), true_p, true_ff, 1e-3),
                         start_p, start_ff, Shows::Nothing, nullptr});
    }

    for (const Case& c : cases) {
        for (const JacobianMode mode : {JacobianMode::Analytical, JacobianMode::FiniteDifference}) {
            const bool analytical = mode == JacobianMode::Analytical;
            PlainStats stats;
            auto want = plain_fit(c.probes, c.measurements, c.p0, c.ff0, mode, stats);
            auto got = fit_pedestal_profiles(c.probes, c.measurements, c.p0, c.ff0, mode);
            // Equal means both runs succeed with identical records, iteration count, flag and
            // residual bits, or both fail with the same message.
            bool same = want.has_value() == got.has_value();
            if (same && want) {
                same = same_record(got->params_p, want->params_p) &&
                       same_record(got->params_ff, want->params_ff) &&
                       got->iterations == want->iterations && got->converged == want->converged &&
                       same_bits(got->residual, want->residual);
            } else if (same) {
                same = got.error().message() == want.error().message();
            }
            CHECK(same);
            bool shows = true;
            switch (c.shows) {
            case Shows::Nothing:
                break;
            case Shows::Converges:
                // Converges requires the start itself to meet the 1e-6 tolerance, which the count
                // of 1 shows.
                shows = want && want->converged && want->iterations == 1;
                break;
            case Shows::FortyIterations:
                shows = want && want->iterations == 40;
                break;
            case Shows::AllRejected:
                // The iteration bound separates a stop from rejected trials from a stop at the
                // 40-iteration limit.
                shows = want && stats.all_rejected && want->iterations < 40;
                break;
            case Shows::InvalidTrial:
                shows = want && stats.invalid_trial;
                break;
            case Shows::Failure: {
                // A case without its own text expects the Jacobian failure of the current mode,
                // which differs between the two modes.
                const std::string text =
                    c.failure != nullptr
                        ? c.failure
                        : (analytical ? "Configuration error: analytical jacobian derivative "
                                        "evaluation became non-finite"
                                      : "Configuration error: finite-difference jacobian contains "
                                        "non-finite values");
                shows = !want && want.error().message() == text;
                break;
            }
            }
            CHECK(shows);
            // CHECK does not say which case failed, so the case, its probe count and its mode are
            // printed.
            if (!same || !shows) {
                std::fprintf(stderr, "  case \"%s\" (%zu probes), %s\n", c.what, c.probes.size(),
                             analytical ? "analytical" : "finite difference");
            }
        }
    }
}

}  // namespace

// A fit charges what it allocates beside its probes and measurements (heap_peak.hpp), in both
// Jacobian modes.
void fit_charges_its_work() {
    // 3000 probes on [0, 1] with measurements 1.5 − x², so each mode must succeed on a large
    // input.
    const std::size_t m = 3000;
    std::vector<double> probes(m);
    std::vector<double> measurements(m);
    for (std::size_t i = 0; i < m; ++i) {
        probes[i] = static_cast<double>(i) / static_cast<double>(m - 1);
        measurements[i] = 1.5 - probes[i] * probes[i];
    }
    // Both spellings pass through reconstruct's mode parsing, "fd" included.
    for (const char* mode : {"analytical", "fd"}) {
        const CallBudget call;
        // The heap mark is set inside the loop, so each mode is measured on its own.
        rozude_test::mark_heap();
        CHECK(reconstruct(probes, measurements, mode, std::nullopt, std::nullopt).has_value());
        CHECK(rozude_test::charges_match());
    }
}

int main() {
    // The unit checks run before the fit comparisons, so a broken building block is reported in
    // its own check first.
    check_forward_model();
    check_rmse();
    check_jacobians();
    check_rows_to_matrix();
    check_lm_step();
    check_modes_and_repr();
    check_fit_matches_plain();
    fit_charges_its_work();
    // finish reports the result of every CHECK under the test's name and supplies the process exit
    // status.
    return rozude_test::finish("test_inverse");
}
