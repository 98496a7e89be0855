// Pedestal forward model of the inverse reconstruction: the summed response of the pressure and
// FF' profiles at probe positions, its labelled RMSE, and its analytical and finite-difference Jacobians.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "rozude/core/config/reactor_config.hpp"
#include "rozude/base/error.hpp"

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

}  // namespace rozude::core
