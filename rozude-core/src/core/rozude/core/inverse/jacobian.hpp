// Pedestal forward model of the inverse reconstruction: the summed response of the pressure and
// FF' profiles at probe positions, its labelled RMSE, and its analytical and finite-difference
// Jacobians.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "rozude/base/error.hpp"
#include "rozude/core/config/reactor_config.hpp"

namespace rozude::core {

// Number of fitted parameters: four per profile, [ped_height, ped_top, ped_width, core_alpha]
// of params_p followed by the same four of params_ff.
inline constexpr std::size_t FIT_PARAMETER_COUNT = 8;

using JacobianRows = std::vector<std::vector<double>>;

// ConfigError unless every probe is finite and within [0, 1].
Result<void> check_probes(std::span<const double> probes);

// Response value(params_ff) + value(params_p) at each probe.
Result<std::vector<double>> inverse_forward_model(std::span<const double> probes,
                                                  const PedestalParams& params_p,
                                                  const PedestalParams& params_ff);

// prediction[i] - measurements[i] up to the shorter length.
std::vector<double> residual_vector(std::span<const double> prediction,
                                    std::span<const double> measurements);

// Root-mean-square of prediction - measurements; every message starts with `label`.
Result<double> checked_rmse(std::span<const double> prediction,
                            std::span<const double> measurements, std::string_view label);

// One row of 8 closed-form derivatives per probe.
Result<JacobianRows> analytical_jacobian(const PedestalParams& params_p,
                                         const PedestalParams& params_ff,
                                         std::span<const double> probes);

// One row of 8 forward-difference quotients per probe with the absolute step `fd_step`.
Result<JacobianRows> finite_difference_jacobian(const PedestalParams& params_p,
                                                const PedestalParams& params_ff,
                                                std::span<const double> probes, double fd_step);

// True when any entry of any row is NaN or infinite.
bool rows_have_non_finite(const JacobianRows& rows);

// ---- the fit's path: the same values and failures, with the work at one point shared -----------
//
// The fit evaluates the model at a trial, then (when it accepts the trial) its residual and its
// Jacobian at the same records. The routines below keep the model's intermediate values so that
// this later work reuses them; each gives the values of its plain counterpart above bit for bit,
// and where that one would fail, its failure. They take probes that passed check_probes and
// records that passed check_pedestal_params, as the fit's are.

// One record's terms at every probe, as pedestal_profile forms them: o = (ped_top - x) / E,
// t = tanh(o), the core factor max(1 - s·s, 0) with s = x / T, and the profile value.
struct ProfileTerms {
    std::vector<double> o;
    std::vector<double> t;
    std::vector<double> core;
    std::vector<double> value;
};

// Both records' terms and the response value(params_ff) + value(params_p).
struct ModelTerms {
    ProfileTerms p;
    ProfileTerms ff;
    std::vector<double> response;
};

// inverse_forward_model(probes, params_p, params_ff) into `terms`.
Result<void> forward_model_terms(std::span<const double> probes, const PedestalParams& params_p,
                                 const PedestalParams& params_ff, ModelTerms& terms);

// analytical_jacobian at the records whose terms `terms` holds, as probes.size() rows of 8 in
// `rows` (row-major); t, o and the core factor are taken from `terms`.
Result<void> analytical_jacobian_rows(std::span<const double> probes,
                                      const PedestalParams& params_p,
                                      const PedestalParams& params_ff, const ModelTerms& terms,
                                      std::span<double> rows);

// finite_difference_jacobian at the records whose terms `terms` holds, into `rows` as above;
// `moved` is work space for the terms of a shifted record.
Result<void> finite_difference_jacobian_rows(std::span<const double> probes,
                                             const PedestalParams& params_p,
                                             const PedestalParams& params_ff,
                                             const ModelTerms& terms, double fd_step,
                                             std::span<double> rows, ProfileTerms& moved);

}  // namespace rozude::core
