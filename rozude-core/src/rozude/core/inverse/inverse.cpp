// Inverse reconstruction of two pedestal profiles from probe measurements by a damped
// Levenberg-Marquardt iteration with an adaptive step scale and a clamped update.
#include "rozude/core/inverse/inverse.hpp"

#include <Eigen/Core>
#include <algorithm>
#include <cmath>

#include "rozude/base/format.hpp"
#include "rozude/base/grid_checks.hpp"
#include "rozude/core/profiles/pedestal.hpp"

namespace rozude::core {

namespace {

// Upper bound on the forward evaluations at the top of the fit loop; the counter rises before the
// convergence test, so a fit whose starting guess already matches reports one iteration.
constexpr std::uint64_t MAX_ITERATIONS = 40;
// The fit counts as converged only when the residual RMSE is strictly below this value.
constexpr double CONVERGENCE_RMSE = 1e-6;
// Levenberg-Marquardt λ; it enters the augmented system as √λ = 1e-2 on each damping row.
constexpr double DAMPING = 1e-4;
// Forward-difference step added to one parameter at a time; it is used only in FiniteDifference
// mode.
constexpr double FD_STEP = 1e-6;
constexpr double INITIAL_STEP_SCALE = 0.6;
// Each rejected trial halves the step scale, so starting from 0.6 the eighth and last trial runs
// at 0.6/128 ≈ 0.0047.
constexpr int TRIALS_PER_ITERATION = 8;
// Bound on each update component after the solve, applied by clamp_step.
constexpr double STEP_CLAMP = 0.5;

// The label is joined to the text with nothing between them, so every text passed here starts with
// a space.
Unexpected<RozudeError> linalg_error(std::string_view label, std::string_view text) {
    return {RozudeError::linalg(std::string(label) + std::string(text))};
}

// θ + s·δ in vector order: δ0..δ3 act on params_p, δ4..δ7 on params_ff.
void apply_step(const PedestalParams& p, const PedestalParams& ff, std::span<const double> delta,
                double scale, PedestalParams& trial_p, PedestalParams& trial_ff) {
    // Reads entries 0 through 7 of delta, in the same order as the columns of the Jacobian rows:
    // the params_p derivatives first, then the params_ff ones.
    trial_p.ped_height = p.ped_height + scale * delta[0];
    trial_p.ped_top = p.ped_top + scale * delta[1];
    trial_p.ped_width = p.ped_width + scale * delta[2];
    trial_p.core_alpha = p.core_alpha + scale * delta[3];
    trial_ff.ped_height = ff.ped_height + scale * delta[4];
    trial_ff.ped_top = ff.ped_top + scale * delta[5];
    trial_ff.ped_width = ff.ped_width + scale * delta[6];
    trial_ff.core_alpha = ff.core_alpha + scale * delta[7];
}

// Forward model at the two records and its RMSE against the measurements under `label`.
Result<double> model_rmse(std::span<const double> probes, std::span<const double> measurements,
                          const PedestalParams& p, const PedestalParams& ff,
                          std::string_view label) {
    // The forward model checks the probes and both records itself, so an invalid record comes back
    // here as its own error rather than as an RMSE.
    auto prediction = inverse_forward_model(probes, p, ff);
    if (!prediction) {
        return prediction.failure();
    }
    return checked_rmse(*prediction, measurements, label);
}

// The Levenberg-Marquardt update at θ: residual, Jacobian in the chosen mode, damped step.
Result<std::vector<double>> update_at(std::span<const double> probes,
                                      std::span<const double> residual, const PedestalParams& p,
                                      const PedestalParams& ff, JacobianMode mode) {
    // Both Jacobian builders return one row per probe, holding the p derivatives followed by the
    // ff derivatives; FD_STEP is used only by the finite-difference one.
    auto rows = mode == JacobianMode::Analytical
                    ? analytical_jacobian(p, ff, probes)
                    : finite_difference_jacobian(p, ff, probes, FD_STEP);
    if (!rows) {
        return rows.failure();
    }
    auto matrix = jacobian_rows_to_matrix(*rows, "inverse jacobian");
    if (!matrix) {
        return matrix.failure();
    }
    // The residual is prediction minus measurement; the solver negates its solution, so the
    // returned update points downhill.
    return levenberg_marquardt_step(*matrix, residual, DAMPING, "inverse.delta");
}

}  // namespace

// Only ASCII letters are lowercased, so "FD", "Analytical" and "Finite-Difference" are accepted;
// any other text, including an empty one, gives nullopt.
std::optional<JacobianMode> parse_jacobian_mode(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    if (lower == "analytical") {
        return JacobianMode::Analytical;
    }
    if (lower == "fd" || lower == "finite_difference" || lower == "finite-difference") {
        return JacobianMode::FiniteDifference;
    }
    return std::nullopt;
}

// Same order as the first four (or last four) Jacobian columns and as the delta entries in
// apply_step.
std::array<double, 4> params_to_vector(const PedestalParams& params) {
    return {params.ped_height, params.ped_top, params.ped_width, params.core_alpha};
}

// An absent vector yields the fallback unchanged. A present one must hold exactly four values,
// which are copied without range checks; the fit tests them later with check_pedestal_params.
Result<PedestalParams> pedestal_vector_to_params(
    const std::optional<std::vector<double>>& vector, const PedestalParams& fallback) {
    if (!vector) {
        return fallback;
    }
    const std::vector<double>& v = *vector;
    if (v.size() != 4) {
        return argument_refused(
            "Profile parameter vector must have 4 values [ped_height, ped_top, ped_width, "
            "core_alpha], got " +
            std::to_string(v.size()));
    }
    PedestalParams params;
    params.ped_height = v[0];
    params.ped_top = v[1];
    params.ped_width = v[2];
    params.core_alpha = v[3];
    return params;
}

// Each component is clamped on its own, so a large step changes direction as well as length: (1.3,
// -0.2) becomes (0.5, -0.2).
std::vector<double> clamp_step(std::span<const double> step) {
    std::vector<double> clamped(step.size());
    for (std::size_t i = 0; i < step.size(); ++i) {
        clamped[i] = std::clamp(step[i], -STEP_CLAMP, STEP_CLAMP);
    }
    return clamped;
}

// Dimension is checked before finiteness, so a wrong-size vector reports its size even when it
// also holds NaN.
Result<void> check_delta_finite(std::span<const double> delta, std::string_view label) {
    if (delta.size() != FIT_PARAMETER_COUNT) {
        return linalg_error(label, " has unexpected dimension: got " +
                                       std::to_string(delta.size()) + ", expected " +
                                       std::to_string(FIT_PARAMETER_COUNT));
    }
    if (!all_finite(delta)) {
        return linalg_error(label, " contains non-finite values");
    }
    return {};
}

// Rejects an empty row list, then any row whose width is not FIT_PARAMETER_COUNT, then any
// non-finite entry, all before copying.
Result<math::RowMatrix> jacobian_rows_to_matrix(const JacobianRows& rows, std::string_view label) {
    const std::string name(label);
    if (rows.empty()) {
        return config_error(name + " must contain at least one row");
    }
    for (const auto& row : rows) {
        if (row.size() != FIT_PARAMETER_COUNT) {
            return config_error(name + " column count mismatch: expected " +
                                std::to_string(FIT_PARAMETER_COUNT));
        }
    }
    if (rows_have_non_finite(rows)) {
        return config_error(name + " contains non-finite values");
    }
    math::RowMatrix matrix(rows.size(), FIT_PARAMETER_COUNT);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Row i starts at offset i * cols in the row-major storage; for example, row 2 of an
        // eight-column matrix starts at index 16.
        std::copy(rows[i].begin(), rows[i].end(), matrix.values.begin() +
                                                      static_cast<std::ptrdiff_t>(i * matrix.cols));
    }
    return matrix;
}

Result<std::vector<double>> levenberg_marquardt_step(const math::RowMatrix& jacobian,
                                                     std::span<const double> residual,
                                                     double lambda, std::string_view label) {
    const std::size_t n = FIT_PARAMETER_COUNT;
    const std::size_t m = jacobian.rows;
    if (m == 0 || jacobian.cols != n) {
        return linalg_error(label, " jacobian shape mismatch: got (" + std::to_string(m) + ", " +
                                       std::to_string(jacobian.cols) + "), expected (_, " +
                                       std::to_string(n) + ")");
    }
    if (residual.size() != m) {
        return linalg_error(label, " residual length mismatch: residual=" +
                                       std::to_string(residual.size()) +
                                       ", jacobian_rows=" + std::to_string(m));
    }
    if (!std::isfinite(lambda) || !(lambda > 0.0)) {
        return linalg_error(label, " lambda must be finite and > 0, got " + format_float(lambda));
    }
    if (!all_finite(jacobian.values) || !all_finite(residual)) {
        return linalg_error(label, " jacobian/residual inputs must be finite");
    }

    // Damping as extra rows: least squares on [J; √λ·I] x ≈ [r; 0] is (JᵀJ + λI) x = Jᵀr.
    math::RowMatrix augmented(m + n, n);
    // The column count is the same and the storage is row-major, so copying J's values
    // contiguously fills exactly the first m rows.
    std::copy(jacobian.values.begin(), jacobian.values.end(), augmented.values.begin());
    const double sqrt_lambda = std::sqrt(lambda);
    for (std::size_t k = 0; k < n; ++k) {
        // Row m+k holds √λ in column k, for example √1e-4 = 0.01 with the fit's DAMPING.
        augmented(m + k, k) = sqrt_lambda;
    }
    if (!all_finite(augmented.values)) {
        return linalg_error(label, " augmented jacobian contains non-finite values");
    }
    // The damping rows get a right-hand side of 0, which pulls each component of x toward zero.
    std::vector<double> rhs(m + n, 0.0);
    std::copy(residual.begin(), residual.end(), rhs.begin());
    if (!all_finite(rhs)) {
        return linalg_error(label, " augmented residual contains non-finite values");
    }

    // The pseudo-inverse of the (m+n)×n matrix is n×(m+n); multiplying it by rhs gives the
    // least-squares solution x.
    const math::RowMatrix pinv = math::svd_pseudo_inverse(augmented);
    if (!all_finite(pinv.values)) {
        return linalg_error(label, " pseudo-inverse contains non-finite values");
    }

    using RowMajor = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
    const Eigen::Map<const RowMajor> p_map(pinv.values.data(), static_cast<Eigen::Index>(pinv.rows),
                                           static_cast<Eigen::Index>(pinv.cols));
    const Eigen::Map<const Eigen::VectorXd> b_map(rhs.data(), static_cast<Eigen::Index>(rhs.size()));
    const Eigen::VectorXd pb = p_map * b_map;
    std::vector<double> raw(n);
    for (std::size_t k = 0; k < n; ++k) {
        // x solves J x ≈ r; the update is −x, so J·delta ≈ −r moves the prediction toward the
        // measurements.
        raw[k] = -pb(static_cast<Eigen::Index>(k));
    }
    if (!all_finite(raw)) {
        return linalg_error(label, " raw update vector contains non-finite values");
    }

    // Clamping runs after the raw finiteness test; the result is then checked again for size and
    // finiteness.
    std::vector<double> delta = clamp_step(raw);
    if (auto ok = check_delta_finite(delta, label); !ok) {
        return ok.failure();
    }
    return delta;
}

// Each iteration evaluates the model, stops on convergence, solves one damped update and tries it
// at up to eight shrinking scales. Any helper failure ends the call, while an invalid or worse
// trial only shrinks the scale.
Result<InverseResult> fit_pedestal_profiles(std::span<const double> probes,
                                            std::span<const double> measurements,
                                            const PedestalParams& initial_p,
                                            const PedestalParams& initial_ff, JacobianMode mode) {
    // Input validation, each test in its fixed place.
    if (probes.empty() || measurements.empty()) {
        return config_error("Probe and measurement vectors must be non-empty");
    }
    if (probes.size() != measurements.size()) {
        return config_error("Length mismatch: probes=" + std::to_string(probes.size()) +
                            ", measurements=" + std::to_string(measurements.size()));
    }
    if (auto ok = check_probes(probes); !ok) {
        return ok.failure();
    }
    if (!all_finite(measurements)) {
        return config_error("measurements must be finite");
    }
    if (auto ok = check_pedestal_params(initial_p, "initial_params_p"); !ok) {
        return ok.failure();
    }
    if (auto ok = check_pedestal_params(initial_ff, "initial_params_ff"); !ok) {
        return ok.failure();
    }

    // The current estimate; it changes only when a trial step does not raise the RMSE.
    PedestalParams theta_p = initial_p;
    PedestalParams theta_ff = initial_ff;
    // The step scale belongs to the whole call: it carries over between iterations.
    double step_scale = INITIAL_STEP_SCALE;
    std::uint64_t iterations = 0;
    bool converged = false;

    while (iterations < MAX_ITERATIONS) {
        auto prediction = inverse_forward_model(probes, theta_p, theta_ff);
        if (!prediction) {
            return prediction.failure();
        }
        // The residual feeds the update; the RMSE computed next from the same prediction is the
        // bar that the trials must meet.
        const std::vector<double> residual = residual_vector(*prediction, measurements);
        auto rmse = checked_rmse(*prediction, measurements, "inverse residual");
        if (!rmse) {
            return rmse.failure();
        }
        ++iterations;
        if (*rmse < CONVERGENCE_RMSE) {
            converged = true;
            break;
        }

        // The update direction is solved once per iteration; the trials below only scale it.
        auto delta = update_at(probes, residual, theta_p, theta_ff, mode);
        if (!delta) {
            return delta.failure();
        }

        bool accepted = false;
        for (int trial = 0; trial < TRIALS_PER_ITERATION; ++trial) {
            PedestalParams trial_p;
            PedestalParams trial_ff;
            apply_step(theta_p, theta_ff, *delta, step_scale, trial_p, trial_ff);
            // An invalid trial record is a silent rejection, not a failure of the call.
            const bool valid = check_pedestal_params(trial_p, "params_p").has_value() &&
                               check_pedestal_params(trial_ff, "params_ff").has_value();
            if (valid) {
                auto trial_rmse =
                    model_rmse(probes, measurements, trial_p, trial_ff, "inverse trial residual");
                if (!trial_rmse) {
                    return trial_rmse.failure();
                }
                // Ties are accepted, so a step that leaves the RMSE unchanged still moves θ.
                if (*trial_rmse <= *rmse) {
                    theta_p = trial_p;
                    theta_ff = trial_ff;
                    // Growth after an acceptance is capped at 1, for example 0.6 → 0.72 → 0.864 →
                    // 1.0 over three accepted iterations.
                    step_scale = std::min(1.2 * step_scale, 1.0);
                    accepted = true;
                    break;
                }
            }
            // Reached on both invalid and worse trials. Because step_scale persists, a scale
            // shrunk here stays small in later iterations and regrows only by 1.2 per acceptance.
            step_scale = 0.5 * step_scale;
        }
        // Eight rejections in a row end the fit, with converged false and θ at the last accepted
        // values.
        if (!accepted) {
            break;
        }
    }

    // Final evaluation of the returned parameters.
    if (auto ok = check_pedestal_params(theta_p, "params_p"); !ok) {
        return ok.failure();
    }
    if (auto ok = check_pedestal_params(theta_ff, "params_ff"); !ok) {
        return ok.failure();
    }
    // Recomputed for the returned θ, with the records retested first. If the loop ended on
    // MAX_ITERATIONS, the last accepted trial was never evaluated at the loop top.
    auto final_rmse = model_rmse(probes, measurements, theta_p, theta_ff, "inverse final residual");
    if (!final_rmse) {
        return final_rmse.failure();
    }
    // iterations counts loop-top evaluations, not accepted steps.
    return InverseResult{theta_p, theta_ff, converged, iterations, *final_rmse};
}

Result<InverseResult> reconstruct(std::span<const double> probes,
                                  std::span<const double> measurements,
                                  std::string_view jacobian_mode,
                                  const std::optional<std::vector<double>>& initial_p,
                                  const std::optional<std::vector<double>>& initial_ff) {
    // The mode is parsed before the vectors, so an unknown mode is reported even when the
    // parameter vectors are also malformed.
    const std::optional<JacobianMode> mode = parse_jacobian_mode(jacobian_mode);
    if (!mode) {
        return argument_refused("Unknown jacobian_mode '" + std::string(jacobian_mode) +
                                "'. Use 'analytical' or 'finite_difference'.");
    }
    // Both absent vectors fall back to the same DEFAULT_INITIAL_PARAMS record.
    auto params_p = pedestal_vector_to_params(initial_p, DEFAULT_INITIAL_PARAMS);
    if (!params_p) return params_p.failure();
    auto params_ff = pedestal_vector_to_params(initial_ff, DEFAULT_INITIAL_PARAMS);
    if (!params_ff) return params_ff.failure();
    return fit_pedestal_profiles(probes, measurements, *params_p, *params_ff, *mode);
}

std::string inverse_result_repr(const InverseResult& result) {
    return std::string("InverseResult(converged=") + (result.converged ? "true" : "false") +
           ", iters=" + std::to_string(result.iterations) +
           ", residual=" + format_exp(result.residual, 3) + ")";
}

}  // namespace rozude::core
