// Pedestal forward model of the inverse reconstruction: the summed response of the pressure and
// FF' profiles at probe positions, its labelled RMSE, and its analytical and finite-difference Jacobians.
#include "rozude/core/inverse/jacobian.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include "rozude/base/format.hpp"
#include "rozude/core/profiles/pedestal.hpp"

namespace rozude::core {

namespace {

// Record tests shared by the forward model and both Jacobians.
Result<void> check_records(const PedestalParams& params_p, const PedestalParams& params_ff) {
    // params_p is tested first, so when both records are bad the error names params_p.
    if (auto ok = check_pedestal_params(params_p, "params_p"); !ok) {
        return ok.failure();
    }
    if (auto ok = check_pedestal_params(params_ff, "params_ff"); !ok) {
        return ok.failure();
    }
    return {};
}

// Derivatives of one profile's value at x with respect to
// [ped_height, ped_top, ped_width, core_alpha].
std::array<double, 4> profile_derivatives(double x, const PedestalParams& p) {
    // Width and top are taken in absolute value and floored at 1e-8, so a zero width or top
    // divides by 1e-8 instead of zero.
    const double e = std::max(std::fabs(p.ped_width), 1e-8);
    const double t_top = std::max(std::fabs(p.ped_top), 1e-8);
    // o is the tanh argument; at x = ped_top it is 0, giving t = 0 and sech² = 1.
    const double o = (p.ped_top - x) / e;
    const double t = std::tanh(o);
    // w2 = 2x², the numerator of the derivative of −(x/top)² with respect to top, which is
    // 2x²/top³.
    const double w2 = x * x + x * x;
    const double sech = 1.0 - t * t;  // sech²(O) = 1 - tanh²(O)
    // The parabolic core term only depends on ped_top inside the pedestal top.
    const double g = t_top > std::fabs(x) ? w2 / ((t_top * t_top) * t_top) : 0.0;
    const double s = x / t_top;

    // Height derivative (1 + tanh o)/2 lies between 0 and 1 and is 0.5 at the pedestal top.
    const double d_height = (t + 1.0) * 0.5;
    // By the chain rule ∂o/∂top = 1/e, so the tanh part contributes sech²·height/(2e), and the
    // core part g is scaled by core_alpha.
    const double d_top = g * p.core_alpha + (sech * (p.ped_height * 0.5)) / e;
    // ∂o/∂width = −o/e, which gives the −0.5·height·sech²·o/e.
    const double d_width = (o * (sech * (p.ped_height * (-0.5)))) / e;
    // Same clamp as g, zero for |x| ≥ t_top; for example, x = 0.5 and t_top = 1 give 0.75.
    const double d_alpha = std::max(1.0 - s * s, 0.0);
    return {d_height, d_top, d_width, d_alpha};
}

// The parameter of column `column` (vector order) of the pair of records.
double& parameter_of_column(PedestalParams& params_p, PedestalParams& params_ff,
                            std::size_t column) {
    // Columns 0–3 address params_p and columns 4–7 params_ff, in the order of profile_derivatives;
    // for example, column 6 is params_ff.ped_width.
    PedestalParams& record = column < 4 ? params_p : params_ff;
    switch (column % 4) {
    case 0:
        return record.ped_height;
    case 1:
        return record.ped_top;
    case 2:
        return record.ped_width;
    default:
        return record.core_alpha;
    }
}

}  // namespace

// NaN fails isfinite before the range test; an empty span passes.
Result<void> check_probes(std::span<const double> probes) {
    for (const double x : probes) {
        if (!std::isfinite(x) || x < 0.0 || x > 1.0) {
            return config_error("probe_psi_norm values must be finite and within [0, 1]");
        }
    }
    return {};
}

Result<std::vector<double>> inverse_forward_model(std::span<const double> probes,
                                                  const PedestalParams& params_p,
                                                  const PedestalParams& params_ff) {
    if (auto ok = check_probes(probes); !ok) {
        return ok.failure();
    }
    if (auto ok = check_records(params_p, params_ff); !ok) {
        return ok.failure();
    }
    std::vector<double> response(probes.size());
    for (std::size_t i = 0; i < probes.size(); ++i) {
        // The response is the sum of both profiles, so each parameter's derivative is that of its
        // own profile alone.
        response[i] = pedestal_profile(probes[i], params_ff) + pedestal_profile(probes[i], params_p);
    }
    if (std::any_of(response.begin(), response.end(), [](double v) { return !std::isfinite(v); })) {
        return config_error("forward model response contains non-finite values");
    }
    return response;
}

// Pairs entries only up to the shorter length and never fails; mismatched lengths are not reported
// here.
std::vector<double> residual_vector(std::span<const double> prediction,
                                    std::span<const double> measurements) {
    const std::size_t n = std::min(prediction.size(), measurements.size());
    std::vector<double> residual(n);
    for (std::size_t i = 0; i < n; ++i) {
        residual[i] = prediction[i] - measurements[i];
    }
    return residual;
}

// Tests emptiness, then length, then finiteness, with each error prefixed by the label; for
// example, prediction (1, 2) against (0, 0) gives √(5/2) ≈ 1.58.
Result<double> checked_rmse(std::span<const double> prediction,
                            std::span<const double> measurements, std::string_view label) {
    const std::string name(label);
    if (prediction.empty()) {
        return config_error(name + " vectors must be non-empty");
    }
    if (prediction.size() != measurements.size()) {
        return config_error(name + " length mismatch: prediction=" +
                            std::to_string(prediction.size()) +
                            ", measurements=" + std::to_string(measurements.size()));
    }
    const auto not_finite = [](double v) { return !std::isfinite(v); };
    if (std::any_of(prediction.begin(), prediction.end(), not_finite) ||
        std::any_of(measurements.begin(), measurements.end(), not_finite)) {
        return config_error(name + " inputs must be finite");
    }
    double sum = 0.0;
    for (std::size_t i = 0; i < prediction.size(); ++i) {
        const double d = prediction[i] - measurements[i];
        sum += d * d;
    }
    const double rmse = std::sqrt(sum / static_cast<double>(prediction.size()));
    // Finite inputs can still overflow the sum of squares to infinity, which is reported as a
    // linear-algebra error rather than a configuration one.
    if (!std::isfinite(rmse)) {
        return unexpected(RozudeError::linalg(name + " rmse became non-finite"));
    }
    return rmse;
}

Result<JacobianRows> analytical_jacobian(const PedestalParams& params_p,
                                         const PedestalParams& params_ff,
                                         std::span<const double> probes) {
    if (auto ok = check_probes(probes); !ok) {
        return ok.failure();
    }
    if (auto ok = check_records(params_p, params_ff); !ok) {
        return ok.failure();
    }
    JacobianRows rows;
    rows.reserve(probes.size());
    for (const double x : probes) {
        const std::array<double, 4> dp = profile_derivatives(x, params_p);
        const std::array<double, 4> dff = profile_derivatives(x, params_ff);
        // The row holds the params_p derivatives then the params_ff derivatives, the column order
        // that parameter_of_column and apply_step use.
        std::vector<double> row(dp.begin(), dp.end());
        row.insert(row.end(), dff.begin(), dff.end());
        if (std::any_of(row.begin(), row.end(), [](double v) { return !std::isfinite(v); })) {
            return config_error("analytical jacobian derivative evaluation became non-finite");
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

Result<JacobianRows> finite_difference_jacobian(const PedestalParams& params_p,
                                                const PedestalParams& params_ff,
                                                std::span<const double> probes, double fd_step) {
    if (!std::isfinite(fd_step) || !(fd_step > 0.0)) {
        return config_error("jacobian fd_step must be finite and > 0");
    }
    if (auto ok = check_probes(probes); !ok) {
        return ok.failure();
    }
    if (auto ok = check_records(params_p, params_ff); !ok) {
        return ok.failure();
    }
    auto base = inverse_forward_model(probes, params_p, params_ff);
    if (!base) {
        return base.failure();
    }
    const std::vector<double>& f0 = *base;

    // Preallocated so that each column pass can write its entry into every row.
    JacobianRows rows(probes.size(), std::vector<double>(FIT_PARAMETER_COUNT, 0.0));
    for (std::size_t column = 0; column < FIT_PARAMETER_COUNT; ++column) {
        PedestalParams shifted_p = params_p;
        PedestalParams shifted_ff = params_ff;
        // One forward difference per column means FIT_PARAMETER_COUNT extra forward-model runs,
        // each revalidating the shifted records, so a shift that makes a record invalid fails the
        // call.
        parameter_of_column(shifted_p, shifted_ff, column) += fd_step;
        auto shifted = inverse_forward_model(probes, shifted_p, shifted_ff);
        if (!shifted) {
            return shifted.failure();
        }
        const std::vector<double>& f = *shifted;
        for (std::size_t i = 0; i < probes.size(); ++i) {
            // (f − f0)/h; for example, a response rising by 3e-6 with h = 1e-6 gives 3.
            rows[i][column] = (f[i] - f0[i]) / fd_step;
        }
    }
    if (rows_have_non_finite(rows)) {
        return config_error("finite-difference jacobian contains non-finite values");
    }
    return rows;
}

// True if any entry of any row is NaN or infinite; false for an empty row list.
bool rows_have_non_finite(const JacobianRows& rows) {
    return std::any_of(rows.begin(), rows.end(), [](const std::vector<double>& row) {
        return std::any_of(row.begin(), row.end(), [](double v) { return !std::isfinite(v); });
    });
}

}  // namespace rozude::core
