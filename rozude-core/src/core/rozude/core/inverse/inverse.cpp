// Inverse reconstruction of two pedestal profiles from probe measurements by a damped
// Levenberg-Marquardt iteration with an adaptive step scale and a clamped update.
#include "rozude/core/inverse/inverse.hpp"

#include <Eigen/Core>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "rozude/base/format.hpp"
#include "rozude/base/grid_checks.hpp"
#include "rozude/base/memory.hpp"
#include "rozude/base/numeric.hpp"
#include "rozude/base/text.hpp"
#include "rozude/core/profiles/pedestal.hpp"

namespace rozude::core {

namespace {

constexpr std::uint64_t MAX_ITERATIONS = 40;
constexpr double CONVERGENCE_RMSE = 1e-6;
constexpr double DAMPING = 1e-4;
constexpr double FD_STEP = 1e-6;
constexpr double INITIAL_STEP_SCALE = 0.6;
constexpr int TRIALS_PER_ITERATION = 8;
constexpr double STEP_CLAMP = 0.5;
constexpr std::string_view STEP_LABEL = "inverse.delta";

Unexpected<RozudeError> linalg_error(std::string_view label, std::string_view text) {
    return {RozudeError::linalg(std::string(label) + std::string(text))};
}

// Rows m .. m + 7 of the augmented matrix: √λ on the diagonal, zeros elsewhere.
void set_damping_rows(math::RowMatrix& augmented, std::size_t m, double lambda) {
    const double sqrt_lambda = std::sqrt(lambda);
    for (std::size_t k = 0; k < FIT_PARAMETER_COUNT; ++k) {
        double* row = &augmented(m + k, 0);
        std::fill(row, row + FIT_PARAMETER_COUNT, 0.0);
        row[k] = sqrt_lambda;
    }
}

// svd_pseudo_inverse as written, or its lane path of the same values.
enum class PseudoInverse { Plain, Lanes };

// The damped step from the augmented system [J; √λ·I] x ≈ [r; 0] laid out in `augmented` and
// `rhs`, from the pseudo-inverse on: P into `pinv`, -(P·b), the clamp, with their tests.
Result<std::vector<double>> step_from_augmented(const math::RowMatrix& augmented,
                                                std::span<const double> rhs, math::RowMatrix& pinv,
                                                PseudoInverse kind, std::string_view label) {
    if (kind == PseudoInverse::Plain) {
        pinv = math::svd_pseudo_inverse(augmented);
    } else {
        math::svd_pseudo_inverse_into(augmented, pinv);
    }
    if (!all_finite(pinv.values)) {
        return linalg_error(label, " pseudo-inverse contains non-finite values");
    }

    const std::size_t n = FIT_PARAMETER_COUNT;
    using RowMajor = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
    const Eigen::Map<const RowMajor> p_map(pinv.values.data(), static_cast<Eigen::Index>(pinv.rows),
                                           static_cast<Eigen::Index>(pinv.cols));
    const Eigen::Map<const Eigen::VectorXd> b_map(rhs.data(),
                                                  static_cast<Eigen::Index>(rhs.size()));
    const Eigen::VectorXd pb = p_map * b_map;
    std::vector<double> raw(n);
    for (std::size_t k = 0; k < n; ++k) {
        raw[k] = -pb(static_cast<Eigen::Index>(k));
    }
    if (!all_finite(raw)) {
        return linalg_error(label, " raw update vector contains non-finite values");
    }

    std::vector<double> delta = clamp_step(raw);
    if (auto ok = check_delta_finite(delta, label); !ok) {
        return ok.failure();
    }
    return delta;
}

// θ + s·δ in vector order: δ0..δ3 act on params_p, δ4..δ7 on params_ff.
void apply_step(const PedestalParams& p, const PedestalParams& ff, std::span<const double> delta,
                double scale, PedestalParams& trial_p, PedestalParams& trial_ff) {
    trial_p.ped_height = p.ped_height + scale * delta[0];
    trial_p.ped_top = p.ped_top + scale * delta[1];
    trial_p.ped_width = p.ped_width + scale * delta[2];
    trial_p.core_alpha = p.core_alpha + scale * delta[3];
    trial_ff.ped_height = ff.ped_height + scale * delta[4];
    trial_ff.ped_top = ff.ped_top + scale * delta[5];
    trial_ff.ped_width = ff.ped_width + scale * delta[6];
    trial_ff.core_alpha = ff.core_alpha + scale * delta[7];
}

// The model at one parameter point: the forward model's terms, the right-hand side [r; 0] of the
// damped step (the residual prediction - measurement, then eight zeros) and the RMSE.
struct ModelPoint {
    ModelTerms terms;
    std::vector<double> rhs;
    double rmse = 0.0;
};

// The work space of one fit, sized once: the model at θ and at the trial (an accepted trial's
// model is θ's in the next iteration, so the two swap), the augmented matrix [J; √λ·I] whose
// Jacobian rows each iteration rewrites in place, the pseudo-inverse and the terms of a shifted
// record for the finite-difference Jacobian.
struct FitWork {
    ModelPoint current;
    ModelPoint trial;
    math::RowMatrix augmented;
    math::RowMatrix pinv;
    ProfileTerms moved;

    explicit FitWork(std::size_t m) : augmented(m + FIT_PARAMETER_COUNT, FIT_PARAMETER_COUNT) {
        current.rhs.assign(m + FIT_PARAMETER_COUNT, 0.0);
        trial.rhs.assign(m + FIT_PARAMETER_COUNT, 0.0);
        set_damping_rows(augmented, m, DAMPING);
    }
};

// The doubles a fit over m probes holds in its work space: per probe the terms (four per record
// and the response) and the residual at θ and at the trial (20), a row of the augmented matrix
// and a column of the pseudo-inverse (16) and, in the finite-difference mode, the shifted record's
// four terms; besides, the residual's eight zeros at each point and the matrices' eight damping
// rows.
std::uint64_t fit_work_values(std::size_t m, JacobianMode mode) {
    const std::size_t per_probe = mode == JacobianMode::FiniteDifference ? 40 : 36;
    constexpr std::size_t fixed = 2 * FIT_PARAMETER_COUNT * (1 + FIT_PARAMETER_COUNT);
    return add_bytes(checked_mul(m, per_probe).value_or(std::numeric_limits<std::uint64_t>::max()),
                     fixed);
}

// The forward model at the two (valid) records with its residual and RMSE under `label`: the
// values and first failure of inverse_forward_model, residual_vector and checked_rmse.
Result<void> evaluate_point(std::span<const double> probes, std::span<const double> measurements,
                            const PedestalParams& p, const PedestalParams& ff,
                            std::string_view label, ModelPoint& point) {
    if (auto ok = forward_model_terms(probes, p, ff, point.terms); !ok) {
        return ok.failure();
    }
    // A finite prediction of the measurements' length leaves checked_rmse only its last test.
    const std::vector<double>& prediction = point.terms.response;
    double sum = 0.0;
    for (std::size_t i = 0; i < prediction.size(); ++i) {
        const double d = prediction[i] - measurements[i];
        point.rhs[i] = d;
        sum += d * d;
    }
    const double rmse = std::sqrt(sum / static_cast<double>(prediction.size()));
    if (!std::isfinite(rmse)) {
        return checked_rmse(prediction, measurements, label).failure();
    }
    point.rmse = rmse;
    return {};
}

// The Levenberg-Marquardt update at θ, whose model work.current holds: the Jacobian in the chosen
// mode written into the augmented matrix, then the damped step from the pseudo-inverse on. The
// tests in between cannot fail here, so they are not repeated: the Jacobians refuse non-finite
// rows (which jacobian_rows_to_matrix would also refuse), the fit's shapes and λ pass the step's
// first three tests, and a finite RMSE means a finite residual (a non-finite difference would
// make its square and the sum non-finite), so J, r, the augmented matrix with its √λ rows and
// [r; 0] are all finite.
Result<std::vector<double>> update_at(std::span<const double> probes, const PedestalParams& p,
                                      const PedestalParams& ff, JacobianMode mode, FitWork& work) {
    const std::size_t m = probes.size();
    const std::span<double> rows(work.augmented.values.data(), m * FIT_PARAMETER_COUNT);
    auto jacobian = mode == JacobianMode::Analytical
                        ? analytical_jacobian_rows(probes, p, ff, work.current.terms, rows)
                        : finite_difference_jacobian_rows(probes, p, ff, work.current.terms,
                                                          FD_STEP, rows, work.moved);
    if (!jacobian) {
        return jacobian.failure();
    }
    return step_from_augmented(work.augmented, work.current.rhs, work.pinv, PseudoInverse::Lanes,
                               STEP_LABEL);
}

}  // namespace

std::optional<JacobianMode> parse_jacobian_mode(std::string_view text) {
    if (equals_lowercased(text, "analytical")) {
        return JacobianMode::Analytical;
    }
    if (equals_lowercased(text, "fd") || equals_lowercased(text, "finite_difference") ||
        equals_lowercased(text, "finite-difference")) {
        return JacobianMode::FiniteDifference;
    }
    return std::nullopt;
}

std::array<double, 4> params_to_vector(const PedestalParams& params) {
    return {params.ped_height, params.ped_top, params.ped_width, params.core_alpha};
}

Result<PedestalParams> pedestal_vector_to_params(const std::optional<std::vector<double>>& vector,
                                                 const PedestalParams& fallback) {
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

std::vector<double> clamp_step(std::span<const double> step) {
    std::vector<double> clamped(step.size());
    for (std::size_t i = 0; i < step.size(); ++i) {
        clamped[i] = std::clamp(step[i], -STEP_CLAMP, STEP_CLAMP);
    }
    return clamped;
}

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
        std::copy(rows[i].begin(), rows[i].end(),
                  matrix.values.begin() + static_cast<std::ptrdiff_t>(i * matrix.cols));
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
        return linalg_error(
            label, " residual length mismatch: residual=" + std::to_string(residual.size()) +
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
    std::copy(jacobian.values.begin(), jacobian.values.end(), augmented.values.begin());
    set_damping_rows(augmented, m, lambda);
    if (!all_finite(augmented.values)) {
        return linalg_error(label, " augmented jacobian contains non-finite values");
    }
    std::vector<double> rhs(m + n, 0.0);
    std::copy(residual.begin(), residual.end(), rhs.begin());
    if (!all_finite(rhs)) {
        return linalg_error(label, " augmented residual contains non-finite values");
    }
    math::RowMatrix pinv;
    return step_from_augmented(augmented, rhs, pinv, PseudoInverse::Plain, label);
}

Result<InverseResult> fit_pedestal_profiles(std::span<const double> probes,
                                            std::span<const double> measurements,
                                            const PedestalParams& initial_p,
                                            const PedestalParams& initial_ff, JacobianMode mode,
                                            Interrupt& stop) {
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

    PedestalParams theta_p = initial_p;
    PedestalParams theta_ff = initial_ff;
    // The step scale belongs to the whole call: it carries over between iterations.
    double step_scale = INITIAL_STEP_SCALE;
    std::uint64_t iterations = 0;
    bool converged = false;

    // θ's model is evaluated once here; after that it is the accepted trial's, the same values.
    charge_or_refuse<double>(fit_work_values(probes.size(), mode), [&] {
        return "an inverse fit over " + std::to_string(probes.size()) +
               " probes cannot be held in memory";
    });
    FitWork work(probes.size());
    if (auto ok = evaluate_point(probes, measurements, theta_p, theta_ff, "inverse residual",
                                 work.current);
        !ok) {
        return ok.failure();
    }
    // An iteration evaluates the model a few times over every probe (more in the finite-difference
    // mode); `stop` is polled before each.
    const auto iteration_work = static_cast<std::int64_t>(10 * probes.size());
    while (iterations < MAX_ITERATIONS) {
        if (stop.poll(iteration_work)) return interrupted();
        ++iterations;
        if (work.current.rmse < CONVERGENCE_RMSE) {
            converged = true;
            break;
        }

        auto delta = update_at(probes, theta_p, theta_ff, mode, work);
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
                if (auto ok = evaluate_point(probes, measurements, trial_p, trial_ff,
                                             "inverse trial residual", work.trial);
                    !ok) {
                    return ok.failure();
                }
                if (work.trial.rmse <= work.current.rmse) {
                    theta_p = trial_p;
                    theta_ff = trial_ff;
                    std::swap(work.current, work.trial);
                    step_scale = std::min(1.2 * step_scale, 1.0);
                    accepted = true;
                    break;
                }
            }
            step_scale = 0.5 * step_scale;
        }
        if (!accepted) {
            break;
        }
    }

    // Final evaluation of the returned parameters. Their model is work.current, whose RMSE is the
    // value checked_rmse gives under "inverse final residual" (the same finite sum).
    if (auto ok = check_pedestal_params(theta_p, "params_p"); !ok) {
        return ok.failure();
    }
    if (auto ok = check_pedestal_params(theta_ff, "params_ff"); !ok) {
        return ok.failure();
    }
    return InverseResult{theta_p, theta_ff, converged, iterations, work.current.rmse};
}

Result<InverseResult> reconstruct(std::span<const double> probes,
                                  std::span<const double> measurements,
                                  std::string_view jacobian_mode,
                                  const std::optional<std::vector<double>>& initial_p,
                                  const std::optional<std::vector<double>>& initial_ff,
                                  Interrupt& stop) {
    const std::optional<JacobianMode> mode = parse_jacobian_mode(jacobian_mode);
    if (!mode) {
        return argument_refused("Unknown jacobian_mode '" + bounded_quote(jacobian_mode) +
                                "'. Use 'analytical' or 'finite_difference'.");
    }
    auto params_p = pedestal_vector_to_params(initial_p, DEFAULT_INITIAL_PARAMS);
    if (!params_p) return params_p.failure();
    auto params_ff = pedestal_vector_to_params(initial_ff, DEFAULT_INITIAL_PARAMS);
    if (!params_ff) return params_ff.failure();
    return fit_pedestal_profiles(probes, measurements, *params_p, *params_ff, *mode, stop);
}

std::string inverse_result_repr(const InverseResult& result) {
    return std::string("InverseResult(converged=") + (result.converged ? "true" : "false") +
           ", iters=" + std::to_string(result.iterations) +
           ", residual=" + format_exp(result.residual, 3) + ")";
}

}  // namespace rozude::core
